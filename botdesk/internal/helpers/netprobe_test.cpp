/*
 * Checks the address selection, its cache and the port probes. The selection and the cache run on
 * made-up interface lists and time points, so they depend neither on the machine's network nor on
 * waiting. The probe test uses a real HTTP server on a loopback port and real time.
 */
#include <gtest/gtest.h>

#include <httplib.h>

#include "botdesk/internal/helpers/helpers.hpp"

using botdesk::helpers::detail::LanIPCache;
using botdesk::helpers::detail::SelectLanIP;
using platform::InterfaceAddress;

namespace {

// The prefix flag defaults to true because SelectLanIP passes over addresses without one.
InterfaceAddress V4(std::string name, uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool prefix = true) {
  return {std::move(name), {a, b, c, d}, prefix};
}
InterfaceAddress V6(std::string name, std::vector<uint8_t> bytes) { return {std::move(name), std::move(bytes), true}; }

}  // namespace

TEST(LanIP, SelectionTable) {
  const std::vector<InterfaceAddress> office = {V4("Ethernet", 192, 168, 1, 20), V4("WLAN", 192, 168, 1, 30)};
  const std::vector<InterfaceAddress> virt = {V4("vEthernet (WSL)", 172, 20, 0, 1),
                                              V4("VMware Network Adapter VMnet8", 192, 168, 56, 1)};
  std::vector<uint8_t> mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10, mapped[13] = 0, mapped[14] = 0, mapped[15] = 7;
  std::vector<uint8_t> real6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::vector<InterfaceAddress> junk = {V4("Wi-Fi", 169, 254, 3, 4), V4("lo", 127, 0, 0, 1),
                                              V6("Wi-Fi", real6)};
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addrs;
    std::string prefer, want;
  } cases[] = {
      {"preferred name, any case", office, "wlan", "192.168.1.30"},
      {"no match: first non-virtual", office, "Bluetooth", "192.168.1.20"},
      {"only virtual: first of them", virt, "WLAN", "172.20.0.1"},
      {"preference names a virtual adapter", virt, "vethernet", "172.20.0.1"},
      {"preference beats the virtual filter", {V4("virtual wlan", 10, 1, 1, 1), V4("eth0", 10, 2, 2, 2)}, "WLAN",
       "10.1.1.1"},
      {"empty preference: first candidate", {V4("VirtualBox", 10, 9, 9, 9), V4("WLAN", 10, 1, 1, 1)}, "", "10.9.9.9"},
      {"link-local, loopback, IPv6 contribute nothing", junk, "WLAN", "0.0.0.0"},
      {"mapped IPv6 reduced to IPv4", {V6("eth0", mapped)}, "x", "10.0.0.7"},
      {"address without prefix skipped", {V4("WLAN", 10, 3, 3, 3, false), V4("eth1", 10, 4, 4, 4)}, "WLAN",
       "10.4.4.4"},
      {"unicode lower-casing", {V4("ÉTHERNET", 10, 5, 5, 5), V4("eth", 10, 6, 6, 6)}, "éther", "10.5.5.5"},
      {"nothing at all", {}, "WLAN", "0.0.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectLanIP(c.addrs, c.prefer), c.want);
  }
}

TEST(LanIP, CacheHoldsAnyAnswerForThirtySecondsOfMonotonicTime) {
  LanIPCache cache;
  std::vector<InterfaceAddress> addrs = {V4("Ethernet", 192, 168, 1, 20), V4("WLAN", 192, 168, 1, 30)};
  int calls = 0;
  bool fail = true;
  auto enumerate = [&]() -> std::expected<std::vector<InterfaceAddress>, std::string> {
    ++calls;
    if (fail) return std::unexpected("no interfaces");
    return addrs;
  };
  auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The failure is stored under t0, so the call at 29 s still gets it although enumeration would
  // succeed by then.
  EXPECT_EQ(cache.Get("WLAN", enumerate, t0), "0.0.0.0");  // failed enumeration is cached too
  fail = false;
  EXPECT_EQ(cache.Get("WLAN", enumerate, t0 + std::chrono::seconds(29)), "0.0.0.0");
  EXPECT_EQ(calls, 1);
  // An age of exactly 30 s counts as expired. This second enumeration restarts the clock at 30 s.
  EXPECT_EQ(cache.Get("WLAN", enumerate, t0 + std::chrono::seconds(30)), "192.168.1.30");
  // The entry is only 15 s old, so the WLAN address comes back even though the preference has
  // changed; the new preference counts from 60 s on, with the third enumeration.
  EXPECT_EQ(cache.Get("Ethernet", enumerate, t0 + std::chrono::seconds(45)), "192.168.1.30");
  EXPECT_EQ(cache.Get("Ethernet", enumerate, t0 + std::chrono::seconds(60)), "192.168.1.20");
  EXPECT_EQ(calls, 3);
}

TEST(PortProbe, CheckPortAndWaitForReady) {
  httplib::Server srv;
  // Binding before the thread starts gives the test its port number; the loop below then waits
  // until the server is really accepting.
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  // A timeout of 0 selects the 30 s default. Finishing within a second shows that the 1.5 s pause
  // was not reached.
  EXPECT_TRUE(botdesk::helpers::WaitForReady(port, 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // one probe, no pause
  srv.stop();
  th.join();
  EXPECT_FALSE(botdesk::helpers::CheckPort(port));
  start = std::chrono::steady_clock::now();
  // The first probe fails and the pause outlasts the 100 ms deadline, so this call takes at least
  // 1.5 s.
  EXPECT_FALSE(botdesk::helpers::WaitForReady(port, 100));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

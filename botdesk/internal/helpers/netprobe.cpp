#include <thread>

#include "botdesk/internal/helpers/helpers.hpp"
#include "text/text.hpp"

namespace botdesk::helpers {

namespace {

constexpr auto kCacheTTL = std::chrono::seconds(30);
constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);
constexpr auto kProbePause = std::chrono::milliseconds(1500);
constexpr int kDefaultWaitMs = 30000;

detail::LanIPCache g_lan_cache;  // the process-wide address cache

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

namespace detail {

std::string SelectLanIP(const std::vector<platform::InterfaceAddress>& addrs, std::string_view preferIface) {
  struct Candidate {
    std::string lower_name;
    std::string address;
  };
  std::vector<Candidate> candidates;
  for (const auto& a : addrs) {
    if (!a.has_prefix) continue;
    const uint8_t* v4 = nullptr;
    if (a.address.size() == 4) {
      v4 = a.address.data();
    } else if (a.address.size() == 16) {
      // Ten zero bytes followed by two 0xFF bytes mark an IPv4-mapped IPv6 address, whose last
      // four bytes are the IPv4 address.
      bool mapped = a.address[10] == 0xFF && a.address[11] == 0xFF;
      for (int i = 0; i < 10; ++i) mapped = mapped && a.address[i] == 0;
      if (mapped) v4 = a.address.data() + 12;
    }
    if (v4 == nullptr || v4[0] == 127) continue;
    if (v4[0] == 169 && v4[1] == 254) continue;  // link-local
    std::string dotted = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) + "." +
                         std::to_string(v4[3]);
    candidates.push_back({text::ToLower(a.name), std::move(dotted)});
  }
  const std::string prefer = text::ToLower(preferIface);
  // An empty preference is found in every name, so it picks the first candidate even if that one
  // is virtual.
  for (const auto& c : candidates) {
    if (Contains(c.lower_name, prefer)) return c.address;
  }
  for (const auto& c : candidates) {
    if (!Contains(c.lower_name, "vmware") && !Contains(c.lower_name, "virtual") && !Contains(c.lower_name, "vethernet")) {
      return c.address;
    }
  }
  return candidates.empty() ? "0.0.0.0" : candidates.front().address;
}

std::string LanIPCache::Get(std::string_view preferIface, const Enumerate& enumerate,
                            std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lock(mu_);
    // An empty ip_ means nothing is stored yet. The lock is released before enumerating, so
    // callers arriving together may each enumerate, and the last to finish is kept.
    if (!ip_.empty() && now - ts_ < kCacheTTL) return ip_;
  }
  auto addrs = enumerate();
  std::string ip = addrs ? SelectLanIP(*addrs, preferIface) : "0.0.0.0";
  std::lock_guard lock(mu_);
  ip_ = ip;
  ts_ = now;
  return ip;
}

}  // namespace detail

std::string GetLanIP(std::string_view preferIface) {
  return g_lan_cache.Get(preferIface, platform::ListInterfaceAddresses, std::chrono::steady_clock::now());
}

bool CheckPort(int port) { return platform::TcpConnect("127.0.0.1", port, kProbeTimeout); }

bool WaitForReady(int port, int timeoutMs) {
  if (timeoutMs <= 0) timeoutMs = kDefaultWaitMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // With timeoutMs 100 and a closed port, one probe and one full pause run before this test
    // returns false, at least 1.5 s after the start.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (CheckPort(port)) return true;
    std::this_thread::sleep_for(kProbePause);
  }
}

}  // namespace botdesk::helpers

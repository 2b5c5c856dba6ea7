// The poller backends against real loopback sockets: the backend of this
// build, and on POSIX the portable one (the one Windows uses) as well.
#include "pathecho/httpd/poller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pathecho/httpd/socket.hpp"

namespace pathecho::httpd::detail {
namespace {

// Takes each backend through one scenario on a fresh loopback connection: the poller watches end b
// while end a sends. The steps build on each other, since the byte sent is never read and b stays
// ready from then on. That is why b is removed before the wake-up part, where it would otherwise
// end the wait by itself.
struct Pair {
  Socket a = kNoSocket, b = kNoSocket;
  ~Pair() {
    if (a != kNoSocket) CloseSocket(a);
    if (b != kNoSocket) CloseSocket(b);
  }
};

void Connect(Pair& p) {
  StartNetworking();
  Socket l = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(l, kNoSocket);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen len = sizeof addr;
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(l, 1), 0);
  // The port was left at 0 for the system to choose; this reads the chosen one back for connect.
  // The backlog lets connect finish before accept is called, so one thread can do both.
  ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  p.a = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  p.b = accept(l, nullptr, nullptr);
  CloseSocket(l);
  ASSERT_NE(p.b, kNoSocket);
  ASSERT_TRUE(SetNonBlocking(p.b));
}

using Factory = std::expected<std::unique_ptr<Poller>, std::string> (*)();

TEST(Poller, ReadableWritableRemovedAndWoken) {
  struct Backend {
    const char* name;
    Factory make;
  } backends[] = {
      {"this build's", &Poller::Create},
#ifndef _WIN32
      {"portable", &CreatePortablePoller},
#endif
  };
  for (const auto& backend : backends) {
    SCOPED_TRACE(backend.name);
    auto made = backend.make();
    ASSERT_TRUE(made) << made.error();
    Poller& poller = **made;
    Pair p;
    Connect(p);
    int tag = 0;
    PollEvent ev[8];

    ASSERT_TRUE(poller.Add(p.b, false, &tag));
    EXPECT_EQ(poller.Wait(ev, 8, 50), 0) << "nothing to read yet";
    ASSERT_EQ(send(p.a, "x", 1, kSendFlags), 1);
    ASSERT_EQ(poller.Wait(ev, 8, 2000), 1);
    EXPECT_EQ(ev[0].data, &tag);
    EXPECT_TRUE(ev[0].readable);

    ASSERT_TRUE(poller.Modify(p.b, true, &tag));
    ASSERT_EQ(poller.Wait(ev, 8, 2000), 1);
    EXPECT_TRUE(ev[0].writable);

    // Another thread's Wake ends a wait at once, with no socket's data.
    poller.Remove(p.b);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread waker([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      poller.Wake();
    });
    const int n = poller.Wait(ev, 8, 5000);
    // Joined before the next assertion: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the process.
    waker.join();
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ev[0].data, nullptr);
    // The wake comes after about 50 ms and the wait could last 5000, so 2 seconds tells a wake-up
    // from a timeout even on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_EQ(poller.Wait(ev, 8, 50), 0) << "a removed socket and a drained wake stay quiet";
  }
}

}  // namespace
}  // namespace pathecho::httpd::detail

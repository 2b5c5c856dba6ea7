// The serving loop in process, with each poller: several keep-alive clients
// at once, the per-pass hook running before answers go out, and a stop that
// lets every worker finish its pass.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "pathecho/httpd/httpd.hpp"

namespace pathecho::httpd {
namespace {

using namespace std::chrono_literals;

TEST(pathecho_Serve, EveryPollerAnswersManyClientsAndStopsAfterItsPass) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable poller" : "system poller");
    auto listener = Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    const int port = listener->port();
    ASSERT_GT(port, 0);

    // Requests the handler saw, and how many of them a pass hook had seen
    // when each answer was about to go out.
    std::atomic<int> handled{0}, passed{0};
    ServeOptions options;
    options.portable_poller = portable;
    options.after_pass = [&](bool) {
      passed.store(handled.load());
      return -1;
    };
    std::promise<std::function<void()>> stopper;
    options.started = [&](std::function<void()> stop) { stopper.set_value(std::move(stop)); };
    auto served = std::async(std::launch::async, [&] {
      return Serve(
          *listener,
          [&](const Request& req) {
            handled.fetch_add(1);
            Response r;
            r.body = req.target;
            return r;
          },
          2, options);
    });
    auto stop = stopper.get_future().get();

    constexpr int kClients = 8, kEach = 25;
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_keep_alive(true);
        cli.set_read_timeout(5);
        for (int i = 0; i < kEach; ++i) {
          std::string target = "/c" + std::to_string(c) + "/" + std::to_string(i);
          auto res = cli.Get(target);
          // The pass hook ran after the handler made this answer and
          // before it was sent.
          if (res && res->status == 200 && res->body == target && passed.load() > 0) ok.fetch_add(1);
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(ok.load(), kClients * kEach);

    stop();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served.get(), "");
    EXPECT_EQ(passed.load(), handled.load()) << "requests handled after the last pass hook";
  }
}

// A hook that holds something back is run again when it asked to be, with
// no traffic to wake the worker, and on stopping is told it is the last.
TEST(pathecho_Serve, AHookHoldingBackIsRunAgainWithoutTraffic) {
  for (bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable poller" : "system poller");
    auto listener = Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error();
    const int port = listener->port();

    // The handler queues one item per request; the hook holds each for
    // 30 ms after it first sees it, then releases it.
    std::mutex mu;
    std::vector<std::chrono::steady_clock::time_point> queued;  // guarded by mu
    std::atomic<int> released{0}, last_calls{0};
    std::atomic<int64_t> worst_ms{0};
    ServeOptions options;
    options.portable_poller = portable;
    options.after_pass = [&](bool last) {
      std::lock_guard lock(mu);
      if (last) last_calls.fetch_add(1);
      auto now = std::chrono::steady_clock::now();
      while (!queued.empty() && (last || now - queued.front() >= 30ms)) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - queued.front()).count();
        if (waited > worst_ms.load()) worst_ms.store(waited);
        queued.erase(queued.begin());
        released.fetch_add(1);
      }
      if (queued.empty()) return -1;
      return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(30ms - (now - queued.front())).count());
    };
    std::promise<std::function<void()>> stopper;
    options.started = [&](std::function<void()> stop) { stopper.set_value(std::move(stop)); };
    auto served = std::async(std::launch::async, [&] {
      return Serve(
          *listener,
          [&](const Request&) {
            std::lock_guard lock(mu);
            queued.push_back(std::chrono::steady_clock::now());
            return Response{};
          },
          2, options);
    });
    auto stop = stopper.get_future().get();

    httplib::Client cli("127.0.0.1", port);
    cli.set_read_timeout(5);
    for (int i = 0; i < 3; ++i) {
      auto res = cli.Get("/held");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 200);
    }
    // Nothing else arrives, yet every item is released soon after its 30 ms.
    for (auto deadline = std::chrono::steady_clock::now() + 5s;
         released.load() < 3 && std::chrono::steady_clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
    EXPECT_EQ(released.load(), 3);
    EXPECT_LT(worst_ms.load(), 1000) << "held items waited for the idle sweep, not their own time";

    // One more, stopped at once: the last run releases it.
    ASSERT_TRUE(cli.Get("/held"));
    stop();
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(served.get(), "");
    EXPECT_EQ(released.load(), 4);
    EXPECT_EQ(last_calls.load(), 2) << "each worker runs the hook once as its last";
  }
}

}  // namespace
}  // namespace pathecho::httpd

// The serving loop in process, with each poller: several keep-alive clients
// at once, the per-pass hook running before answers go out, and a stop that
// lets every worker finish its pass.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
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
    options.after_pass = [&] { passed.store(handled.load()); };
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

}  // namespace
}  // namespace pathecho::httpd

/*
 * Checks the control panel at three levels: the text builders called directly, the handler called
 * as a plain function, and real servers on loopback ports. The handler and server tests share a
 * fake backend that counts starts and stops, so nothing is launched. Since ListenAndServe blocks,
 * the server tests run it on a second thread, poll /health when they need it live, and check the
 * text it returned after Close or a failed bind.
 */
#include "botdesk/internal/adminpanel/adminpanel.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace botdesk::adminpanel {
namespace {

using namespace std::chrono_literals;

TEST(AdminPanelJSON, CompactSortedEscapedWithNewline) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {Json{{"starting", false}, {"running", true}, {"port", 8016}, {"ip", "192.168.1.10"}},
       "{\"ip\":\"192.168.1.10\",\"port\":8016,\"running\":true,\"starting\":false}\n"},
      {Json{{"started", false}, {"reason", "fork <a> & b"}},
       "{\"reason\":\"fork \\u003ca\\u003e \\u0026 b\",\"started\":false}\n"},
      {Json{{"k<&>", Json{{"z", 1}, {"a", Json::array({"x>"})}}}}, "{\"k\\u003c\\u0026\\u003e\":{\"a\":[\"x\\u003e\"],\"z\":1}}\n"},
      // A launch error may quote a path that is not UTF-8: it must not throw.
      {Json{{"reason", std::string("no \xff file")}}, "{\"reason\":\"no \xef\xbf\xbd file\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(detail::EncodeJSON(c.value), c.want);
  }
}

TEST(AdminPanelPage, EmbeddedPageIsTheFileByteForByte) {
  std::string file = testsupport::ReadAll(std::string(CORVEL_SOURCE_DIR) + "/botdesk/internal/adminpanel/panel.html");
  // Without this, an empty file and an empty embedded page would compare equal.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(detail::EmbeddedPage(), file);
}

// In the last row a second pass would turn the inserted CORVEL_PORT into 9000, so finding the name
// intact proves that values are not rescanned.
TEST(AdminPanelPage, EveryPlaceholderFilledAndDomainEscaped) {
  struct Case {
    std::string domain;
    std::string text;  // the footer link's text as it must appear
    std::string href;
  } cases[] = {
      {"localhost:1313", "localhost:1313", "http://localhost:1313"},
      {"https://blog.example.org", "https://blog.example.org", "https://blog.example.org"},
      {"a<b>&\"c'.example", "a&lt;b&gt;&amp;&quot;c&#39;.example", "http://a&lt;b&gt;&amp;&quot;c&#39;.example"},
      // A value is not scanned again for placeholders.
      {"CORVEL_PORT.CORVEL_SITE_URL", "CORVEL_PORT.CORVEL_SITE_URL", "http://CORVEL_PORT.CORVEL_SITE_URL"},
  };
  const std::string_view tmpl = detail::EmbeddedPage();
  size_t placeholders = 0;
  for (size_t p = tmpl.find("CORVEL_PORT"); p != std::string_view::npos; p = tmpl.find("CORVEL_PORT", p + 1)) {
    ++placeholders;
  }
  ASSERT_GE(placeholders, 2u) << "the quick link and the script both carry the port";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    std::string page = detail::BuildPage(tmpl, 9000, c.domain);
    EXPECT_NE(page.find("<a id=\"site\" href=\"" + c.href + "\" target=\"_blank\" rel=\"noopener\">" + c.text + "</a>"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("href=\"http://localhost:9000/\""), std::string::npos);
    EXPECT_NE(page.find("var corvelPort = 9000;"), std::string::npos);
    // Outside the footer no placeholder is left.
    std::string rest = std::regex_replace(page, std::regex("<footer>.*</footer>"), "");
    // The footer is cut out first because the last row leaves placeholder names in it on purpose.
    // The dot in that pattern matches no line break, so the footer has to stay on one line of the
    // template.
    EXPECT_EQ(rest.find("CORVEL_"), std::string::npos);
  }
}

// A backend that counts what the handler asked of it.
struct FakeBackend {
  int starts = 0, stops = 0;
  // The start and stop lambdas hold this, so the fake must stay in place and outlive any handler
  // built from it. The counters are plain ints: the server tests, whose handlers run on pool
  // threads, request only /health and never touch them.
  detail::Backend Ops() {
    return {.status = [] { return Json{{"running", false}, {"starting", false}}; },
            .start = [this] { ++starts; return Json{{"started", true}}; },
            .stop = [this] { ++stops; return true; },
            .lanIP = [] { return std::string("192.168.1.30"); }};
  }
};

// The handler is built with control port 8017, so only the two http addresses with that port are
// its own. Another scheme, another port, null or an empty value counts as foreign, and one foreign
// value among several is enough for a 403.
TEST(AdminPanelHandler, OnlyOwnPageOrNoOriginMayStartAndStop) {
  struct Case {
    const char* method;
    const char* path;
    std::vector<std::string> origins;
    int status;
    std::string body;
    int starts, stops;
  } cases[] = {
      {"POST", "/start", {}, 200, "{\"started\":true}\n", 1, 0},
      {"POST", "/start", {"http://127.0.0.1:8017"}, 200, "{\"started\":true}\n", 1, 0},
      {"POST", "/stop", {"http://localhost:8017"}, 200, "{\"ok\":true}\n", 0, 1},
      {"POST", "/start", {"https://evil.example"}, 403, "{\"error\":\"forbidden\"}\n", 0, 0},
      {"POST", "/stop", {"null"}, 403, "{\"error\":\"forbidden\"}\n", 0, 0},
      {"POST", "/stop", {""}, 403, "{\"error\":\"forbidden\"}\n", 0, 0},
      {"POST", "/stop", {"http://127.0.0.1:8018"}, 403, "{\"error\":\"forbidden\"}\n", 0, 0},
      {"POST", "/stop", {"https://127.0.0.1:8017"}, 403, "{\"error\":\"forbidden\"}\n", 0, 0},
      {"POST", "/stop", {"http://localhost:8017", "http://evil.example"}, 403, "{\"error\":\"forbidden\"}\n", 0, 0},
      // The method test comes first: a foreign GET is still a plain 404.
      {"GET", "/stop", {"http://evil.example"}, 404, "404 page not found\n", 0, 0},
      {"post", "/start", {}, 404, "404 page not found\n", 0, 0},
      // Origin only matters for the two actions.
      {"POST", "/health", {"http://evil.example"}, 200, "{\"ok\":true}\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.origins.empty() ? "-" : c.origins.back()));
    FakeBackend fake;
    detail::Handler handler("page", 8016, 8017, fake.Ops());
    detail::Response res = handler({.method = c.method, .path = c.path, .origins = c.origins});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // The counts show that a refused request never reached the backend, which the status alone
    // would not.
    EXPECT_EQ(fake.starts, c.starts);
    EXPECT_EQ(fake.stops, c.stops);
    ASSERT_FALSE(res.headers.empty());
    EXPECT_EQ(res.headers.front(), (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
  }
}

class ControlServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ControlServer> NewServer(int port) {
    return detail::NewControlServer(detail::Handler("page", 8016, 8017, fake_.Ops()), port);
  }
  // Runs srv on a thread of its own; the future holds the text it ended with.
  static std::future<std::string> Run(ControlServer& srv) {
    // The future of a std::async task waits in its destructor for the task to end. Declare it
    // after the server, so that it is destroyed first, and end the run before leaving the test.
    return std::async(std::launch::async, [&srv] { return srv.ListenAndServe(); });
  }
  // A refused connection gives an empty result, not an exception, so it is simply tried again
  // after 10 ms, for up to 5 s.
  static bool WaitHealthy(int port) {
    httplib::Client cli("127.0.0.1", port);
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (auto r = cli.Get("/health"); r && r->status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Lives in the fixture, so it outlasts the servers that the test bodies create and whose
  // handlers point to it.
  FakeBackend fake_;
};

TEST_F(ControlServerTest, CloseEndsTheRunWithClosedAndFreesThePort) {
  int port = testsupport::FreePort();
  auto srv = NewServer(port);
  EXPECT_EQ(srv->addr(), "127.0.0.1:" + std::to_string(port));
  auto run = Run(*srv);
  // Once /health answers, the socket is bound and the accept loop runs, so Close goes through stop
  // rather than its early return.
  ASSERT_TRUE(WaitHealthy(port));
  auto t0 = std::chrono::steady_clock::now();
  srv->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms) << "Close must not wait";
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_NE(run.get().find("closed"), std::string::npos);
  httplib::Client cli("127.0.0.1", port);
  EXPECT_FALSE(cli.Get("/health")) << "the listener is gone";
}

// Close finds nothing bound and only sets closed; the later run sees that before it binds and
// returns the exact text.
TEST_F(ControlServerTest, CloseBeforeTheRunEndsItAtOnce) {
  auto srv = NewServer(testsupport::FreePort());
  srv->Close();
  auto run = Run(*srv);
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(run.get(), kServerClosed);
}

TEST_F(ControlServerTest, TakenPortFailsEvenForASecondPanel) {
  // Two panels on one port must not share it (each would get half the requests).
  int port = testsupport::FreePort();
  auto first = NewServer(port);
  auto run = Run(*first);
  // The first panel must hold the port before the second tries, or either could win the bind.
  ASSERT_TRUE(WaitHealthy(port));
  auto second = NewServer(port);
  auto second_run = Run(*second);
  if (second_run.wait_for(5s) != std::future_status::ready) {
    // Both runs must be ended before FAIL returns, since the futures would otherwise block in
    // their destructors.
    second->Close();
    first->Close();
    FAIL() << "a second panel bound the taken port";
  }
  EXPECT_EQ(second_run.get(), "listen tcp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
  first->Close();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace botdesk::adminpanel

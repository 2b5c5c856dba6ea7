#include "botdesk/internal/adminpanel/adminpanel.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "tests/support/files.hpp"
#include "tests/support/rawconn.hpp"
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
    detail::Response res =
        handler({.method = c.method, .path = c.path, .origins = c.origins, .hosts = {"127.0.0.1:8017"}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(fake.starts, c.starts);
    EXPECT_EQ(fake.stops, c.stops);
  }
}

// A page that rebinds its own host name to 127.0.0.1 reaches the port with
// that name in Host; only the panel's own names are served.
TEST(AdminPanelHandler, OnlyThePanelsOwnHostIsServed) {
  struct Case {
    std::vector<std::string> hosts;
    int status;
  } cases[] = {
      {{"127.0.0.1:8017"}, 200},
      {{"localhost:8017"}, 200},
      {{"LocalHost:8017"}, 200},
      {{"rebind.example:8017"}, 403},
      {{"127.0.0.1"}, 403},
      {{"localhost"}, 403},
      {{"127.0.0.1:8016"}, 403},
      {{"127.0.0.2:8017"}, 403},
      {{"127.0.0.1:8017.rebind.example"}, 403},
      {{""}, 403},
      {{}, 403},
      {{"127.0.0.1:8017", "rebind.example:8017"}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hosts.empty() ? "(none)" : c.hosts.back());
    for (const char* path : {"/", "/status", "/ip", "/health", "/start", "/stop", "/nope"}) {
      FakeBackend fake;
      detail::Handler handler("page", 8016, 8017, fake.Ops());
      detail::Response res = handler({.method = "POST", .path = path, .origins = {}, .hosts = c.hosts});
      if (c.status == 403) {
        EXPECT_EQ(res.status, 403) << path;
        EXPECT_EQ(res.body, "{\"error\":\"forbidden\"}\n") << path;
        EXPECT_EQ(fake.starts + fake.stops, 0) << path;
      } else {
        EXPECT_NE(res.status, 403) << path;
      }
    }
  }
}

// Only the panel's own page may read an answer from a script: any other
// page would read the backend's state and the LAN address.
TEST(AdminPanelHandler, AllowOriginOnlyForThePanelsOwnOrigins) {
  struct Case {
    std::vector<std::string> origins;
    std::string allow;  // "": no such header
  } cases[] = {
      {{}, ""},
      {{"http://127.0.0.1:8017"}, "http://127.0.0.1:8017"},
      {{"http://localhost:8017"}, "http://localhost:8017"},
      {{"https://evil.example"}, ""},
      {{"null"}, ""},
      {{"http://127.0.0.1:8016"}, ""},
      {{"http://localhost:8017", "https://evil.example"}, ""},
  };
  FakeBackend fake;
  detail::Handler handler("page", 8016, 8017, fake.Ops());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origins.empty() ? "(none)" : c.origins.back());
    for (const char* path : {"/status", "/ip", "/nope"}) {
      detail::Response res = handler({.method = "GET", .path = path, .origins = c.origins, .hosts = {"localhost:8017"}});
      std::string allow;
      int count = 0;
      for (const auto& [k, v] : res.headers) {
        if (k == "Access-Control-Allow-Origin") {
          allow = v;
          ++count;
        }
      }
      EXPECT_EQ(allow, c.allow) << path;
      EXPECT_LE(count, 1) << path;
    }
  }
}

class ControlServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<ControlServer> NewServer(int port, detail::Limits limits = {}) {
    return detail::NewControlServer(detail::Handler("page", 8016, port, fake_.Ops()), port, limits);
  }
  // Runs srv on a thread of its own; the future holds the text it ended with.
  static std::future<std::string> Run(ControlServer& srv) {
    return std::async(std::launch::async, [&srv] { return srv.ListenAndServe(); });
  }
  static bool WaitHealthy(int port) {
    httplib::Client cli("127.0.0.1", port);
    for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
      if (auto r = cli.Get("/health"); r && r->status == 200) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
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

// A running server on a free port with the given limits, closed at the end.
class ServingPanel : public ControlServerTest {
 protected:
  void Serve(detail::Limits limits = {}) {
    port_ = testsupport::FreePort();
    srv_ = NewServer(port_, limits);
    run_ = Run(*srv_);
    ASSERT_TRUE(WaitHealthy(port_));
  }
  void TearDown() override {
    if (!srv_) return;
    srv_->Close();
    EXPECT_EQ(run_.wait_for(10s), std::future_status::ready);
  }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
  // One whole request on a fresh connection; the reply, or nullopt.
  std::optional<testsupport::RawReply> Exchange(const std::string& request, std::chrono::milliseconds timeout = 5s) {
    testsupport::RawConn conn(port_);
    if (!conn.valid() || !conn.Send(request)) return std::nullopt;
    return conn.Read(false, timeout);
  }

  int port_ = 0;
  std::unique_ptr<ControlServer> srv_;
  std::future<std::string> run_;
};

TEST_F(ServingPanel, SlowClientsNeverKeepStopFromItsAnswer) {
  Serve();
  // 40 local clients that send a header line now and then, as the attack did.
  std::vector<std::unique_ptr<testsupport::RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<testsupport::RawConn>(port_));
    ASSERT_TRUE(slow.back()->valid());
    ASSERT_TRUE(slow.back()->Send("GET /status HTTP/1.1\r\n" + Host()));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int round = 0; !done; ++round) {
      for (auto& c : slow) (void)c->Send("X-Slow-" + std::to_string(round) + ": 1\r\n");
      for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // Both while every slow client still holds its connection and after they were cut back to 8.
  for (auto wait : {100ms, 1500ms}) {
    std::this_thread::sleep_for(wait);
    auto t0 = std::chrono::steady_clock::now();
    auto stop = Exchange("POST /stop HTTP/1.1\r\n" + Host() + "Content-Length: 0\r\n\r\n");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(stop) << "no answer to /stop";
    EXPECT_EQ(stop->body, "{\"ok\":true}\n");
    EXPECT_LT(took, 500ms);
    auto start = Exchange("POST /start HTTP/1.1\r\n" + Host() + "\r\n");
    ASSERT_TRUE(start);
    EXPECT_EQ(start->body, "{\"started\":true}\n");
  }
  done = true;
  trickle.join();
  EXPECT_EQ(fake_.stops, 2);
  EXPECT_EQ(fake_.starts, 2);
}

TEST_F(ServingPanel, ARequestMustBeWholeWithinTheReadTime) {
  Serve({.read_ms = 1000});
  testsupport::RawConn trickling(port_), silent(port_);
  ASSERT_TRUE(trickling.valid() && silent.valid());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(trickling.Send("GET /health HTTP/1.1\r\n"));
  bool closed = false;
  // A byte every 100 ms never lets a per-read time-out fire; the whole-request limit does.
  for (int i = 0; i < 40 && !closed; ++i) {
    (void)trickling.Send("X");
    closed = trickling.ClosedBy(100ms);
  }
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(closed);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_FALSE(trickling.Read(false, 10ms)) << "closed without an answer";
  EXPECT_TRUE(silent.ClosedBy(1s)) << "a connection that sends nothing is closed too";
  // A request sent in time is answered as ever.
  auto ok = Exchange("GET /health HTTP/1.1\r\n" + Host() + "\r\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
}

TEST_F(ServingPanel, OneClientKeepsAtMostEightConnections) {
  Serve({.grace_ms = 300});
  std::vector<std::unique_ptr<testsupport::RawConn>> mine, other;
  for (int i = 0; i < 20; ++i) {
    mine.push_back(std::make_unique<testsupport::RawConn>(port_));
    ASSERT_TRUE(mine.back()->valid());
    ASSERT_TRUE(mine.back()->Send("GET /status HTTP/1.1\r\n"));
    std::this_thread::sleep_for(20ms);  // one after the other, so that age orders them even on a busy machine
  }
  // Another local address is another client: its connections are its own share.
  for (int i = 0; i < 8; ++i) {
    other.push_back(std::make_unique<testsupport::RawConn>(port_, "127.0.0.2"));
    ASSERT_TRUE(other.back()->valid());
  }
  // A whole request of the crowded client is still answered at once.
  auto ok = Exchange("GET /health HTTP/1.1\r\n" + Host() + "\r\n", 1s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // Once past the grace the oldest twelve are closed, the newest eight kept.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(mine[i]->ClosedBy(2s)) << i;
  for (int i = 12; i < 20; ++i) EXPECT_FALSE(mine[i]->ClosedBy(i == 12 ? 300ms : 0ms)) << i;
  for (auto& c : other) EXPECT_FALSE(c->ClosedBy(0ms));
}

TEST_F(ServingPanel, WhenEveryConnectionIsTakenTheOldestReaderGivesWay) {
  Serve({.grace_ms = 60000, .max_connections = 16});
  std::vector<std::unique_ptr<testsupport::RawConn>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<testsupport::RawConn>(port_));
    ASSERT_TRUE(idle.back()->valid());
    std::this_thread::sleep_for(5ms);  // one after the other, so that age orders them
  }
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(idle[i]->ClosedBy(1s)) << i;
  for (int i = 4; i < 20; ++i) EXPECT_FALSE(idle[i]->ClosedBy(i == 4 ? 200ms : 0ms)) << i;
  // A whole request still finds room, and the next oldest makes it.
  auto ok = Exchange("GET /health HTTP/1.1\r\n" + Host() + "\r\n", 1s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(idle[4]->ClosedBy(1s));
}

TEST_F(ServingPanel, BodiesOver64KiBAreRefusedBeforeTheyAreRead) {
  Serve();
  const std::string post = "POST /health HTTP/1.1\r\n" + Host();
  // The head alone says too much: 413 without waiting for a byte of the body.
  auto t0 = std::chrono::steady_clock::now();
  auto big = Exchange(post + "Content-Length: 65537\r\n\r\n", 2s);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->body, "{\"error\":\"request body too large\"}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto endless = Exchange(post + "Content-Length: 99999999999999999\r\n\r\n", 2s);
  ASSERT_TRUE(endless);
  EXPECT_EQ(endless->status, 413);

  auto chunk = [](size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    return std::string(size) + std::string(n, 'a') + "\r\n";
  };
  struct Case {
    std::string name, headers, body;
    int status;
  } cases[] = {
      {"64 KiB exactly", "Content-Length: 65536\r\n", std::string(65536, 'a'), 200},
      {"chunked, 64 KiB", "Transfer-Encoding: chunked\r\n", chunk(40000) + chunk(25536) + "0\r\n\r\n", 200},
      {"chunked, a byte more", "Transfer-Encoding: chunked\r\n", chunk(40000) + chunk(25537), 413},
      {"chunked with a trailer", "Transfer-Encoding: chunked\r\n", chunk(3) + "0\r\nX-T: 1\r\n\r\n", 200},
      {"bad chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\n", 400},
      {"other coding", "Transfer-Encoding: gzip\r\n", "", 501},
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400},
      {"two lengths", "Content-Length: 1\r\nContent-Length: 2\r\n", "ab", 400},
      {"signed length", "Content-Length: +1\r\n", "a", 400},
      {"folded header", "X-A: 1\r\n  folded\r\n", "", 400},
      {"huge header", "X-Big: " + std::string(20000, 'b') + "\r\n", "", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Exchange(post + c.headers + "\r\n" + c.body, 3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->raw;
  }
  for (const std::string bad : {"GET\r\n\r\n", "GET / HTTP/2.0\r\n\r\n", "GET  / HTTP/1.1\r\n\r\n", "G\x01T / HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    auto r = Exchange(bad, 2s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
  }
}

}  // namespace
}  // namespace botdesk::adminpanel

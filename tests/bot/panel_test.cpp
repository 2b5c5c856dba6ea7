// The control panel of the running program on an installed site: the endpoint
// table over raw HTTP, the panel's Start and Stop as the user's own, a taken
// port, and the close at shutdown.
#include <httplib.h>

#include <future>
#include <map>

#include "botdesk/internal/adminpanel/adminpanel.hpp"
#include "tests/bot/installed_fixture.hpp"
#include "tests/support/rawconn.hpp"

namespace bottest {
namespace {

using testsupport::RawConn;
using testsupport::RawReply;

constexpr const char* kJSON = "application/json";
constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kHTML = "text/html; charset=utf-8";
// The &, < and > are here on purpose: the page must show them as HTML entities, which the checks
// after the endpoint loop look for.
constexpr const char* kSiteDomain = "blog.example.org/?a=1&b=<2>";

// Two ports are in play in each test: control_ is the panel's own, port_ the backend's that the
// panel starts and stops. control_ has to be set, by StartPanel or by the test, before Exchange or
// Own is called, since both build their text from it.
class Panel : public InstalledSite {
 protected:
  // Picks a free port, hands it to the program as BOT_PORT and returns once both announcements are
  // in the output. It returns void because ASSERT_TRUE can only be used in a function that does.
  void StartPanel(std::vector<std::pair<std::string, std::string>> extra = {}) {
    control_ = testsupport::FreePort();
    std::vector<std::pair<std::string, std::string>> env = {{"BOT_PORT", std::to_string(control_)},
                                                            {"SITE_DOMAIN", kSiteDomain}};
    for (auto& kv : extra) env.push_back(kv);
    StartInstalled(env);
    ASSERT_TRUE(bot_.WaitForLine("[control] http://127.0.0.1:" + std::to_string(control_), 10s));
    ASSERT_TRUE(bot_.WaitForLine(
        "level=INFO msg=\"admin panel listening\" svc=corvelbot addr=127.0.0.1:" + std::to_string(control_), 10s));
  }

  // Sends one request on a fresh connection, written out by hand so that odd methods, foreign Host
  // names and deliberate header lines reach the panel unchanged. An empty host stands for the
  // panel's own address and port. The result is nullopt when connecting, sending or reading fails.
  std::optional<RawReply> Exchange(const std::string& request_line, const std::string& headers = "",
                                   const std::string& body = "", std::string host = "") {
    RawConn conn(control_);
    if (!conn.valid()) return std::nullopt;
    if (host.empty()) host = "127.0.0.1:" + std::to_string(control_);
    // No Content-Length is added for the body, so a caller that wants one puts it into headers,
    // each line ended by CRLF. The extra CRLF before the body closes the header block.
    std::string req = request_line + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n" + headers +
                      "\r\n" + body;
    if (!conn.Send(req)) return std::nullopt;
    // A reply to HEAD has no body even if its headers announce a length, so the reader must be
    // told. Searching backwards from position 0 can match only at the start, which makes this a
    // prefix test.
    return conn.Read(request_line.rfind("HEAD ", 0) == 0);
  }

  // Origin header lines for the panel's own page and for other pages.
  std::string Own(const std::string& host) const {
    return "Origin: http://" + host + ":" + std::to_string(control_) + "\r\n";
  }

  int control_ = 0;
};

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" on "a" gives "aa", continues at 2 and ends. The pattern must not be
// empty, as an empty one is found at every position and the loop would go on forever.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

TEST_F(Panel, EndpointTableOfTheRunningProgram) {
  StartPanel();
  // The address the panel reports; every later row must agree with it.
  auto ip = Exchange("GET /ip");
  ASSERT_TRUE(ip);
  std::smatch m;
  // The port in this answer is the backend's, not the one the request went to. The match results
  // point into ip->body, so that string has to stay alive and unchanged until the address is
  // copied into lan.
  ASSERT_TRUE(std::regex_match(ip->body, m,
                               std::regex("\\{\"ip\":\"(\\d+\\.\\d+\\.\\d+\\.\\d+)\",\"port\":" + std::to_string(port_) +
                                          "\\}\n")))
      << ip->body;
  const std::string lan = m[1];
  // Built with the program's own functions, so the page rows prove that the panel serves exactly
  // this text. Whether the text itself is right is checked separately after the loop.
  const std::string page =
      botdesk::adminpanel::detail::BuildPage(botdesk::adminpanel::detail::EmbeddedPage(), port_, kSiteDomain);
  // Bodies are compared byte for byte, including the final newline. The placeholders are filled in
  // just before the comparison.
  const std::string stopped = "{\"ip\":\"$IP\",\"port\":$PORT,\"running\":false,\"starting\":false}\n";
  const std::string running = "{\"ip\":\"$IP\",\"port\":$PORT,\"running\":true,\"starting\":false}\n";
  const std::string not_found = "{\"error\":\"not found\"}\n";
  const std::string plain_404 = "404 page not found\n";
  const std::string forbidden = "{\"error\":\"forbidden\"}\n";
  const std::string own = Own("127.0.0.1"), own_localhost = Own("localhost");
  const std::string evil = "Origin: https://evil.example\r\n";

  // What to check on the backend's port after the reply: Listens waits for it to open, Silent
  // looks once, Nothing leaves it alone.
  enum class After { Nothing, Listens, Silent };
  // The rows run in order against one program, and each inherits the state the earlier ones left.
  // The first accepted /start turns the next one into already_running, the refused /stop must
  // leave the backend up, and after the accepted /stop a further one answers ok:false. Moving a
  // row across a start or stop changes what it should expect.
  struct Row {
    std::string request;  // request line without the version
    std::string headers;  // extra header lines, each ended by CRLF
    std::string body;     // sent as is; its length is in headers when wanted
    int status;
    std::string type;
    std::string want;  // $IP, $PORT filled in
    // Rows that leave out the last value get Nothing, so their effect on the port is not looked
    // at.
    After after = After::Nothing;
  } rows[] = {
      {"GET /", "", "", 200, kHTML, page},
      {"POST /?x=1", "Content-Length: 0\r\n", "", 200, kHTML, page},
      {"GET /health", "", "", 200, kJSON, "{\"ok\":true}\n"},
      {"DELETE /health", "", "", 200, kJSON, "{\"ok\":true}\n"},
      {"GET /health", "Range: bytes=0-3\r\n", "", 200, kJSON, "{\"ok\":true}\n"},
      {"GET /ip?iface=Ethernet", "", "", 200, kJSON, "{\"ip\":\"$IP\",\"port\":$PORT}\n"},
      {"GET /status", "", "", 200, kJSON, stopped},
      {"GET /status?verbose=1&x=%2F", "", "", 200, kJSON, stopped},
      {"GET /status/", "", "", 404, kJSON, not_found},
      {"GET /Status", "", "", 404, kJSON, not_found},
      {"GET /IP", "", "", 404, kJSON, not_found},
      {"GET /health/x", "", "", 404, kJSON, not_found},
      {"GET /nope", "", "", 404, kJSON, not_found},
      // Wrong methods on the two actions: plain 404, nothing started.
      {"GET /start", "", "", 404, kPlain, plain_404, After::Silent},
      {"PUT /start", "Content-Length: 2\r\n", "{}", 404, kPlain, plain_404, After::Silent},
      {"OPTIONS /start", "Origin: https://evil.example\r\nAccess-Control-Request-Method: POST\r\n", "", 404, kPlain,
       plain_404, After::Silent},
      {"HEAD /stop", "", "", 404, kPlain, "", After::Silent},
      {"GET /start/", "", "", 404, kJSON, not_found},
      // Another page's POST starts nothing.
      {"POST /start", evil + "Content-Length: 0\r\n", "", 403, kJSON, forbidden, After::Silent},
      {"POST /start", "Origin: null\r\n", "", 403, kJSON, forbidden, After::Silent},
      {"POST /start", "Origin: http://127.0.0.1:" + std::to_string(control_ + 1) + "\r\n", "", 403, kJSON, forbidden,
       After::Silent},
      {"GET /status", "", "", 200, kJSON, stopped},
      // The page's own POST, as a browser sends it.
      {"POST /start", own + "Content-Length: 0\r\n", "", 200, kJSON, "{\"started\":true}\n", After::Listens},
      // A local tool's POST: no Origin, no body, no Content-Length (curl -X POST).
      {"POST /start", "", "", 200, kJSON, "{\"reason\":\"already_running\",\"started\":false}\n"},
      {"GET /status", "", "", 200, kJSON, running},
      {"POST /stop", evil + "Content-Length: 0\r\n", "", 403, kJSON, forbidden, After::Listens},
      {"POST /stop", own_localhost + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n", "a=b",
       200, kJSON, "{\"ok\":true}\n", After::Silent},
      {"POST /stop", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 200, kJSON, "{\"ok\":false}\n"},
      {"GET /status", own, "", 200, kJSON, stopped},
      // No route takes a body this large: refused before it is sent.
      {"POST /start", "Content-Length: 65537\r\n", "", 413, kJSON, "{\"error\":\"request body too large\"}\n",
       After::Silent},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request + " " + row.headers);
    auto r = Exchange(row.request, row.headers, row.body);
    // Fatal rather than EXPECT, because r is dereferenced from here on and later rows depend on
    // this one having reached the panel.
    ASSERT_TRUE(r) << "no reply";
    EXPECT_EQ(r->status, row.status) << r->raw;
    // Only the panel's own page may read an answer from a script.
    const bool own_origin = row.headers.find(own) != std::string::npos ||
                            row.headers.find(own_localhost) != std::string::npos;
    EXPECT_EQ(r->headers.count("access-control-allow-origin"), own_origin ? 1u : 0u);
    if (own_origin) {
      EXPECT_EQ(r->headers["access-control-allow-origin"], row.headers.substr(8, row.headers.find("\r\n") - 8));
    }
    EXPECT_EQ(r->headers["content-type"], row.type);
    std::string want = Replace(Replace(row.want, "$IP", lan), "$PORT", std::to_string(port_));
    EXPECT_EQ(r->body, want);
    // HEAD is left out because its body is empty by rule, while a Content-Length there may still
    // give the size a GET would have had.
    if (row.request.rfind("HEAD ", 0) != 0) {
      EXPECT_EQ(r->headers["content-length"], std::to_string(r->body.size()));
    }
    // Ties the nosniff header to the plain text type in both directions: the plain 404 rows must
    // have it, and the JSON and HTML rows must not.
    EXPECT_EQ(r->headers.count("x-content-type-options") == 1, row.type == kPlain);
    if (row.type == kPlain) {
      EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
    }
    if (row.after == After::Listens) {
      // The backend needs time to open its port after the launch, so this polls instead of looking
      // once.
      EXPECT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
    } else if (row.after == After::Silent) {
      // One look, without waiting: after an accepted /stop the port must already be silent when
      // the reply arrives.
      EXPECT_FALSE(Listening(port_));
    }
  }
  // The page carries the port and the escaped domain wherever the template had them.
  EXPECT_NE(page.find("href=\"http://localhost:" + std::to_string(port_) + "/\""), std::string::npos);
  // Escaping turns & into its entity as well as < and >, so the domain appears here in a different
  // form from kSiteDomain.
  EXPECT_NE(page.find(">blog.example.org/?a=1&amp;b=&lt;2&gt;</a>"), std::string::npos);
  OrderlyStop();
}

TEST_F(Panel, StopIsTheUsersStopAndHoldsUntilStart) {
  // The short delay lets the auto-start launch the backend soon after the program is up, and the
  // 150 ms interval gives the health check many chances to interfere during the test.
  StartPanel({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}, {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", "150"}});
  // A backend the auto-start launched is no record of process control, but
  // the panel's Stop ends it all the same.
  ASSERT_TRUE(bot_.WaitForMatch(std::regex("msg=\"corveldesk started\" svc=corvelbot pid=\\d+$"), 10s));
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
  auto stop = Exchange("POST /stop", Own("127.0.0.1") + "Content-Length: 0\r\n");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  EXPECT_FALSE(Listening(port_));
  // The health check leaves the silent port alone for several of its intervals.
  size_t after_stop = bot_.Output().size();
  // A second covers about six rounds of 150 ms. A relaunch would log a record naming corveldesk,
  // so silence means the health check is holding back.
  EXPECT_FALSE(bot_.WaitForLine("corveldesk", 1000ms, after_stop)) << bot_.Output().substr(after_stop);
  EXPECT_FALSE(Listening(port_));
  // The panel's Start is the user's start: it launches and lifts the hold.
  auto start = Exchange("POST /start", Own("localhost") + "Content-Length: 0\r\n");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->body, "{\"started\":true}\n");
  EXPECT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
  // This one carries no Origin, unlike the first stop: a request without that header is accepted
  // too.
  auto stop_again = Exchange("POST /stop");
  ASSERT_TRUE(stop_again);
  EXPECT_EQ(stop_again->body, "{\"ok\":true}\n");
  OrderlyStop();
}

TEST_F(Panel, TakenPortIsLoggedAndTheBotGoesOn) {
  // Another program holds the panel's port.
  httplib::Server other;
  // Replaces httplib's default socket options, which turn on address or port reuse. With those a
  // second bind to the same port might succeed on some platforms, and this test needs it to fail.
  other.set_socket_options([](socket_t s) { (void)platform::SetListenerOptions(s); });
  other.Get("/health", [](const httplib::Request&, httplib::Response& res) { res.set_content("other", "text/plain"); });
  int port = testsupport::FreePort();
  // Binding and listening are split so that the port is held, and a failure seen, on this thread
  // before the bot starts.
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", port));
  // The future's destructor waits for the server loop to return, and other.stop() at the end of
  // the test is what makes it return.
  auto serving = std::async(std::launch::async, [&] { other.listen_after_bind(); });
  ASSERT_TRUE(Eventually([&] { return other.is_running(); }, 5s));

  control_ = port;
  // StartInstalled is called directly because StartPanel would choose a free port of its own.
  StartInstalled({{"BOT_PORT", std::to_string(port)}});
  auto listening = bot_.WaitForLine("msg=\"admin panel listening\" svc=corvelbot addr=127.0.0.1:" + std::to_string(port), 10s);
  ASSERT_TRUE(listening);
  auto error = bot_.WaitForLine("level=ERROR msg=\"admin server error\" svc=corvelbot err=\"listen tcp 127.0.0.1:" +
                                    std::to_string(port) + ": Address already in use\"",
                                10s);
  ASSERT_TRUE(error) << bot_.Output();
  // The listening record is written before the failed bind is reported, so that record alone does
  // not prove that the panel has the port.
  EXPECT_LT(bot_.Output().find("admin panel listening"), bot_.Output().find("admin server error"));
  // The chat side keeps working, and the port still belongs to the other program.
  EXPECT_EQ(Say("/nosuchcommand"), "❌ Unknown: /nosuchcommand");
  httplib::Client cli("127.0.0.1", port);
  auto r = cli.Get("/health");
  ASSERT_TRUE(r);
  // The body tells the two servers apart, since the panel's own /health would answer with JSON.
  EXPECT_EQ(r->body, "other");
  OrderlyStop();
  other.stop();
}

TEST_F(Panel, ShutdownClosesAtOnceWithoutAnErrorRecord) {
  StartPanel();
  // An idle keep-alive connection, as a browser tab leaves one.
  RawConn idle(control_);
  ASSERT_TRUE(idle.valid());
  // Written by hand because Exchange asks for the connection to be closed. Without that header an
  // HTTP/1.1 connection stays open after the reply.
  ASSERT_TRUE(idle.Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(control_) + "\r\n\r\n"));
  auto first = idle.Read(false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "{\"ok\":true}\n");

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(bot_.Interrupt());
  auto st = bot_.WaitExit(10s);
  ASSERT_TRUE(st);
  // The limit is well below the 10 s allowed for the exit, so a shutdown that sits out the idle
  // connection shows up as a failure here and not as a timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "the panel's close must not wait";
  EXPECT_TRUE(st->exited && st->code == 0);
  std::string out = bot_.Output();
  EXPECT_NE(out.find("msg=\"shutting down\" svc=corvelbot signal=interrupt"), std::string::npos);
  EXPECT_NE(out.find("msg=\"CorvelBot stopped\" svc=corvelbot"), std::string::npos);
  // Closing the listener ends the serving loop, and that expected end must not be logged like a
  // failed bind.
  EXPECT_EQ(out.find("admin server error"), std::string::npos) << out;
  EXPECT_EQ(out.find("level=ERROR"), std::string::npos) << out;
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_FALSE(Listening(control_));
}

TEST_F(Panel, ARebindingHostNameIsForbiddenOnEveryPath) {
  StartPanel();
  const std::string port = std::to_string(control_);
  for (const std::string& host : std::vector<std::string>{"rebind.example:" + port, "127.0.0.1", "192.168.1.2:" + port}) {
    for (const char* line : {"GET /", "GET /status", "GET /ip", "POST /stop", "POST /start"}) {
      SCOPED_TRACE(host + " " + line);
      auto r = Exchange(line, "", "", host);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 403);
      EXPECT_EQ(r->body, "{\"error\":\"forbidden\"}\n");
      EXPECT_EQ(r->headers.count("access-control-allow-origin"), 0u);
    }
  }
  EXPECT_FALSE(Listening(port_)) << "a forbidden /start launched the backend";
  // The same request under an accepted name gets through, so the refusals above came from the Host
  // header and not from a panel that refuses everything.
  auto page = Exchange("GET /", "", "", "localhost:" + port);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  OrderlyStop();
}

// 40 local clients that each send a header line every 3 s once held every
// worker of the panel, and the user's Stop got no answer in 30 s.
TEST_F(Panel, StopAndStartAnswerWhileSlowClientsHoldConnections) {
  StartPanel();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(control_) + "\r\n";
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConn>(control_));
    ASSERT_TRUE(slow.back()->valid());
    // The blank line that would end the headers is left out, so each request stays unfinished and
    // the panel has to keep waiting for the rest.
    ASSERT_TRUE(slow.back()->Send("GET /status HTTP/1.1\r\n" + host));
  }
  std::atomic<bool> done{false};
  // The thread uses slow and done by reference, so it must be joined before they go out of scope.
  // From here on the connections are touched by this thread alone.
  std::thread trickle([&] {
    for (int round = 0; !done; ++round) {
      // Failed sends are ignored, as the panel is free to drop a slow client.
      for (auto& c : slow) (void)c->Send("X-Slow-" + std::to_string(round) + ": 1\r\n");
      // Thirty sleeps of 100 ms make the 3 s between header lines, and checking done between them
      // keeps the join from waiting out a whole round.
      for (int i = 0; i < 30 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  // The time covers connecting, sending and reading the whole reply, so a request left waiting
  // behind the slow clients counts in full.
  auto timed = [&](const char* line) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = Exchange(line, "Origin: http://127.0.0.1:" + std::to_string(control_) + "\r\nContent-Length: 0\r\n");
    return std::pair{r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
  };
  auto [start, start_ms] = timed("POST /start");
  ASSERT_TRUE(start) << "no answer to /start";
  EXPECT_EQ(start->body, "{\"started\":true}\n");
  EXPECT_LT(start_ms, 2000ms);
  EXPECT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
  auto [stop, stop_ms] = timed("POST /stop");
  ASSERT_TRUE(stop) << "no answer to /stop";
  EXPECT_EQ(stop->body, "{\"ok\":true}\n");
  EXPECT_LT(stop_ms, 2000ms);
  std::printf("[ figures  ] with 40 slow clients: /start answered in %lld ms, /stop in %lld ms\n",
              static_cast<long long>(start_ms.count()), static_cast<long long>(stop_ms.count()));
  done = true;
  trickle.join();
  EXPECT_FALSE(Listening(port_));
  OrderlyStop();
}

}  // namespace
}  // namespace bottest

// The HTTP door against real loopback peers that misbehave: every limit must
// hold whatever the peer does, and no error text may carry a secret from the
// address. The same tests run against each transport.
#include "httpclient/httpclient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/peer.hpp"
#include "tests/support/tgemu.hpp"

namespace {

using namespace std::chrono_literals;
using httpclient::Error;
using testsupport::HttpPeer;
using Clock = std::chrono::steady_clock;

void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

// Clears the proxy variables for a test and puts them back after it.
class ProxyEnv {
 public:
  ProxyEnv() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      SetEnv(n, nullptr);
    }
  }
  ~ProxyEnv() {
    for (auto& [n, v] : saved_) SetEnv(n, v ? v->c_str() : nullptr);
  }

 private:
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                           "NO_PROXY",    "no_proxy",    "ALL_PROXY",  "all_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

httpclient::Request Get(std::string url, int64_t total_ms = 10'000, int64_t stall_ms = 5'000,
                        size_t max = httpclient::kMiB) {
  httpclient::Request r;
  r.url = std::move(url);
  r.total_ms = total_ms;
  r.stall_ms = stall_ms;
  r.max_reply_bytes = max;
  return r;
}

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = HttpPeer::Start();
    ASSERT_TRUE(p) << p.error();
    peer_ = std::move(*p);
  }
  ProxyEnv env_;
  std::unique_ptr<HttpPeer> peer_;
};

TEST_F(HttpClient, EveryLimitIsRequired) {
  struct Case {
    const char* name;
    int64_t total_ms, stall_ms;
    size_t max;
  } cases[] = {{"no total limit", 0, 1000, 1024}, {"no stall limit", 1000, 0, 1024}, {"no size limit", 1000, 1000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httpclient::Send(Get(peer_->base_url() + "/x", c.total_ms, c.stall_ms, c.max));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
  }
  auto r = httpclient::Send(Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Invalid);
  EXPECT_TRUE(peer_->Take().empty()) << "a refused request was sent";
}

TEST_F(HttpClient, VerbsHeadersAndBodiesGoAsGiven) {
  peer_->Answer(201, "made", "text/plain");
  httpclient::Request post = Get(peer_->base_url() + "/p?a=1");
  post.verb = "POST";
  post.body = R"({"k":1})";
  post.headers.push_back({"Content-Type", "application/json"});
  auto r = httpclient::Send(post);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->content_type, "text/plain");

  httpclient::Request put = Get(peer_->base_url() + "/q");
  put.verb = "PUT";
  put.body = "";
  ASSERT_TRUE(httpclient::Send(put));
  httpclient::Request del = Get(peer_->base_url() + "/d");
  del.verb = "DELETE";
  ASSERT_TRUE(httpclient::Send(del));

  auto got = peer_->Take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/p?a=1");
  EXPECT_EQ(got[0].body, R"({"k":1})");
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(got[1].method, "PUT");
  EXPECT_EQ(got[1].content_length, "0");
  EXPECT_FALSE(got[1].has_content_type) << got[1].content_type;
  EXPECT_EQ(got[2].method, "DELETE");
  EXPECT_EQ(got[2].body, "");
}

TEST_F(HttpClient, RedirectIsReturnedNotFollowed) {
  peer_->Answer(302, "", "text/plain", {{"Location", peer_->base_url() + "/elsewhere"}});
  auto r = httpclient::Send(Get(peer_->base_url() + "/here"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(peer_->Take().size(), 1u);
}

TEST_F(HttpClient, SilentPeerIsAbandonedAtTheStallLimit) {
  peer_->SetMode(HttpPeer::Mode::Silent);
  const auto t0 = Clock::now();
  auto r = httpclient::Send(Get(peer_->base_url() + "/slow", 20'000, 1'000));
  const int64_t ms = MsSince(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Stalled) << r.error().text;
  EXPECT_NE(r.error().text.find("no byte for 1 s"), std::string::npos) << r.error().text;
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 4'000);
}

TEST_F(HttpClient, TricklingPeerEndsByTheTotalLimit) {
  peer_->SetMode(HttpPeer::Mode::Trickle, 100);
  const auto t0 = Clock::now();
  auto r = httpclient::Send(Get(peer_->base_url() + "/drip", 1'500, 1'000));
  const int64_t ms = MsSince(t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::TimedOut) << r.error().text;
  EXPECT_NE(r.error().text.find("1.5 s"), std::string::npos) << r.error().text;
  EXPECT_GE(ms, 1'400);
  EXPECT_LT(ms, 4'000);
  EXPECT_GT(peer_->bytes_sent(), 3u) << "the peer was not trickling";
}

TEST_F(HttpClient, EndlessReplyIsCutAtTheSizeLimit) {
  struct Case {
    const char* name;
    HttpPeer::Mode mode;
    size_t declared;
  } cases[] = {{"chunked without end", HttpPeer::Mode::Endless, 0},
               {"declared 1 GiB", HttpPeer::Mode::Declared, size_t{1} << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->SetMode(c.mode, 0, c.declared);
    const size_t before = peer_->bytes_sent();
    auto r = httpclient::Send(Get(peer_->base_url() + "/flood", 30'000, 5'000, 2 * httpclient::kMiB));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::TooLarge);
    EXPECT_NE(r.error().text.find("reply larger than 2 MiB"), std::string::npos) << r.error().text;
    // What the peer got out is the limit plus what the sockets buffer, not more.
    EXPECT_LT(peer_->bytes_sent() - before, 2 * httpclient::kMiB + 16 * httpclient::kMiB);
  }
  // A declared length over the limit is refused before any of the body is read.
  peer_->SetMode(HttpPeer::Mode::Declared, 0, 64 * httpclient::kMiB);
  auto r = httpclient::Send(Get(peer_->base_url() + "/big", 30'000, 5'000, httpclient::kMiB));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::TooLarge);
  EXPECT_NE(r.error().text.find("Content-Length 67108864"), std::string::npos) << r.error().text;
}

TEST_F(HttpClient, SinkTakesTheBodyAndMayAbandonIt) {
  peer_->Answer(200, std::string(300'000, 'a'));
  std::string streamed;
  httpclient::Request req = Get(peer_->base_url() + "/file");
  req.sink = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto r = httpclient::Send(req);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(streamed, std::string(300'000, 'a'));

  req.sink = [](std::string_view) { return false; };
  auto refused = httpclient::Send(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::Aborted);
}

TEST_F(HttpClient, ErrorTextsNameTheOriginButNoSecret) {
  const int closed = testsupport::FreePort();
  const std::string secret_url_tail = "/botSECRET1:SECRET2/getMe?token=SECRET3";
  struct Case {
    const char* name;
    std::string url;
    Error::Kind kind;
    std::string origin;
  } cases[] = {
      {"refused", "http://user:SECRET0@127.0.0.1:" + std::to_string(closed) + secret_url_tail, Error::Kind::Connect,
       "http://127.0.0.1:" + std::to_string(closed)},
      {"silent", peer_->base_url() + secret_url_tail, Error::Kind::Stalled, peer_->base_url()},
  };
  peer_->SetMode(HttpPeer::Mode::Silent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = httpclient::Send(Get(c.url, 5'000, 500));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind) << r.error().text;
    EXPECT_TRUE(r.error().text.starts_with("GET " + c.origin + ": ")) << r.error().text;
    EXPECT_EQ(r.error().text.find("SECRET"), std::string::npos) << r.error().text;
  }
  auto bad = httpclient::Send(Get("http://SECRET:x@/nohost"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text.find("SECRET"), std::string::npos) << bad.error().text;
}

TEST_F(HttpClient, LoopbackIsNeverProxiedOtherHostsAre) {
  // A proxy that would swallow the request: the loopback peer must still be reached.
  const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  SetEnv("HTTP_PROXY", dead_proxy.c_str());
  SetEnv("http_proxy", dead_proxy.c_str());
  peer_->Answer(200, "direct");
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = httpclient::Send(Get("http://" + host + ":" + std::to_string(peer_->port()) + "/x"));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->body, "direct");
  }

  // Any other host goes to the proxy (here the peer), as an absolute target.
  SetEnv("HTTP_PROXY", peer_->base_url().c_str());
#ifndef _WIN32  // where variable names ignore case, this one is HTTP_PROXY
  SetEnv("http_proxy", nullptr);
#endif
  peer_->Take();
  peer_->Answer(200, "via proxy");
  auto r = httpclient::Send(Get("http://blog.example/feed?x=1"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "via proxy");
  auto got = peer_->Take();
  ASSERT_EQ(got.size(), 1u);
  // WinHTTP names the default port in the absolute target; both mean the same.
  EXPECT_TRUE(got[0].target == "http://blog.example/feed?x=1" || got[0].target == "http://blog.example:80/feed?x=1")
      << got[0].target;
}

TEST_F(HttpClient, ProxyRuleTable) {
  struct Case {
    const char* url;
    const char* https_proxy;
    const char* http_proxy;
    const char* no_proxy;
    const char* want;
  } cases[] = {
      {"https://api.example.org/x", "http://p:3128", nullptr, nullptr, "http://p:3128"},
      {"http://api.example.org/x", "http://p:3128", nullptr, nullptr, ""},
      {"http://api.example.org/x", nullptr, "http://q:8080", nullptr, "http://q:8080"},
      {"https://127.0.0.1:8016/x", "http://p:3128", nullptr, nullptr, ""},
      {"https://[::1]:8016/x", "http://p:3128", nullptr, nullptr, ""},
      {"https://LOCALHOST/x", "http://p:3128", nullptr, nullptr, ""},
      {"https://127.8.9.10/x", "http://p:3128", nullptr, nullptr, ""},
      {"https://api.example.org/x", "http://p:3128", nullptr, "*", ""},
      {"https://api.example.org/x", "http://p:3128", nullptr, "other.org, example.org", ""},
      {"https://api.example.org/x", "http://p:3128", nullptr, ".example.org", ""},
      {"https://api.example.org/x", "http://p:3128", nullptr, "api.example.org:443", ""},
      {"https://api.example.org/x", "http://p:3128", nullptr, "ample.org", "http://p:3128"},
      {"https://10.0.0.5/x", "http://p:3128", nullptr, "10.0.0.5", ""},
      {"https://10.0.0.50/x", "http://p:3128", nullptr, "10.0.0.5", "http://p:3128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " no_proxy=" + (c.no_proxy ? c.no_proxy : "-"));
    SetEnv("HTTPS_PROXY", c.https_proxy);
    SetEnv("HTTP_PROXY", c.http_proxy);
    SetEnv("NO_PROXY", c.no_proxy);
    auto u = httpclient::detail::ParseUrl(c.url);
    ASSERT_TRUE(u);
    EXPECT_EQ(httpclient::detail::ProxyFor(*u), c.want);
  }
}

TEST(HttpClientUrl, ParsesWhatTheClientsSend) {
  struct Case {
    const char* url;
    bool ok;
    const char* origin;
    const char* target;
  } cases[] = {
      {"https://api.telegram.org/bot1:A/getMe", true, "https://api.telegram.org:443", "/bot1:A/getMe"},
      {"http://127.0.0.1:8016/api/rss/links?all=1&token=t", true, "http://127.0.0.1:8016", "/api/rss/links?all=1&token=t"},
      {"HTTP://u:p@Host.Example?q=1#frag", true, "http://host.example:80", "/?q=1"},
      {"http://[::1]:9/x", true, "http://[::1]:9", "/x"},
      {"/api/rss/feeds", false, "", ""},
      {"ftp://h/x", false, "", ""},
      {"http://h:99999/x", false, "", ""},
      {"http://h/a b", false, "", ""},
      {"http:///x", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = httpclient::detail::ParseUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!u) continue;
    EXPECT_EQ(httpclient::detail::Origin(*u), c.origin);
    EXPECT_EQ(u->target, c.target);
  }
}

}  // namespace

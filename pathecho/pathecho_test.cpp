// The pathecho program on a free loopback port, driven over HTTP: routes,
// redirects, 404s, escaped bodies, its log, connection handling, and the
// failure to listen.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback TCP connection for what the HTTP client would not send:
// pipelined and split requests, raw request lines, idle connections.
class RawConn {
 public:
  // A failed socket or connect leaves fd_ at -1 rather than throwing. Tests see that through
  // valid(), or through Send, which then returns false.
  explicit RawConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    // With Nagle's algorithm off, each small Send goes out at once instead of waiting for the
    // previous piece to be acknowledged. The case that splits a request across writes depends on
    // this to reach the server in pieces.
    int on = 1;
    if (fd_ >= 0) setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // The object owns fd_, so a copy would close the same descriptor twice.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool valid() const { return fd_ >= 0; }

  // Repeats until the kernel has taken the whole of data, since one send may accept just part of
  // it. MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the test process.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  struct Reply {
    int status = 0;
    std::string head;  // status line and header fields
    std::string body;

    // The value of header name as sent; "" when absent.
    std::string Header(const std::string& name) const {
      // The leading line break ties the name to the start of a field, so asking for "Type" does
      // not match inside "Content-Type". The match is case-sensitive and expects exactly one space
      // after the colon.
      size_t at = head.find("\r\n" + name + ": ");
      if (at == std::string::npos) return "";
      // Skips the line break (2), the name and the colon with its space (2). For "Location" that
      // is 8 + 4 = 12 characters, which puts at on the first character of the value.
      at += name.size() + 4;
      return head.substr(at, head.find("\r\n", at) - at);
    }
  };

  // Reads until n whole responses (framed by Content-Length) have arrived,
  // the server closed, or the deadline passed.
  std::vector<Reply> Read(size_t n, std::chrono::milliseconds timeout = 5s) {
    // One deadline covers all n responses together, not each one. A result shorter than n means a
    // close or a timeout, so callers check the size before they index it.
    std::vector<Reply> out;
    auto deadline = Clock::now() + timeout;
    while (out.size() < n) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Reply r;
        // The 2 keeps the line break of the last header field. Header, the Content-Length pattern
        // and the tests' searches for "\r\nConnection: close\r\n" need it when that field comes
        // last.
        r.head = buf_.substr(0, end + 2);
        // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the three status
        // digits start at offset 9.
        r.status = std::atoi(r.head.substr(9, 3).c_str());
        std::smatch m;
        // Stays 0 without a Content-Length field, and the response then ends at its blank line.
        size_t len = 0;
        if (std::regex_search(r.head, m, std::regex("Content-Length: (\\d+)\r\n"))) len = std::stoul(m[1]);
        // The 4 is the blank line's "\r\n\r\n". With end at 100 and a 19-byte body, the response
        // is whole once 123 bytes are buffered; until then the loop goes on to Fill and parses the
        // head again.
        if (buf_.size() >= end + 4 + len) {
          r.body = buf_.substr(end + 4, len);
          // Drops just this response. Bytes of the next pipelined one stay in buf_ for the next
          // pass or a later Read.
          buf_.erase(0, end + 4 + len);
          out.push_back(std::move(r));
          continue;
        }
      }
      if (!Fill(deadline)) break;
    }
    return out;
  }

  // True when the server closes the connection before the deadline with
  // nothing more to read.
  bool ClosedByServer(std::chrono::milliseconds timeout = 5s) {
    // Bytes left over from an earlier Read make this return false at once, because the loop is
    // then skipped.
    auto deadline = Clock::now() + timeout;
    while (buf_.empty()) {
      // Fill also returns false on a timeout, so the answer comes from eof_, which is set when
      // recv reports the end or an error.
      if (!Fill(deadline)) return eof_;
    }
    return false;
  }

 private:
  // Waits for one chunk of input and appends it to buf_. False means the deadline passed, poll
  // failed or the connection ended; just the last of these sets eof_, and it stays set.
  bool Fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll wait without limit, so an expired deadline has to stop
    // here. The cast truncates, so less than a whole millisecond left counts as expired.
    if (left <= 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[8192];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    // 0 is an orderly close and a negative value an error such as a reset; both count as the end
    // of the connection.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// A port nobody listens on right now: bind port 0, read it back, let it go.
int FreePort() {
  // Returns 0 when bind or getsockname fails. The port is not reserved: another process can take
  // it between this close and the probe's own bind, which is why SetUpTestSuite tries more than
  // once.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // In and out: getsockname reads the size of the buffer here and writes back the size of the
  // address.
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// The random number keeps test runs that overlap from sharing a log. The file itself is not
// created here.
std::string TempPath(const std::string& stem) {
  return (fs::temp_directory_path() / (stem + "-" + std::to_string(std::random_device{}()) + ".log")).string();
}

// Line ends are stripped, and a last line without one still counts as a line. A file that cannot
// be opened gives an empty vector, so tests check for emptiness before taking lines[0].
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

platform::SpawnOptions ProbeOptions(const std::string& addr, const std::string& out_file) {
  platform::SpawnOptions o;
  o.path = PATHECHO_BIN;
  o.args = {"--addr", addr};
  o.out = platform::Stream::File;
  o.out_file = out_file;
  return o;
}

// The pattern includes the trailing space and is used with regex_match, so it has to cover the
// whole 20-character slice: 10 for the date, 1, 8 for the time, 1.
const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
constexpr size_t kStampLen = 20;  // "YYYY/MM/DD HH:MM:SS "

// "[TEST] <stamp>msg" for lg's lines; "" when line is not of that form.
std::string LgMessage(const std::string& line) {
  // 7 is the length of "[TEST] ". The size check guarantees 27 characters, so both substr calls
  // below stay in range. A well-formed line with an empty message also gives "", which callers
  // treat as malformed.
  if (!line.starts_with("[TEST] ") || line.size() < 7 + kStampLen) return "";
  if (!std::regex_match(line.substr(7, kStampLen), kStamp)) return "";
  return line.substr(7 + kStampLen);
}

// Suites carry the program's name so that `ctest -R pathecho` selects them.
class pathecho_Program : public ::testing::Test {
 protected:
  // One probe serves the whole suite; tests tell their requests apart by path.
  static void SetUpTestSuite() {
    log_path_ = TempPath("pathecho-e2e");
    // port_ stays 0 until a probe has accepted a connection, so it serves both as the loop's
    // success flag and as the check after it.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = FreePort();
      auto p = platform::Process::Spawn(ProbeOptions("127.0.0.1:" + std::to_string(port), log_path_));
      ASSERT_TRUE(p) << p.error();
      // The start line comes before listening, so wait for the port itself;
      // an exit means another process took the port meanwhile: try another.
      for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
        // Exit is tested before connecting, because a connect could also succeed against the
        // process that took the port.
        if (p->WaitFor(0ms)) break;
        if (platform::TcpConnect("127.0.0.1", port, 200ms)) {
          port_ = port;
          // Moved to the heap so that the process handle outlives this function; TearDownTestSuite
          // deletes it. p is not used after the move, since port_ is now set and the KillTree
          // below is skipped.
          proc_ = new platform::Process(std::move(*p));
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      // Covers a probe that ran for the full 10 s without accepting a connection, so that it is
      // not left behind when the next attempt starts.
      if (port_ == 0) p->KillTree();
    }
    ASSERT_NE(port_, 0) << "pathecho never listened; its output:\n" << Output();
  }

  static void TearDownTestSuite() {
    // proc_ is null when set-up found no listening probe; the log is removed either way.
    if (proc_) {
      // Asks for an orderly stop first and kills the process tree after 5 s without an exit. The
      // Wait after the kill collects the process before its handle is deleted.
      proc_->Terminate();
      if (!proc_->WaitFor(5s)) {
        proc_->KillTree();
        proc_->Wait();
      }
      delete proc_;
      proc_ = nullptr;
    }
    fs::remove(log_path_);
  }

  static std::string Output() {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // lg's messages so far, in order, once the log has settled: the probe
  // writes a line at most 20 ms after it queued it, so a log that did not
  // grow for 100 ms holds every line of the requests answered before.
  static std::vector<std::string> Messages() {
    // With an error code, file_size reports a missing file through its return value instead of
    // throwing.
    std::error_code ec;
    auto size = fs::file_size(log_path_, ec);
    // still is the last moment the size changed. A quiet log ends the loop after about ten sleeps
    // of 10 ms, while one that keeps growing is read as it stands after 5 s.
    for (auto still = Clock::now(), deadline = still + 5s; Clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
      auto now = fs::file_size(log_path_, ec);
      if (now != size) {
        size = now;
        still = Clock::now();
      } else if (Clock::now() - still >= 100ms) {
        break;
      }
    }
    std::vector<std::string> out;
    for (const auto& line : ReadLines(log_path_)) {
      std::string m = LgMessage(line);
      // A malformed line fails the test but is still added below as "", so counts taken before and
      // after a request stay comparable.
      EXPECT_FALSE(m.empty()) << "line not in lg's form: " << line;
      out.push_back(m);
    }
    return out;
  }

  static std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    c->set_url_encode(false);  // send targets exactly as written
    c->set_connection_timeout(5);
    c->set_read_timeout(5);
    return c;
  }

  // Each call makes a new client, so requests share no connection state. POST, PUT and PATCH carry
  // a body that must not affect the answer. Without an HTTP response the Result is false, so tests
  // assert on it before reading a status.
  static httplib::Result Send(const std::string& method, const std::string& target) {
    httplib::Request req;
    req.method = method;
    req.path = target;
    if (method == "POST" || method == "PUT" || method == "PATCH") req.body = "ignored body";
    return Client()->send(req);
  }

  static inline int port_ = 0;
  static inline platform::Process* proc_ = nullptr;
  static inline std::string log_path_;
};

TEST_F(pathecho_Program, StartLineNamesTheAddress) {
  // No wait for the log is needed, because set-up returned after the port accepted a connection
  // and the start line comes before that.
  auto lines = ReadLines(log_path_);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(LgMessage(lines[0]), "listening on 127.0.0.1:" + std::to_string(port_));
}

TEST_F(pathecho_Program, BothRoutesEchoAndLogForEveryMethod) {
  // The exact path belongs to "posts" and whatever lies below the slash to "posts/". path is what
  // must be echoed and logged: the query is cut off and percent escapes are decoded, so
  // "/api/posts?draft=1&x" becomes "/api/posts".
  struct Case {
    std::string method, target, handler, path;
  } cases[] = {
      {"GET", "/api/posts", "posts", "/api/posts"},
      {"POST", "/api/posts/", "posts/", "/api/posts/"},
      {"GET", "/api/posts/2024/hello?x=1", "posts/", "/api/posts/2024/hello"},
      {"PUT", "/api/posts?draft=1&x", "posts", "/api/posts"},
      {"DELETE", "/api/posts/2024/", "posts/", "/api/posts/2024/"},
      {"PATCH", "/api/posts/a/b/c", "posts/", "/api/posts/a/b/c"},
      {"OPTIONS", "/api/posts/opt", "posts/", "/api/posts/opt"},
      {"PROPFIND", "/api/posts/dav", "posts/", "/api/posts/dav"},
      {"GET", "/api/posts/%E4%B8%AD%E6%96%87%20x", "posts/", "/api/posts/\xE4\xB8\xAD\xE6\x96\x87 x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = Send(c.method, c.target);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->body, "{\"handler\":\"" + c.handler + "\",\"path\":\"" + c.path + "\"}");
    // Logged within moments of the answer.
    auto msgs = Messages();
    std::string want = "GOT " + c.handler + " handler: path=" + c.path + " method=" + c.method;
    // Exactly one match catches a lost line as well as a doubled one. It requires that no earlier
    // request in the shared log had the same path and method.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), want), 1) << want;
  }

  // HEAD must announce the length GET would have sent, here 45 bytes, while sending no body.
  auto head = Send("HEAD", "/api/posts/head");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->get_header_value("Content-Length"),
            std::to_string(std::string(R"({"handler":"posts/","path":"/api/posts/head"})").size()));
}

TEST_F(pathecho_Program, OtherPathsAre404AndLogNothing) {
  size_t before = Messages().size();
  // Near misses of the two routes: a longer name, a shorter one, a suffix and another letter case.
  // Six targets with two methods make 12 requests, and the log must not grow by a line.
  for (std::string target : {"/api/postsx", "/", "/api", "/api/post", "/api/posts.json", "/API/posts"}) {
    for (std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + target);
      auto res = Send(method, target);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, "404 page not found\n");
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(Messages().size(), before);
}

TEST_F(pathecho_Program, UncleanPathsRedirectPermanentlyKeepingTheQuery) {
  // The path is decoded before it is cleaned, so "/api/posts/%2E%2E/posts/" steps up once and
  // gives "/api/posts/". ".." at the root stays at the root, and a trailing slash survives.
  // Location is escaped again: a bare "?" in place of "%3F" would start a query.
  struct Case {
    std::string method, target, location;
  } cases[] = {
      {"GET", "/api//posts", "/api/posts"},
      {"POST", "//api/posts/", "/api/posts/"},
      {"GET", "/api/posts/./2024/hello", "/api/posts/2024/hello"},
      {"GET", "/api/posts/2024/../hello?x=1&y=2", "/api/posts/hello?x=1&y=2"},
      {"GET", "/api/posts/..", "/api"},
      {"GET", "/../api/posts?q", "/api/posts?q"},
      {"GET", "/api/posts/%2E%2E/posts/", "/api/posts/"},
      {"DELETE", "/api//posts/a%20b%3F?k=%20", "/api/posts/a%20b%3F?k=%20"},
  };
  size_t before = Messages().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Raw, as the HTTP client would decode the Location it hands back.
    RawConn conn(port_);
    ASSERT_TRUE(conn.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto replies = conn.Read(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 301);
    EXPECT_EQ(replies[0].Header("Location"), c.location);
  }
  // Only the cleaned request reaches a route.
  EXPECT_EQ(Messages().size(), before);

  // Sends the target from the fourth case's Location, to show that the cleaned form reaches the
  // route and that its query is not echoed.
  auto followed = Send("GET", "/api/posts/hello?x=1&y=2");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, R"({"handler":"posts/","path":"/api/posts/hello"})");
}

TEST_F(pathecho_Program, PathIsEscapedInTheJsonBody) {
  // The same path in three forms: path as decoded, body as JSON, logged as the log writes it. A
  // quote is escaped in JSON but not in the log, U+2028 in the log but not in JSON, and a
  // backslash is doubled in both.
  struct Case {
    std::string target, path, body, logged;
  } cases[] = {
      {"/api/posts/a%22b", "/api/posts/a\"b", R"({"handler":"posts/","path":"/api/posts/a\"b"})", "/api/posts/a\"b"},
      {"/api/posts/a%5Cb", "/api/posts/a\\b", R"({"handler":"posts/","path":"/api/posts/a\\b"})", "/api/posts/a\\\\b"},
      // A backslash and "n" from the path read apart from a decoded line break.
      {"/api/posts/%5Cn%0A%E2%80%A8", "/api/posts/\\n\n\u2028", "{\"handler\":\"posts/\",\"path\":\"/api/posts/\\\\n\\n\u2028\"}",
       "/api/posts/\\\\n\\n\\u2028"},
      {"/api/posts/%22%7D%09", "/api/posts/\"}\t", R"({"handler":"posts/","path":"/api/posts/\"}\t"})",
       "/api/posts/\"}\\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Send("GET", c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
    // With exceptions turned off, bad JSON gives a discarded value, which the next line turns into
    // a plain test failure.
    auto j = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_FALSE(j.is_discarded());
    EXPECT_EQ(j["path"], c.path);
    auto msgs = Messages();
    // Comparing the last message works because Messages waits for the log to settle and this
    // request was the latest one.
    EXPECT_EQ(msgs.back(), "GOT posts/ handler: path=" + c.logged + " method=GET");
  }
  // "zz" is not a pair of hex digits, so the target cannot be decoded and must be refused.
  auto bad = Send("GET", "/api/posts/%zz");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(pathecho_Program, DecodedControlCharactersCannotForgeLogLines) {
  const size_t before = Messages().size();
  // Decoded, the text after the line break has the exact form of one of lg's lines, so the form
  // check in Messages would accept it. The line count and the last message below are what would
  // expose it.
  auto res = Send("GET", "/api/posts/x%0A%5BTEST%5D%202024/01/01%2000:00:00%20GOT%20forged%00z%1B");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The body is unchanged: the path as decoded.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << res->body;
  // The explicit length is needed because a plain C string would end at the embedded NUL. It adds
  // up as 12 for "/api/posts/x", 1 for the line break, 37 for the text through "forged", then NUL,
  // "z" and escape: 53.
  EXPECT_EQ(j["path"], std::string("/api/posts/x\n[TEST] 2024/01/01 00:00:00 GOT forged\0z\x1b", 53));
  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), before + 1);
  EXPECT_EQ(msgs.back(), "GOT posts/ handler: path=/api/posts/x\\n[TEST] 2024/01/01 00:00:00 GOT forged\\x00z\\x1b "
                         "method=GET");
  EXPECT_EQ(Output().find('\0'), std::string::npos);
}

TEST_F(pathecho_Program, ConnectionsKeepAlivePipelineAndCloseOnRequest) {
  auto body = [](const std::string& handler, const std::string& path) {
    return "{\"handler\":\"" + handler + "\",\"path\":\"" + path + "\"}";
  };
  // A body that looks like a request must not be taken for one.
  const std::string request_as_body = "GET /api/posts/x HTTP/1.1\r\nHost: t\r\n\r\n";
  std::string many_requests;
  // Each request is 41 bytes, so the single write carries 24,600 bytes.
  for (int i = 0; i < 600; ++i) many_requests += "GET /api/posts/many HTTP/1.1\r\nHost: t\r\n\r\n";
  // The length of statuses is the number of replies to wait for, and bodies must be just as long
  // because both are indexed together.
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // separate writes
    std::vector<int> statuses;
    std::vector<std::string> bodies;  // "" skips the check
    bool closed;                      // the server closes afterwards
  } cases[] = {
      {"pipelined, one with a body",
       {"GET /api/posts HTTP/1.1\r\nHost: t\r\n\r\n"
        "POST /api/posts/p1 HTTP/1.1\r\nHost: t\r\nContent-Length: " +
        std::to_string(request_as_body.size()) + "\r\n\r\n" + request_as_body +
        "GET /api/posts/p2 HTTP/1.1\r\nHost: t\r\n\r\n"},
       {200, 200, 200},
       {body("posts", "/api/posts"), body("posts/", "/api/posts/p1"), body("posts/", "/api/posts/p2")},
       false},
      {"split across writes",
       {"GET /api/po", "sts/s1 HTTP/1.1\r\nHo", "st: t\r\n", "\r\n", "POST /api/posts/s2 HTTP/1.1\r\nHost: t\r\n",
        "Content-Length: 4\r\n\r\nab", "cd"},
       {200, 200},
       {body("posts/", "/api/posts/s1"), body("posts/", "/api/posts/s2")},
       false},
      {"chunked body, then Connection: close",
       {"POST /api/posts/c1 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
        "GET /api/posts/c2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"},
       {200, 200},
       {body("posts/", "/api/posts/c1"), body("posts/", "/api/posts/c2")},
       true},
      {"HTTP/1.0 closes", {"GET /api/posts/h0 HTTP/1.0\r\n\r\n"}, {200}, {body("posts/", "/api/posts/h0")}, true},
      {"HTTP/1.0 keep-alive",
       {"GET /api/posts/k1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
        "GET /api/posts/k2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
       {200, 200},
       {body("posts/", "/api/posts/k1"), body("posts/", "/api/posts/k2")},
       false},
      // More than one read takes: the rest must be read without new bytes
      // arriving to announce it.
      {"a body larger than a read, then a request",
       {"POST /api/posts/big HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x') +
        "GET /api/posts/after-big HTTP/1.1\r\nHost: t\r\n\r\n"},
       {200, 200},
       {body("posts/", "/api/posts/big"), body("posts/", "/api/posts/after-big")},
       false},
      {"a 40 KiB header, then a request",
       {"GET /api/posts/long-head HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(40 * 1024, 'p') +
        "\r\n\r\nGET /api/posts/after-head HTTP/1.1\r\nHost: t\r\n\r\n"},
       {200, 200},
       {body("posts/", "/api/posts/long-head"), body("posts/", "/api/posts/after-head")},
       false},
      {"600 requests in one write", {many_requests}, std::vector<int>(600, 200),
       std::vector<std::string>(600, body("posts/", "/api/posts/many")), false},
      {"garbage", {"HELLO\r\n\r\n"}, {400}, {""}, true},
      {"no Host", {"GET /api/posts HTTP/1.1\r\n\r\n"}, {400}, {""}, true},
      {"HTTP/2 preface", {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"}, {505}, {""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case keeps unread bytes or a closed socket from affecting the next
    // one.
    RawConn conn(port_);
    ASSERT_TRUE(conn.valid());
    for (const auto& s : c.sends) ASSERT_TRUE(conn.Send(s));
    auto replies = conn.Read(c.statuses.size());
    ASSERT_EQ(replies.size(), c.statuses.size());
    // Replies must come in the order of the requests. In the first case, a body wrongly parsed as
    // a request would make the third reply name "/api/posts/x" instead of "/api/posts/p2".
    for (size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i].status, c.statuses[i]) << replies[i].head;
      if (!c.bodies[i].empty()) {
        EXPECT_EQ(replies[i].body, c.bodies[i]);
      }
    }
    // HTTP/1.0 closes by default, so the server has to state that it keeps the connection open.
    if (c.name == "HTTP/1.0 keep-alive") {
      EXPECT_NE(replies[0].head.find("\r\nConnection: keep-alive\r\n"), std::string::npos);
    }
    // Both halves matter: the last reply must announce the close, and the server must then carry
    // it out.
    if (c.closed) {
      EXPECT_NE(replies.back().head.find("\r\nConnection: close\r\n"), std::string::npos);
      EXPECT_TRUE(conn.ClosedByServer());
    } else {
      // A connection that stays open uses up the whole timeout, so 50 ms replaces the default 5 s.
      EXPECT_FALSE(conn.ClosedByServer(50ms));
    }
  }
}

TEST_F(pathecho_Program, AnswersWhileManyIdleKeepAliveConnectionsStayOpen) {
  // Far more idle clients than a per-connection thread pool has threads.
  constexpr int kIdle = 300;
  // Held by pointer because RawConn can be neither copied nor moved, which a growing vector would
  // need.
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<RawConn>(port_);
    ASSERT_TRUE(c->valid()) << i;
    ASSERT_TRUE(c->Send("GET /api/posts/idle HTTP/1.1\r\nHost: t\r\n\r\n"));
    idle.push_back(std::move(c));
  }
  // Replies are read after all 300 requests are out, so the connections are open at the same time.
  // One reply on each shows that the server has accepted it and leaves it idle.
  for (auto& c : idle) ASSERT_EQ(c->Read(1).size(), 1u);

  auto start = Clock::now();
  auto res = Send("GET", "/api/posts/busy");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Well below the client's 5 s read timeout, so a slow answer fails here even though the request
  // itself succeeds.
  EXPECT_LT(Clock::now() - start, 2s);

  // The idle connections are still served.
  for (auto* c : {idle.front().get(), idle.back().get()}) {
    ASSERT_TRUE(c->Send("GET /api/posts/again HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c->Read(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].body, R"({"handler":"posts/","path":"/api/posts/again"})");
  }
}

TEST_F(pathecho_Program, PortTakenLogsStartLineThenErrorAndExits1) {
  std::string out = TempPath("pathecho-taken");
  // The suite's own probe is listening on port_, so the second one must fail to bind.
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  auto p = platform::Process::Spawn(ProbeOptions(addr, out));
  ASSERT_TRUE(p) << p.error();
  auto st = p->WaitFor(10s);
  // The kill comes before the assertion, since a failing ASSERT returns from the test and would
  // leave the probe running.
  if (!st) p->KillTree();
  ASSERT_TRUE(st) << "second probe on a taken port kept running";
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);

  auto lines = ReadLines(out);
  // The lines are already in memory, so the file is removed before the checks that could return
  // early.
  fs::remove(out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(LgMessage(lines[0]), "listening on " + addr);
  // The default logger: no prefix, the stamp, then the error.
  ASSERT_GE(lines[1].size(), kStampLen);
  EXPECT_TRUE(std::regex_match(lines[1].substr(0, kStampLen), kStamp)) << lines[1];
  EXPECT_EQ(lines[1].substr(kStampLen), "listen " + addr + ": bind: Address already in use");
}

// A probe of its own, ended as a service manager or Ctrl+C ends it.
TEST(pathecho_Stop, TerminationWritesEveryAnsweredLineThenExits0) {
  const std::string out = TempPath("pathecho-stop");
  const int port = FreePort();
  auto p = platform::Process::Spawn(ProbeOptions("127.0.0.1:" + std::to_string(port), out));
  ASSERT_TRUE(p) << p.error();
  bool up = false;
  for (auto deadline = Clock::now() + 10s; !up && Clock::now() < deadline;) {
    up = platform::TcpConnect("127.0.0.1", port, 200ms);
    if (!up) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(up) << "pathecho never listened";

  constexpr int kClients = 4, kEach = 50;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is captured by value because the loop changes it while the threads run. The other captures
    // are references, which stay valid since the threads are joined in this test.
    clients.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", port);
      cli.set_keep_alive(true);
      cli.set_read_timeout(5);
      for (int i = 0; i < kEach; ++i) {
        // Counts just the requests answered with 200; a transport error leaves r false and is not
        // counted.
        if (auto r = cli.Get("/api/posts/stop/" + std::to_string(c) + "-" + std::to_string(i)); r && r->status == 200) {
          answered.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // All 200 answers must be in before the stop, as the number of log lines is compared with the
  // same 4 * 50 at the end.
  ASSERT_EQ(answered.load(), kClients * kEach);

  // Sent right after the last answers, when lines may still be queued in the probe, so it has to
  // write them out before it exits.
  ASSERT_TRUE(p->Terminate());
  auto st = p->WaitFor(5s);
  if (!st) p->KillTree();
  ASSERT_TRUE(st) << "pathecho kept running after SIGTERM";
  // When exited is false, code holds the number of the signal that ended the process.
  EXPECT_TRUE(st->exited) << "ended by signal " << st->code;
  EXPECT_EQ(st->code, 0);

  // One whole line per answered request, none lost, none torn.
  int hits = 0;
  for (const auto& line : ReadLines(out)) {
    std::string m = LgMessage(line);
    ASSERT_FALSE(m.empty()) << "line not in lg's form: " << line;
    // Skips the start line, which has lg's form but belongs to no request. A line torn in two
    // would fail the form check above or the ending check below.
    if (m.starts_with("GOT posts/ handler: path=/api/posts/stop/")) {
      EXPECT_TRUE(m.ends_with(" method=GET")) << m;
      ++hits;
    }
  }
  fs::remove(out);
  EXPECT_EQ(hits, kClients * kEach);
}

}  // namespace

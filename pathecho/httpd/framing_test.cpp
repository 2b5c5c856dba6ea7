/*
 * Feeds request heads, chunked bodies and responses to the framing code as plain strings, with no
 * socket involved. ParseHead is checked for the request it reads, the bytes it consumes and the
 * status of each refusal, and separately for its size limit. ChunkedSkipper gets the same body
 * once byte by byte and once whole, since its result must not depend on how reads are split.
 * AppendResponse is compared with the exact bytes wanted.
 */
#include "pathecho/httpd/httpd.hpp"

#include <gtest/gtest.h>

namespace pathecho::httpd {
namespace {

using Kind = ParsedHead::Kind;

TEST(pathecho_ParseHead, ReadsRequestLineAndBodyFramingOrRejects) {
  // The defaults describe a plain HTTP/1.1 request without a body, so a row states only where it
  // departs from that. Rows are filled by position: a field added anywhere but at the end shifts
  // the values of the longer rows.
  struct Case {
    std::string name, in;
    Kind kind;
    int status = 0;  // with Kind::Error
    std::string method = "", target = "";
    int minor = 1;
    bool keep_alive = true, expect = false;
    BodyFraming body = BodyFraming::None;
    uint64_t length = 0;
  } cases[] = {
      {"plain 1.1", "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", Kind::Done, 0, "GET", "/a?x=1"},
      {"1.0 closes", "GET /a HTTP/1.0\r\n\r\n", Kind::Done, 0, "GET", "/a", 0, false},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", Kind::Done, 0, "GET", "/a", 0, true},
      {"1.1 close", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: foo, close\r\n\r\n", Kind::Done, 0, "GET", "/a", 1,
       false},
      {"length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", Kind::Done, 0, "POST", "/a", 1, true,
       false, BodyFraming::Length, 5},
      {"zero length", "POST /a HTTP/1.1\r\nHost: h\r\ncontent-length: 0\r\n\r\n", Kind::Done, 0, "POST", "/a"},
      {"same length twice", "PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n", Kind::Done,
       0, "PUT", "/a", 1, true, false, BodyFraming::Length, 2},
      {"chunked", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", Kind::Done, 0, "POST",
       "/a", 1, true, false, BodyFraming::Chunked},
      {"expect", "PUT /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\n", Kind::Done, 0,
       "PUT", "/a", 1, true, true, BodyFraming::Length, 1},
      {"bare LF, leading empty line", "\r\nPROPFIND /a HTTP/1.1\nHost: h\n\n", Kind::Done, 0, "PROPFIND", "/a"},
      {"absolute form", "GET http://h/a HTTP/1.1\r\nHost: h\r\n\r\n", Kind::Done, 0, "GET", "http://h/a"},
      {"head not ended", "GET /a HTTP/1.1\r\nHost: h\r\n", Kind::Incomplete},
      {"request line only", "GET /a HTTP/1.1", Kind::Incomplete},
      {"no version", "GET /a\r\n\r\n", Kind::Error, 400},
      {"two spaces", "GET  /a HTTP/1.1\r\nHost: h\r\n\r\n", Kind::Error, 400},
      {"bad method", "G(T /a HTTP/1.1\r\nHost: h\r\n\r\n", Kind::Error, 400},
      {"control char in target", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n", Kind::Error, 400},
      {"lower-case version", "GET /a http/1.1\r\nHost: h\r\n\r\n", Kind::Error, 400},
      {"HTTP/2", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n", Kind::Error, 505},
      {"no Host in 1.1", "GET /a HTTP/1.1\r\n\r\n", Kind::Error, 400},
      {"two Hosts", "GET /a HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n", Kind::Error, 400},
      {"length not a number", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5x\r\n\r\n", Kind::Error, 400},
      {"negative length", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", Kind::Error, 400},
      {"lengths differ", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", Kind::Error,
       400},
      {"chunked and length", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
       Kind::Error, 400},
      {"chunked not last", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", Kind::Error, 400},
      {"folded header", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n", Kind::Error, 400},
      {"space before colon", "GET /a HTTP/1.1\r\nHost : h\r\n\r\n", Kind::Error, 400},
      {"no colon", "GET /a HTTP/1.1\r\nHost h\r\n\r\n", Kind::Error, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit is far above every row, so no 431 gets in the way. p views c.in, which lives as
    // long as cases.
    ParsedHead p = ParseHead(c.in, 4096);
    // An assertion, because the checks below read fields that have meaning only for the right
    // kind.
    ASSERT_EQ(p.kind, c.kind);
    if (c.kind == Kind::Error) {
      // A refused head is judged by its status alone; its request is not filled in for use.
      EXPECT_EQ(p.status, c.status);
      continue;
    }
    // An incomplete head has no request to compare yet.
    if (c.kind == Kind::Incomplete) continue;
    EXPECT_EQ(p.request.method, c.method);
    EXPECT_EQ(p.request.target, c.target);
    EXPECT_EQ(p.request.minor_version, c.minor);
    EXPECT_EQ(p.request.keep_alive, c.keep_alive);
    EXPECT_EQ(p.request.expect_continue, c.expect);
    EXPECT_EQ(p.request.body, c.body);
    EXPECT_EQ(p.request.content_length, c.length);
    // The head ends at the empty line; a body or the next request stays.
    EXPECT_EQ(c.in.substr(p.consumed), c.name == "length" ? "hello" : "");
  }
}

TEST(pathecho_ParseHead, OversizedHeadIs431WhetherEndedOrNot) {
  // The head is 17 + 9 + 5009 = 5035 bytes, and 5037 with its empty line: over 4096, under 8192.
  // Without the empty line the check for unfinished heads fires, with it the one for complete
  // heads.
  std::string head = "GET /a HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'x') + "\r\n";
  EXPECT_EQ(ParseHead(head, 4096).status, 431);
  EXPECT_EQ(ParseHead(head + "\r\n", 4096).status, 431);
  EXPECT_EQ(ParseHead(head + "\r\n", 8192).kind, Kind::Done);
}

TEST(pathecho_ChunkedSkipper, ConsumesBodyByteByByteAndStopsAtItsEnd) {
  // Covers a plain chunk, a chunk of 10 bytes with a hex size and an extension, the last chunk and
  // one trailer field.
  const std::string body = "5\r\nhello\r\nA;ext=1\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string wire = body + "GET /next";
  ChunkedSkipper s;
  std::string buf;
  size_t consumed = 0;
  // As on a socket that delivers one byte at a time: offer what is buffered,
  // keep what was not consumed.
  for (char ch : wire) {
    buf += ch;
    // From here on bytes only pile up in buf, which is how the start of the next request must be
    // left over.
    if (s.done()) continue;
    auto n = s.Feed(buf);
    // Dereferencing n when it holds an error would be undefined, so the test stops here.
    ASSERT_TRUE(n) << n.error();
    // A size line counts only once it is whole: "5" and "5\r" return 0, "5\r\n" returns 3. Data
    // bytes are then taken one at a time.
    consumed += *n;
    buf.erase(0, *n);
  }
  EXPECT_TRUE(s.done());
  EXPECT_EQ(consumed, body.size());
  EXPECT_EQ(buf, "GET /next");

  // One call must stop at the same byte as the many small ones did.
  ChunkedSkipper whole;
  auto n = whole.Feed(wire);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, body.size());
  EXPECT_TRUE(whole.done());

  // In order: no hex digit, data without a line end after it, text after the size that is no
  // extension, more digits than 64 bits can hold, and an unfinished size line over the 4096-byte
  // limit.
  for (const std::string& bad :
       std::vector<std::string>{"zz\r\n", "5\r\nhelloXY", "5 x\r\n", "11111111111111111\r\n", std::string(5000, '1')}) {
    // Cut short, as the last input is 5000 characters long.
    SCOPED_TRACE(bad.substr(0, 20));
    // A fresh object for each input, since state carries over from one Feed to the next.
    ChunkedSkipper b;
    EXPECT_FALSE(b.Feed(bad));
  }
}

TEST(pathecho_AppendResponse, AddsDateLengthAndConnectionOnlyWhereNeeded) {
  Response r;
  r.status = 404;
  r.content_type = "text/plain";
  r.headers = {{"X-Extra", "1"}};
  // Five bytes, so each wanted text says Content-Length: 5, also the one without a body.
  r.body = "nope\n";
  struct Case {
    bool head_only, keep_alive;
    // The request's minor version. It decides only whether keep-alive is spelled out; the status
    // line says HTTP/1.1 even for a 1.0 request.
    int minor;
    std::string want;
  } cases[] = {
      {false, true, 1,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Extra: 1\r\nDate: D\r\nContent-Length: 5\r\n\r\nnope\n"},
      {false, false, 1,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Extra: 1\r\nDate: D\r\nContent-Length: 5\r\nConnection: "
       "close\r\n\r\nnope\n"},
      {false, true, 0,
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Extra: 1\r\nDate: D\r\nContent-Length: 5\r\nConnection: "
       "keep-alive\r\n\r\nnope\n"},
      {true, true, 1, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-Extra: 1\r\nDate: D\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Text already in the buffer must survive, because responses are appended to it.
    std::string out = "before|";
    // The date is passed in, so the output does not depend on the clock.
    AppendResponse(out, r, c.head_only, c.keep_alive, c.minor, "D");
    EXPECT_EQ(out, "before|" + c.want);
  }
}

}  // namespace
}  // namespace pathecho::httpd

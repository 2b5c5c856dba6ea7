/*
 * Checks the router, path cleaning, percent-decoding and JSON output against tables of inputs and
 * wanted results. Mux is driven as a whole: each target goes through Serve, and the registered
 * lambdas record what they were given, so a case checks both the reply and whether a route ran.
 * The helpers are then tested alone, the JSON escaper against nlohmann::json as the reference.
 * Table cases run under a trace that names their input.
 */
#include "pathecho/echo/echo.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pathecho::echo {
namespace {

using namespace std::string_literals;

// Views into the caller's strings, as the server's requests view its buffer.
httpd::Request Req(const std::string& method, const std::string& target) {
  // r holds views, so both strings must outlive it. The loop below passes members of cases, which
  // do; keeping the result of Req("GET", "/") would leave views of temporaries already gone.
  httpd::Request r;
  r.method = method;
  r.target = target;
  return r;
}

// Suites carry the program's name so that `ctest -R pathecho` selects them.
TEST(pathecho_Mux, RoutesCleanPathsRedirectsUncleanOnesAndRejectsBadTargets) {
  Mux mux;
  std::vector<std::string> hits;
  mux.Handle("/api/posts/", [&hits](const Request& r) {
    // Copies the text, since the views in r end with the route. The first word tells which of the
    // two patterns won.
    hits.push_back("sub " + std::string(r.method) + " " + std::string(r.path) + " ?" + std::string(r.query));
    return EchoReply("posts/", r.path);
  });
  mux.Handle("/api/posts", [&hits](const Request& r) {
    hits.push_back("exact " + std::string(r.method) + " " + std::string(r.path) + " ?" + std::string(r.query));
    return EchoReply("posts", r.path);
  });

  // The "?" in hit is written even for an empty query, so "/api/posts?" and "/api/posts" look the
  // same to the route. Decoding comes before matching and cleaning: "%2F" acts as a slash and
  // "%2e%2e" as "..". A redirect escapes the path again, so "%3F" does not turn into the start of
  // a query.
  struct Case {
    std::string method, target;
    int status;
    std::string hit;       // what the route saw; "" when no route ran
    std::string location;  // with 301
  } cases[] = {
      {"GET", "/api/posts", 200, "exact GET /api/posts ?", ""},
      {"POST", "/api/posts/", 200, "sub POST /api/posts/ ?", ""},
      {"GET", "/api/posts/2024/hello?x=1", 200, "sub GET /api/posts/2024/hello ?x=1", ""},
      {"PROPFIND", "/api/posts?", 200, "exact PROPFIND /api/posts ?", ""},
      {"GET", "/api/posts/%E4%B8%AD%20x", 200, "sub GET /api/posts/\xE4\xB8\xAD x ?", ""},
      {"GET", "/api/posts%2F", 200, "sub GET /api/posts/ ?", ""},
      {"GET", "http://example.com:8701/api/posts?a=b", 200, "exact GET /api/posts ?a=b", ""},
      {"GET", "/api/postsx", 404, "", ""},
      {"GET", "/api", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"OPTIONS", "*", 404, "", ""},
      {"GET", "http://example.com", 404, "", ""},
      {"GET", "/api//posts", 301, "", "/api/posts"},
      {"DELETE", "//api/posts/", 301, "", "/api/posts/"},
      {"GET", "/api/posts/./2024", 301, "", "/api/posts/2024"},
      {"GET", "/api/x/../posts/", 301, "", "/api/posts/"},
      {"GET", "/api/posts/2024/..?x=1&y", 301, "", "/api/posts?x=1&y"},
      {"GET", "/api/posts/%2e%2e/x", 301, "", "/api/x"},
      {"GET", "/api/posts/a%2F%2Fb", 301, "", "/api/posts/a/b"},
      {"GET", "/api//posts/a%20b%3Fc%25?q=%20", 301, "", "/api/posts/a%20b%3Fc%25?q=%20"},
      {"GET", "/api/posts/%zz", 400, "", ""},
      {"GET", "/api/posts/%4", 400, "", ""},
      {"GET", "api/posts", 400, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    hits.clear();
    httpd::Response r = mux.Serve(Req(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    // Redirects, 404 and 400 must be answered without any route running.
    if (c.hit.empty()) {
      EXPECT_TRUE(hits.empty());
    } else {
      // Comparing the whole list also catches a route that ran twice, or both routes running.
      EXPECT_EQ(hits, std::vector<std::string>{c.hit});
    }
    if (c.status == 301) {
      // An assertion, because the next lines index headers[0].
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].first, "Location");
      EXPECT_EQ(r.headers[0].second, c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
    }
  }
}

TEST(pathecho_CleanUrlPath, KeepsTrailingSlashAndNeverClimbsAboveRoot) {
  // The trailing slash depends on how the input ends: "/a/b/../" gives "/a/", but "/a/b/." gives
  // "/a/b". Three dots are an ordinary segment name.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"/a/..", "/"},
      {"a/b", "/a/b"},
      {"/a/b/../", "/a/"},
      {"/a//b//", "/a/b/"},
      {"/a/b/.", "/a/b"},
      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanUrlPath(c.in), c.out);
  }
}

TEST(pathecho_PercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
  // "%%41" is refused because "%4" after the first "%" is not two hex digits. "%00" gives a real
  // zero byte, which needs the counted string constructor.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"%41%62", "Ab"},    {"a+b", "a+b"},        {"%2f%2F", "//"},      {"%00", std::string(1, '\0')},
      {"%", std::nullopt}, {"x%4", std::nullopt}, {"%g0", std::nullopt}, {"%%41", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.out);
  }
}

TEST(pathecho_JsonString, WritesWhatTheJsonLibraryWrites) {
  // The sixth string holds the lowest and highest code points of the two-, three- and four-byte
  // forms. "a\xFF" "b" is split because b is a hex digit and would be read as part of the escape.
  for (std::string s : {""s, "plain /a/b"s, "q\"b\\s/"s, "\b\f\n\r\t\x01\x1f\x7f"s, "中文 😀"s,
                        "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"s,
                        // ill-formed: a lone byte, overlong forms, surrogates, past U+10FFFF, cut sequences
                        "a\xFF" "b"s, "\xC0\x80"s, "\xE0\x80\x80"s, "\xED\xA0\x80"s, "\xF4\x90\x80\x80"s,
                        "\xE4\xB8"s, "x\xF0\x9F\x98"s, "\x80\x80"s}) {
    SCOPED_TRACE(testing::PrintToString(s));
    // The arguments ask for compact output, non-ASCII text left as UTF-8, and U+FFFD for bad
    // bytes, where the default handler would throw.
    EXPECT_EQ(JsonString(s), nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
}

TEST(pathecho_EchoReply, PathIsAValidJsonStringWithNothingAroundIt) {
  httpd::Response r = EchoReply("posts/", "/api/posts/a\"b\\c");
  EXPECT_EQ(r.body, R"({"handler":"posts/","path":"/api/posts/a\"b\\c"})");
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_TRUE(r.headers.empty());

  struct Case {
    std::string path, parsed;
  } cases[] = {
      {"/a\nb\tc\x01", "/a\nb\tc\x01"},
      {"/\xE4\xB8\xAD", "/\xE4\xB8\xAD"},
      {"/bad\xFF", "/bad\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string body = EchoReply("posts", c.path).body;
    // The newline in the first path must come out as an escape, and the body must not end in one.
    EXPECT_EQ(body.find('\n'), std::string::npos);
    // With false as the last argument a parse error gives a discarded value instead of an
    // exception, so the failure can print the body.
    auto j = nlohmann::json::parse(body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << body;
    EXPECT_TRUE(body.starts_with(R"({"handler":"posts","path":")")) << body;
    EXPECT_TRUE(body.ends_with("\"}")) << body;
    EXPECT_EQ(j["path"], c.parsed);
  }
}

}  // namespace
}  // namespace pathecho::echo

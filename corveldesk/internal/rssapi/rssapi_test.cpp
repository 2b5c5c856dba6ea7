// The API client against a loopback server that records every request it
// receives and answers with canned replies.
#include "corveldesk/internal/rssapi/rssapi.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "corveldesk/internal/config/config.hpp"
#include "tests/support/tgemu.hpp"

namespace {

namespace api = corveldesk::rssapi;
namespace config = corveldesk::config;
using json = nlohmann::json;

// One request as the server saw it. The flag has_content_type is kept apart from the value because
// httplib hands back an empty string for a header that was not sent, so content_type alone could
// not tell a missing header from an empty one.
struct Received {
  std::string method, target, body, content_type;
  bool has_content_type = false;
};

// The handler runs on httplib's threads while the test thread calls Answer and Take, so the state
// they share is reached under mu_. A request is recorded before its reply goes out: once a client
// call has returned with a reply, its request is already in got_.
class RecordingServer {
 public:
  RecordingServer() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // The target is the path and query as they came over the wire, still escaped, which lets
      // tests compare the exact %XX spelling.
      got_.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type"),
                      req.has_header("Content-Type")});
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.Get(".*", handle);
    server_.Delete(".*", handle);
    server_.Post(".*", handle);
    server_.Put(".*", handle);
    // One request per connection, so stopping never waits for an idle
    // keep-alive connection of the shared client.
    server_.set_keep_alive_max_count(1);
    // Binding happens before the thread starts, so port_ is settled by the time base() can be
    // called.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the loop never end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline bounds the wait, so a loop that does not start cannot hang the constructor.
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Stopping makes listen_after_bind return, which lets the join finish. The join must come before
  // the members go: the thread uses server_ and the handler's state, and destroying a std::thread
  // that is still joinable ends the process.
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Sets the reply for all later requests until the next call. Status and body change under one
  // lock, so no reply mixes an old status with a new body.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // The requests received since the last call.
  std::vector<Received> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(got_, {});
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;  // guards got_, status_, body_
  std::vector<Received> got_;
  // The initial reply counts as a success for the client, so tests that look only at requests need
  // not call Answer.
  int status_ = 200;
  std::string body_ = R"({"ok":true})";
};

// Drops the value of a result and keeps its error, so that the list calls fit the same table
// column as the calls that return nothing.
template <class T>
std::expected<void, std::string> Void(const std::expected<T, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// The client reads its base address and token from process-wide config variables, so the fixture
// points them at a fresh server for each test and clears them afterwards. Tests begin without a
// token and set one where they need it.
class RssApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(server_.base().size(), std::string("http://127.0.0.1:").size());
    config::RSS_API_BASE = server_.base();
    config::RSS_API_TOKEN = "";
  }
  void TearDown() override {
    config::RSS_API_BASE.clear();
    config::RSS_API_TOKEN.clear();
  }
  // The one request that op made.
  Received One(const std::function<void()>& op) {
    // Requests left over from earlier calls are thrown away first, so the count below covers op
    // alone.
    server_.Take();
    op();
    auto got = server_.Take();
    EXPECT_EQ(got.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty list must not be indexed. The blank record
    // then fails the caller's comparisons instead.
    return got.empty() ? Received{} : got[0];
  }

  RecordingServer server_;
};

// Bodies are compared as text, so member order matters. AddFeed and AddLink keep the order in
// which they insert members, while UpdateLink sorts by key: "Z" precedes "name" because upper-case
// letters have lower byte values. The "forged" oldUrl in data is skipped in favour of the
// argument. In the escaping case, 中 is three bytes in UTF-8 and so becomes %E4%B8%AD.
TEST_F(RssApi, RequestsCarryExactMethodsTargetsAndBodies) {
  struct Case {
    std::string name;
    std::function<std::expected<void, std::string>()> op;
    std::string method, target, body;  // body "" with no content type
  } cases[] = {
      {"add feed", [] { return api::AddFeed("https://a.example/feed.xml", "Tom & <Jerry>"); }, "POST",
       "/api/rss/feeds", R"({"feedTitle":"Tom \u0026 \u003cJerry\u003e","url":"https://a.example/feed.xml"})"},
      {"add feed without title", [] { return api::AddFeed("https://a.example/f", ""); }, "POST", "/api/rss/feeds",
       R"({"feedTitle":"","url":"https://a.example/f"})"},
      {"add link with name and url only", [] { return api::AddLink({.Name = "小明", .URL = "https://m.example/"}); },
       "POST", "/api/rss/links", R"({"name":"小明","url":"https://m.example/"})"},
      {"add link with every field",
       [] {
         // The designated initialisers must follow the order in which Link declares its fields.
         // With every optional field set, ToJson leaves none out.
         return api::AddLink({.Name = "N", .URL = "u", .Description = "d \"q\"", .Image = "i", .Hidden = true,
                              .RSS = "r", .AddedAt = "2024-01-02"});
       },
       "POST", "/api/rss/links",
       R"({"name":"N","url":"u","description":"d \"q\"","image":"i","hidden":true,"rss":"r","addedAt":"2024-01-02"})"},
      {"update link hidden", [] { return api::UpdateLink("https://o.example", json{{"hidden", true}}); }, "PUT",
       "/api/rss/links", R"({"hidden":true,"oldUrl":"https://o.example"})"},
      {"update link keeps its own oldUrl",
       [] { return api::UpdateLink("old", json{{"url", "new"}, {"oldUrl", "forged"}, {"name", "n"}, {"Z", 1}}); },
       "PUT", "/api/rss/links", R"({"Z":1,"name":"n","oldUrl":"old","url":"new"})"},
      {"delete link escapes the address", [] { return api::DeleteLink("https://x.example/a b&c?d=中~_.-"); },
       "DELETE", "/api/rss/links?url=https%3A%2F%2Fx.example%2Fa+b%26c%3Fd%3D%E4%B8%AD~_.-", ""},
      {"delete feed", [] { return api::DeleteFeed("http://f.example/rss?x=1"); }, "DELETE",
       "/api/rss/feeds?url=http%3A%2F%2Ff.example%2Frss%3Fx%3D1", ""},
      {"get links all", [] { return Void(api::GetLinks(true)); }, "GET", "/api/rss/links?all=1", ""},
      {"get shown links", [] { return Void(api::GetLinks(false)); }, "GET", "/api/rss/links", ""},
      {"get feeds", [] { return Void(api::GetFeeds()); }, "GET", "/api/rss/feeds", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::expected<void, std::string> result;
    Received r = One([&] { result = c.op(); });
    EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    // GET and DELETE send no JSON, and for them the header itself must be absent, not merely
    // blank.
    if (c.body.empty()) {
      EXPECT_FALSE(r.has_content_type) << r.content_type;
    } else {
      EXPECT_EQ(r.content_type, "application/json");
    }
  }
}

// In the "new" case the query is decoded, sorted and escaped again: %7e becomes ~, which needs no
// escape and stays plain, c without a value comes back as "c=", and token=old gives way to
// token=new. The first token shows the escaping of a value: & turns into %26, the blank into + and
// = into %3D.
TEST_F(RssApi, TokenJoinsAQueryFormedAnewInNameOrder) {
  struct Case {
    std::string token;
    std::function<void()> op;
    std::string target;
  } cases[] = {
      {"s3cr&t =", [] { (void)api::GetLinks(true); }, "/api/rss/links?all=1&token=s3cr%26t+%3D"},
      {"tok", [] { (void)api::GetFeeds(); }, "/api/rss/feeds?token=tok"},
      {"tok", [] { (void)api::DeleteFeed("a b"); }, "/api/rss/feeds?token=tok&url=a+b"},
      {"tok", [] { (void)api::AddLink({.Name = "n", .URL = "u"}); }, "/api/rss/links?token=tok"},
      // A token already in the query is replaced; names sort, values of one name keep their order.
      {"new", [] { (void)api::rssFetch("/x?token=old&b=2&a=%7e&a=0&c", "GET"); }, "/x?a=~&a=0&b=2&c=&token=new"},
      // Without a token the query goes out exactly as given.
      {"", [] { (void)api::rssFetch("/x?b=2&a=%7e&token=kept", "GET"); }, "/x?b=2&a=%7e&token=kept"},
      {"", [] { (void)api::GetLinks(true); }, "/api/rss/links?all=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The client reads the token anew on each request, so the assignment takes effect with the
    // next call.
    config::RSS_API_TOKEN = c.token;
    EXPECT_EQ(One(c.op).target, c.target);
  }
  // For a POST the token travels in the query only; the body stays the same as without one.
  config::RSS_API_TOKEN = "tok";
  EXPECT_EQ(One([] { (void)api::AddLink({.Name = "n", .URL = "u"}); }).body, R"({"name":"n","url":"u"})");
}

// Whitespace around the object is accepted and null counts as an empty object, but an empty reply
// is not JSON, so even a 204 fails. The backend's reason is appended only when "error" is a
// string: the 409 case holds an object there and yields the bare status. The <x> stays as it is,
// since error texts are not JSON-encoded.
TEST_F(RssApi, OnlyA2xxJsonObjectSucceeds) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // "" = success
  } cases[] = {
      {200, R"({"ok":true})", ""},
      {201, "{}", ""},
      {200, "null", ""},
      {200, " {\"a\":1}\n", ""},
      {200, "", "RSS API error: 200"},
      {200, "<html><body>proxy</body></html>", "RSS API error: 200"},
      {200, "[1,2]", "RSS API error: 200"},
      {200, "\"text\"", "RSS API error: 200"},
      {200, R"({"ok":tru)", "RSS API error: 200"},
      {500, R"({"ok":true})", "RSS API error: 500"},
      {401, R"({"error":"unauthorized"})", "RSS API error: 401: unauthorized"},
      {404, R"({"error":"link not found: <x>"})", "RSS API error: 404: link not found: <x>"},
      {409, R"({"error":{"code":1}})", "RSS API error: 409"},
      {502, "<html>Bad Gateway</html>", "RSS API error: 502"},
      {204, "", "RSS API error: 204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    server_.Answer(c.status, c.body);
    auto done = api::DeleteLink("u");
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
    }
    // The same reply must be judged alike by a call that drops the value and one that decodes it.
    // A successful reply without "links" still gives a list, an empty one.
    auto links = api::GetLinks(true);
    EXPECT_EQ(links.has_value(), c.error.empty());
  }
}

// In the first case NAME and Url match regardless of case, while "yes", 5 and null have the wrong
// type and leave their fields at the defaults. When both "URL" and "url" are present, the exact
// key wins. The 7 is no object but keeps its place as an empty record, so that list has two
// entries. A "links" value that is not an array gives an empty list.
TEST_F(RssApi, ListsDecodeLeniently) {
  struct Case {
    std::string body;
    std::vector<api::Link> want;
  } cases[] = {
      {R"({"links":[{"NAME":"A","Url":"u1","hidden":"yes","description":5,"rss":"r","extra":[1]},
                    {"name":"B","url":"u2","hidden":true,"addedAt":"2024","image":null}]})",
       {{.Name = "A", .URL = "u1", .RSS = "r"}, {.Name = "B", .URL = "u2", .Hidden = true, .AddedAt = "2024"}}},
      {R"({"links":[{"URL":"upper","url":"exact"}]})", {{.URL = "exact"}}},
      {R"({"links":[7,{"url":"x"}]})", {{}, {.URL = "x"}}},
      {"{}", {}},
      {R"({"links":null})", {}},
      {R"({"links":{"url":"x"}})", {}},
      {R"({"links":"x"})", {}},
      {"null", {}},
  };
  // Link has no equality operator, so the fields are compared one by one; a field added to Link
  // must be added here too, or differences in it go unnoticed.
  auto same = [](const api::Link& a, const api::Link& b) {
    return a.Name == b.Name && a.URL == b.URL && a.Description == b.Description && a.Image == b.Image &&
           a.Hidden == b.Hidden && a.RSS == b.RSS && a.AddedAt == b.AddedAt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server_.Answer(200, c.body);
    auto got = api::GetLinks(true);
    ASSERT_TRUE(got) << got.error();
    // The sizes must agree before the loop below indexes both lists.
    ASSERT_EQ(got->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_TRUE(same((*got)[i], c.want[i])) << i;
  }

  server_.Answer(200, R"({"feeds":[{"url":"u","feedTitle":"T","siteUrl":"s","error":"e"},{"FEEDTITLE":"t2"}]})");
  auto feeds = api::GetFeeds();
  ASSERT_TRUE(feeds) << feeds.error();
  ASSERT_EQ(feeds->size(), 2u);
  EXPECT_EQ((*feeds)[0].URL, "u");
  EXPECT_EQ((*feeds)[0].FeedTitle, "T");
  EXPECT_EQ((*feeds)[0].SiteURL, "s");
  EXPECT_EQ((*feeds)[0].Error, "e");
  EXPECT_EQ((*feeds)[1].FeedTitle, "t2");
  EXPECT_EQ((*feeds)[1].URL, "");
  // The two bodies take different paths to the empty list: GetFeeds itself handles the missing
  // member, while null reaches the list decoder, which returns nothing for a non-array.
  for (const char* body : {"{}", R"({"feeds":null})"}) {
    server_.Answer(200, body);
    auto none = api::GetFeeds();
    ASSERT_TRUE(none) << body;
    EXPECT_TRUE(none->empty()) << body;
  }
}

TEST_F(RssApi, TransportFaultsNameTheOriginButNeverTheToken) {
  const int port = testsupport::FreePort();
  ASSERT_NE(port, 0);
  config::RSS_API_BASE = "http://127.0.0.1:" + std::to_string(port);
  config::RSS_API_TOKEN = "top:secret";
  auto got = api::GetLinks(true);
  ASSERT_FALSE(got);
  // Only the start of the message is compared, which leaves the wording of the cause open.
  const std::string prefix = "GET http://127.0.0.1:" + std::to_string(port) + ": ";
  EXPECT_TRUE(got.error().starts_with(prefix)) << got.error();
  // Searching for "secret" covers the escaped spelling as well, because escaping top:secret
  // changes only the colon.
  EXPECT_EQ(got.error().find("secret"), std::string::npos);

  // With an empty base the address is just a path with a query, which has no origin to name. The
  // message then shows a placeholder, not the address, whose query carries the token.
  config::RSS_API_BASE = "";
  auto unparsed = api::GetFeeds();
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error(), "GET <address>: not an absolute http(s) URL");
  config::RSS_API_BASE = server_.base();
  // A method with a blank in it is refused before anything is sent. The base points at the
  // recording server again, so the empty Take below would reveal a request that went out.
  auto bad = api::rssFetch("/x", "GE T");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "<method> " + server_.base() + ": invalid method");
  EXPECT_TRUE(server_.Take().empty());
}

// These functions need neither server nor config, hence no fixture. Members keep the order b, a, c
// in which they were inserted.
TEST(RssApiJson, EscapesMarkupCharactersAndStaysCompact) {
  nlohmann::ordered_json v = {{"b", "<a href=\"x\">&</a>"}, {"a", {1, nullptr, true}}, {"c", "中\n"}};
  EXPECT_EQ(api::Encode(v), R"({"b":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":[1,null,true],"c":"中\n"})");
  // The byte 0xFF cannot occur in valid UTF-8; it is replaced by U+FFFD, whose encoding is EF BF
  // BD, where a strict dump would throw.
  EXPECT_EQ(api::Encode(std::string("bad \xff byte")), "\"bad \xEF\xBF\xBD byte\"");
  // A literal + has to become %2B, since a bare + stands for a blank.
  EXPECT_EQ(api::QueryEscape("aZ09-_.~ /?&=%+中"), "aZ09-_.~+%2F%3F%26%3D%25%2B%E4%B8%AD");
}

}  // namespace

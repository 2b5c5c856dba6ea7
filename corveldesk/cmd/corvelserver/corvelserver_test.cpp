// The corvelserver program on a free loopback port, driven over HTTP: each
// endpoint, the token, bad input, the page, persistence across a restart and
// a kill, a corrupt data file, and concurrent changes.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>  // mkfifo

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::ChildOptions;
using testsupport::ChildProgram;
using testsupport::TempDir;

// Runs the real corvelserver program as a child process in a temporary folder and judges it from
// outside: by its HTTP answers, its console output, its exit code and the data file it leaves.
// Backend starts the program, learns the port from the listening line and turns each request into
// an Answer. The CorvelServer fixture owns the folder, so Backends started one after another in a
// test work on the same data file, which is how restarts are checked. A program must have exited
// before a test plants a new data file or starts its successor, because the file is read only at
// the start.
constexpr const char* kDataFile = "corvelserver-data.json";

// One HTTP answer in three views. When no answer came at all, status stays 0 and body stays a JSON
// null, so a comparison with an expected status or object fails instead of crashing.
struct Answer {
  int status = 0;  // 0: no answer
  json body;       // discarded when the body was no JSON
  // The bytes as received, needed for the HTML page and for the order of JSON members, which body
  // does not keep.
  std::string raw;
};

// Query-component escaping as the bot's client does it.
std::string Escape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: a UTF-8 byte of 0x80 or more could be negative as a plain
  // char, which is invalid for isalnum and would index before the start of kHex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then the low half: '&' is 0x26 and becomes "%26", and a three-byte
      // Chinese character becomes three such groups.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One running corvelserver with its working folder.
class Backend {
 public:
  // Starts the program in dir; token "" leaves RSS_API_TOKEN unset.
  static std::expected<Backend, std::string> Start(const std::string& dir, const std::string& token = "") {
    // Port 0 lets the program pick a free port, so tests running side by side do not compete for a
    // fixed one.
    ChildOptions opts{.path = CORVELSERVER_BIN, .work_dir = dir, .env_set = {{"CORVEL_PORT", "0"}}};
    if (token.empty()) {
      // Removed explicitly, so that a token set in the environment of the test run does not turn
      // the API calls of an open backend into 401 answers.
      opts.env_unset.push_back("RSS_API_TOKEN");
    } else {
      opts.env_set.emplace_back("RSS_API_TOKEN", token);
    }
    auto child = ChildProgram::Start(opts);
    if (!child) return std::unexpected(child.error());
    static const std::regex kListening(R"(corvelserver: listening on 0\.0\.0\.0:(\d+))");
    // main prints this line only once the server is running, so a match also means that requests
    // can be sent. A program that hangs or quits during its start shows up here as a missing line.
    auto line = child->WaitForMatch(kListening, 10s);
    if (!line) return std::unexpected("no listening line; output:\n" + child->Output());
    std::smatch m;
    // The match points into *line, so line has to stay alive until the port has been read from m.
    std::regex_search(*line, m, kListening);
    Backend b;
    b.port_ = std::stoi(m[1]);
    b.child_ = std::move(*child);
    return b;
  }

  ChildProgram& child() { return child_; }
  int port() const { return port_; }

  // Sends one request over a new connection and waits up to ten seconds for data. The body is used
  // for PUT and POST only; GET and DELETE drop it, and a method name other than GET, PUT or DELETE
  // goes out as POST.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_read_timeout(10, 0);
    // Paths go out as written, already escaped, as the bot's client sends them.
    cli.set_url_encode(false);
    const char* type = "application/json";
    httplib::Result r = method == "GET"    ? cli.Get(path)
                        : method == "PUT"  ? cli.Put(path, body, type)
                        : method == "DELETE" ? cli.Delete(path)
                                             : cli.Post(path, body, type);
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.raw = r->body;
    // With exceptions switched off, a body that is no JSON, such as the page, gives a discarded
    // value rather than ending the test.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  Answer Send(const std::string& method, const std::string& path, const json& body) const {
    return Call(method, path, body.dump());
  }
  // The status is dropped here. If the request failed, body is null, and reading "links" from it
  // gives a null of size 0, so the size checks in the tests still notice.
  json Links(bool all = true) const { return Call("GET", all ? "/api/rss/links?all=1" : "/api/rss/links").body; }
  json Feeds() const { return Call("GET", "/api/rss/feeds").body; }

 private:
  ChildProgram child_;
  int port_ = 0;
};

class CorvelServer : public ::testing::Test {
 protected:
  // Each test gets a folder of its own. A failed ASSERT here makes GoogleTest skip the test body,
  // so no program is started without a folder.
  void SetUp() override {
    auto dir = TempDir::Create("corvelserver");
    ASSERT_TRUE(dir) << dir.error();
    dir_ = std::move(*dir);
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // start the test goes on with an empty Backend on port 0, whose requests yield status 0.
  Backend Start(const std::string& token = "") {
    auto b = Backend::Start(dir_.path(), token);
    EXPECT_TRUE(b) << b.error();
    return b ? std::move(*b) : Backend();
  }
  // The program opens its data file by a relative name in its working folder, so kDataFile must
  // stay equal to the name main.cpp hands to Store.
  std::string DataPath() const { return dir_.Join(kDataFile); }

  TempDir dir_;
};

const json kOK = {{"ok", true}};

TEST_F(CorvelServer, FeedsAddListDelete) {
  Backend b = Start();
  EXPECT_EQ(b.Feeds(), json::parse(R"({"feeds":[]})"));

  EXPECT_EQ(b.Call("POST", "/api/rss/feeds", R"({"feedTitle":"甲的博客","url":"https://a.example/feed.xml"})").body,
            kOK);
  EXPECT_EQ(b.Call("POST", "/api/rss/feeds", R"({"feedTitle":"","url":"https://b.example/rss?x=1&y=2"})").body, kOK);
  // The title differs from the stored one; the address alone decides that this is a duplicate.
  Answer dup = b.Call("POST", "/api/rss/feeds", R"({"feedTitle":"again","url":"https://a.example/feed.xml"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(dup.body, json::parse(R"({"error":"feed already exists"})"));
  // Feeds come back in the order they were added. An empty feedTitle is still written, while
  // siteUrl and error are left out when empty, so the whole object can be compared.
  EXPECT_EQ(b.Feeds(), json::parse(R"({"feeds":[{"url":"https://a.example/feed.xml","feedTitle":"甲的博客"},
                                                {"url":"https://b.example/rss?x=1&y=2","feedTitle":""}]})"));

  // Unescaped, the '&' inside the address would end the url parameter after "x=1" and make "y=2" a
  // parameter of its own, and the feed would not be found.
  Answer del = b.Call("DELETE", "/api/rss/feeds?url=" + Escape("https://b.example/rss?x=1&y=2"));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body, kOK);
  Answer again = b.Call("DELETE", "/api/rss/feeds?url=" + Escape("https://b.example/rss?x=1&y=2"));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, json::parse(R"({"error":"feed not found"})"));
  EXPECT_EQ(b.Feeds()["feeds"].size(), 1u);
}

TEST_F(CorvelServer, LinksAddHideChangeDelete) {
  Backend b = Start();
  // The bot's /link_add sends only a name and an address.
  EXPECT_EQ(b.Call("POST", "/api/rss/links", R"({"name":"乙","url":"https://b.example/"})").body, kOK);
  EXPECT_EQ(b.Call("POST", "/api/rss/links",
                   R"({"name":"","url":"https://c.example/a b&c?d","description":"说明","image":"https://c.example/i.png",
                       "hidden":true,"rss":"https://c.example/rss","addedAt":"2024-01-02T03:04:05+08:00"})")
                .body,
            kOK);
  json all = b.Links(true)["links"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "乙");
  // The request carried no addedAt, so the server filled in the time; only its form, with a
  // numeric zone offset, can be checked.
  EXPECT_TRUE(std::regex_match(all[0].value("addedAt", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
      << all[0].dump();
  // ToJSON writes hidden only when it is true, so a visible link has no such member.
  EXPECT_FALSE(all[0].contains("hidden"));
  // Members in record order, optional ones only when set.
  auto raw = nlohmann::ordered_json::parse(b.Call("GET", "/api/rss/links?all=1").raw);
  // Compared as text from an ordered_json, since plain json sorts its members by name and would
  // hide a change of order. The addedAt sent by the client is kept as it was.
  EXPECT_EQ(raw["links"][1].dump(),
            R"({"name":"","url":"https://c.example/a b&c?d","description":"说明","image":"https://c.example/i.png",)"
            R"("hidden":true,"rss":"https://c.example/rss","addedAt":"2024-01-02T03:04:05+08:00"})");
  // Hidden links only when everything is asked for.
  json visible = b.Links(false)["links"];
  ASSERT_EQ(visible.size(), 1u);
  EXPECT_EQ(visible[0]["url"], "https://b.example/");

  // The bot's /link_toggle: only hidden changes, the rest stays.
  EXPECT_EQ(b.Call("PUT", "/api/rss/links", R"({"hidden":false,"oldUrl":"https://c.example/a b&c?d"})").body, kOK);
  EXPECT_EQ(b.Links(false)["links"].size(), 2u);
  EXPECT_EQ(b.Links()["links"][1]["description"], "说明");

  // A new address under the old record; the old address is gone.
  EXPECT_EQ(b.Call("PUT", "/api/rss/links", R"({"name":"乙二","oldUrl":"https://b.example/","url":"https://b2.example/"})")
                .body,
            kOK);
  all = b.Links()["links"];
  EXPECT_EQ(all[0]["name"], "乙二");
  EXPECT_EQ(all[0]["url"], "https://b2.example/");
  // Moving a record onto the address of another one is refused, otherwise two links would share
  // the address that identifies them.
  Answer taken = b.Call("PUT", "/api/rss/links", R"({"oldUrl":"https://b2.example/","url":"https://c.example/a b&c?d"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.body, json::parse(R"({"error":"link already exists"})"));
  // This address belonged to the record renamed above, which shows that the rename left no second
  // entry behind.
  Answer unknown = b.Call("PUT", "/api/rss/links", R"({"oldUrl":"https://b.example/","hidden":true})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, json::parse(R"({"error":"link not found"})"));

  // Space, ampersand and question mark arrive as '+', %26 and %3F.
  EXPECT_EQ(b.Call("DELETE", "/api/rss/links?url=" + Escape("https://c.example/a b&c?d")).body, kOK);
  Answer gone = b.Call("DELETE", "/api/rss/links?url=" + Escape("https://c.example/a b&c?d"));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, json::parse(R"({"error":"link not found"})"));
  Answer dup = b.Call("POST", "/api/rss/links", R"({"name":"x","url":"https://b2.example/"})");
  EXPECT_EQ(dup.status, 409);
  // Two links were added, one was deleted and the duplicate was refused, which leaves one.
  EXPECT_EQ(b.Links()["links"].size(), 1u);
}

TEST_F(CorvelServer, RejectsBadInputAndKeepsData) {
  Backend b = Start();
  ASSERT_EQ(b.Call("POST", "/api/rss/links", R"({"name":"a","url":"https://a.example/"})").status, 200);
  // The successful POST before this makes the program write its file, so there are real bytes to
  // compare with after the refused requests.
  const std::string before = testsupport::ReadAll(DataPath());
  // One refused request and its exact answer. The rows separate text that is no JSON from valid
  // JSON that is no object, such as null or an array, and a known path with a wrong method (405)
  // from an unknown path (404).
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;
  } cases[] = {
      {"POST", "/api/rss/links", "", 400, "body must be a JSON object"},
      {"POST", "/api/rss/links", "{\"url\":", 400, "body must be a JSON object"},
      {"POST", "/api/rss/links", "[{\"url\":\"https://x/\"}]", 400, "body must be a JSON object"},
      {"POST", "/api/rss/links", "\"https://x/\"", 400, "body must be a JSON object"},
      {"POST", "/api/rss/feeds", "null", 400, "body must be a JSON object"},
      {"POST", "/api/rss/links", R"({"name":"n"})", 400, "missing url"},
      {"POST", "/api/rss/links", R"({"name":"n","url":""})", 400, "missing url"},
      {"POST", "/api/rss/feeds", R"({"feedTitle":"t"})", 400, "missing url"},
      {"POST", "/api/rss/links", R"({"name":"n","url":"https://x/","hidden":"yes"})", 400,
       "hidden must be true or false"},
      {"POST", "/api/rss/feeds", R"({"url":42})", 400, "url must be a string"},
      {"PUT", "/api/rss/links", R"({"hidden":true})", 400, "missing oldUrl"},
      {"PUT", "/api/rss/links", R"({"oldUrl":"https://a.example/","url":""})", 400, "missing url"},
      {"PUT", "/api/rss/links", R"({"oldUrl":"https://a.example/","name":7})", 400, "name must be a string"},
      {"PUT", "/api/rss/links", "[]", 400, "body must be a JSON object"},
      {"DELETE", "/api/rss/links", "", 400, "missing url"},
      {"DELETE", "/api/rss/feeds?url=", "", 400, "missing url"},
      {"PUT", "/api/rss/feeds", "{}", 405, "method not allowed"},
      {"GET", "/api/rss/other", "", 404, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    Answer a = b.Call(c.method, c.path, std::string(c.body));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, json({{"error", c.error}})) << a.raw;
  }
  // Equal bytes show that no refused request altered the file: Store::Change returns a fault
  // before it writes.
  EXPECT_EQ(testsupport::ReadAll(DataPath()), before);
}

TEST_F(CorvelServer, TokenGuardsEveryAPIRequest) {
  const std::string token = "s3cret-t0ken";
  Backend b = Start(token);
  const json kUnauthorized = {{"error", "unauthorized"}};
  // Besides a missing and an empty token, the list has one of the right length with a wrong last
  // letter, one cut short and one with text added, so neither a prefix match nor a length check
  // would pass. The unknown path must answer 401 too, not 404, so the token is checked before the
  // path.
  for (const char* path : {"/api/rss/feeds", "/api/rss/links?all=1", "/api/rss/feeds?token=s3cret-t0kem",
                           "/api/rss/feeds?token=s3cret", "/api/rss/feeds?token=s3cret-t0ken-and-more",
                           "/api/rss/feeds?token=", "/api/nothing"}) {
    SCOPED_TRACE(path);
    Answer a = b.Call("GET", path);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, kUnauthorized);
  }
  Answer refused = b.Call("POST", "/api/rss/links", R"({"name":"a","url":"https://a.example/"})");
  EXPECT_EQ(refused.status, 401);
  // No link has this address, so a 401 instead of a 404 shows that the token is checked before the
  // lookup.
  EXPECT_EQ(b.Call("DELETE", "/api/rss/links?url=x").status, 401);

  // As the bot's client sends it: token first, the other parameters after.
  EXPECT_EQ(b.Call("POST", "/api/rss/links?token=" + token, R"({"name":"a","url":"https://a.example/"})").body, kOK);
  Answer listed = b.Call("GET", "/api/rss/links?all=1&token=" + token);
  EXPECT_EQ(listed.status, 200);
  // Exactly one link also proves that the refused POST above stored nothing; otherwise the
  // accepted one would have been answered with 409.
  EXPECT_EQ(listed.body["links"].size(), 1u);
  EXPECT_EQ(b.Call("DELETE", "/api/rss/links?token=" + token + "&url=" + Escape("https://a.example/")).body, kOK);
  // The page is for browsers and needs none.
  EXPECT_EQ(b.Call("GET", "/").status, 200);
  // The output holds the start message and the request log by now, including requests that carried
  // the token in their query.
  EXPECT_EQ(b.child().Output().find(token), std::string::npos) << b.child().Output();
}

TEST_F(CorvelServer, PageShowsVisibleLinksAndFeedsEscaped) {
  Backend b = Start();
  Answer empty = b.Call("GET", "/");
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.raw.find("暂无友链"), std::string::npos);
  EXPECT_NE(empty.raw.find("暂无订阅源"), std::string::npos);
  // The viewport tag comes from the page template, so this checks that the frame is served and not
  // just the two lists.
  EXPECT_NE(empty.raw.find("name=\"viewport\""), std::string::npos);

  b.Send("POST", "/api/rss/links", json{{"name", "<script>alert(1)</script> & \"友\""}, {"url", "https://x.example/?a=1&b=2"},
                                         {"description", "@FEEDS@ 描述<b>"}});
  b.Send("POST", "/api/rss/links", json{{"name", "坏链接"}, {"url", "javascript:alert(1)"}});
  b.Send("POST", "/api/rss/links", json{{"name", "藏起来的"}, {"url", "https://hidden.example/"}, {"hidden", true}});
  b.Send("POST", "/api/rss/feeds", json{{"feedTitle", "订阅<i>一</i>"}, {"url", "https://f.example/feed\"x"}});
  const std::string page = b.Call("GET", "/").raw;

  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;友&quot;"), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"https://x.example/?a=1&amp;b=2\""), std::string::npos) << page;
  // The description imitates a placeholder. RenderPage fills in the feeds before the links, so
  // this text arrives after the search for it is done and stays as typed; in the other order the
  // feed list would land inside the description.
  EXPECT_NE(page.find("@FEEDS@ 描述&lt;b&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("订阅&lt;i&gt;一&lt;/i&gt;"), std::string::npos) << page;
  // A raw quote in the address would end the href attribute early, so it has to arrive as an
  // entity.
  EXPECT_NE(page.find("href=\"https://f.example/feed&quot;x\""), std::string::npos) << page;
  // This searches the whole page, template included, so a plain script tag added to page.html
  // would fail here as well.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  // A script address is shown as text, never as a link.
  EXPECT_NE(page.find("坏链接"), std::string::npos);
  EXPECT_EQ(page.find("href=\"javascript:"), std::string::npos);
  EXPECT_EQ(page.find("藏起来的"), std::string::npos);
  // Three links were added and one is hidden. The link with the script address still counts, as it
  // is listed, though only as text.
  EXPECT_NE(page.find("<small>2 个</small>"), std::string::npos);
  EXPECT_NE(page.find("<small>1 个</small>"), std::string::npos);
}

// Three runs over one data file, ended by an interrupt, a kill and a terminate. Each run checks
// what the one before it saved.
TEST_F(CorvelServer, KeepsChangesAcrossStopAndKill) {
  {
    Backend b = Start();
    ASSERT_EQ(b.Call("POST", "/api/rss/links", R"({"name":"一","url":"https://1.example/"})").status, 200);
    ASSERT_TRUE(b.child().Interrupt());
    // Waiting for the exit keeps the next start from overlapping with this program.
    auto st = b.child().WaitExit(10s);
    ASSERT_TRUE(st);
    // The program must end by itself with code 0; being ended by the signal would not count as a
    // clean stop.
    EXPECT_TRUE(st->exited && st->code == 0) << b.child().Output();
  }
  {
    Backend b = Start();
    EXPECT_EQ(b.Links()["links"].size(), 1u);
    ASSERT_EQ(b.Call("POST", "/api/rss/feeds", R"({"feedTitle":"f","url":"https://f.example/"})").status, 200);
    ASSERT_EQ(b.Call("PUT", "/api/rss/links", R"({"hidden":true,"oldUrl":"https://1.example/"})").status, 200);
    // Killed right after the answers: nothing gets a chance to flush.
    ASSERT_TRUE(b.child().Kill());
    // Only the end is awaited here, as a killed program has no exit code worth checking.
    ASSERT_TRUE(b.child().WaitExit(10s));
  }
  {
    Backend b = Start();
    EXPECT_EQ(b.Feeds()["feeds"].size(), 1u);
    json links = b.Links()["links"];
    ASSERT_EQ(links.size(), 1u);
    // The last change before the kill is there because Store::Change writes the file before it
    // reports success, so an answer of 200 means the data is already saved.
    EXPECT_EQ(links[0]["hidden"], true);
    ASSERT_TRUE(b.child().Terminate());
    auto st = b.child().WaitExit(10s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->exited && st->code == 0) << b.child().Output();
  }
}

TEST_F(CorvelServer, SetsAsideCorruptFileWithoutOverwriting) {
  // Text cut off in the middle of a string, which the JSON parser refuses.
  testsupport::WriteAll(DataPath(), "{\"links\":[{\"name\":\"cut");
  // With ".bad" taken, SetAside has to move on to ".bad.1" and leave the earlier file as it is.
  testsupport::WriteAll(DataPath() + ".bad", "an earlier bad file");
  Backend b = Start();
  EXPECT_EQ(b.Links(), json::parse(R"({"links":[]})"));
  EXPECT_EQ(testsupport::ReadAll(DataPath() + ".bad"), "an earlier bad file");
  EXPECT_EQ(testsupport::ReadAll(DataPath() + ".bad.1"), "{\"links\":[{\"name\":\"cut");
  // Starting empty writes nothing; the data file appears again with the first successful change
  // below.
  EXPECT_FALSE(fs::exists(DataPath()));
  EXPECT_NE(b.child().Output().find(".bad.1"), std::string::npos) << b.child().Output();

  ASSERT_EQ(b.Call("POST", "/api/rss/links", R"({"name":"n","url":"https://n.example/"})").status, 200);
  EXPECT_EQ(json::parse(testsupport::ReadAll(DataPath()))["links"][0]["url"], "https://n.example/");

  // Valid JSON of the wrong shape is just as unusable.
  ASSERT_TRUE(b.child().Terminate());
  ASSERT_TRUE(b.child().WaitExit(10s));
  testsupport::WriteAll(DataPath(), R"({"links":[{"name":"no address"}]})");
  Backend again = Start();
  EXPECT_EQ(again.Links(), json::parse(R"({"links":[]})"));
  // One record without an address makes Decode refuse the whole file rather than drop the record.
  // The names ".bad" and ".bad.1" are in use by now, so the file gets number 2.
  EXPECT_EQ(testsupport::ReadAll(DataPath() + ".bad.2"), R"({"links":[{"name":"no address"}]})");
}

// A FIFO, a link to an endless device or an oversized file in the data
// file's place is set aside unread, and the backend serves at once.
TEST_F(CorvelServer, SetsAsideADataFileThatBlocksOrNeverEnds) {
  // make plants the obstacle and reason is the text expected between the parentheses of the log
  // line. An ASSERT that fails inside make leaves only that lambda, not the test.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  } cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(DataPath().c_str(), 0644), 0); }, "not a regular file (fifo)"},
      {"zero", [&] { fs::create_symlink("/dev/zero", DataPath()); }, "link"},
      {"huge", [&] { testsupport::WriteAll(DataPath(), std::string((64u << 20) + 1, ' ')); }, "larger than 64 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // A program stuck on opening the FIFO or reading the device would print no listening line, and
    // this start would fail after ten seconds.
    Backend b = Start();
    EXPECT_EQ(b.Links(), json::parse(R"({"links":[]})"));
    EXPECT_NE(b.child().Output().find("is unusable (" + std::string(c.reason) + ")"), std::string::npos)
        << b.child().Output();
    // symlink_status looks at the entry itself without following it, so a link left in place would
    // be noticed whatever it points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(DataPath())));
    // The program has to be gone before the next round plants its own file under the same name.
    ASSERT_TRUE(b.child().Terminate());
    ASSERT_TRUE(b.child().WaitExit(10s));
  }
}

TEST_F(CorvelServer, ConcurrentChangesLoseNothing) {
  Backend b = Start();
  constexpr int kThreads = 8, kEach = 15;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The
    // Backend can be shared, as each call makes its own client.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string url = "https://" + std::to_string(t) + "-" + std::to_string(i) + ".example/";
        if (b.Send("POST", "/api/rss/links", json{{"name", "n"}, {"url", url}}).status != 200) ++failed;
        if (b.Send("POST", "/api/rss/feeds", json{{"feedTitle", "f"}, {"url", url}}).status != 200) ++failed;
        // Reads in rounds 0, 3, 6, 9 and 12 mix 40 listings in with the changes.
        if (i % 3 == 0 && b.Call("GET", "/api/rss/links").status != 200) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed, 0);
  // 8 threads with 15 rounds each give 120 links and as many feeds. A change that started from an
  // outdated copy would overwrite another one and lower the count; Store::Change prevents that by
  // holding change_mu_ from the copy to the publishing.
  EXPECT_EQ(b.Links()["links"].size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(b.Feeds()["feeds"].size(), static_cast<size_t>(kThreads * kEach));
  ASSERT_TRUE(b.child().Kill());
  ASSERT_TRUE(b.child().WaitExit(10s));
  Backend again = Start();
  // Counted again after a kill, so the file has to hold the same 120 links as the memory did.
  EXPECT_EQ(again.Links()["links"].size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(CorvelServer, RefusesTakenPort) {
  Backend first = Start();
  // Started directly, because Backend::Start waits for a listening line that must not come here
  // and would not report the exit code.
  auto child = ChildProgram::Start(ChildOptions{
      .path = CORVELSERVER_BIN, .work_dir = dir_.path(), .env_set = {{"CORVEL_PORT", std::to_string(first.port())}}});
  ASSERT_TRUE(child) << child.error();
  auto st = child->WaitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited && st->code == 1) << child->Output();
  EXPECT_NE(child->Output().find("cannot listen"), std::string::npos) << child->Output();
  // The first program must go on serving, undisturbed by the second one's attempt on its port.
  EXPECT_EQ(first.Call("GET", "/api/rss/feeds").status, 200);
}

}  // namespace

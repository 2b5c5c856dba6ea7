// The friend-link, feed and statistics commands against the Bot API
// emulator, over API results the test hands in through the facade: page
// arithmetic, buttons, cuts, escaping, argument splitting and error texts.
#include <gtest/gtest.h>

#include "botdesk/internal/tghandlers/handler_fixture.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "corveldesk/pkg/rssapi/rssapi.hpp"

namespace rss = corveldesk::pkg::rssapi;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kChat = 78;

// The rss and posts functions are assignable objects, so the suite swaps in lambdas that read its
// own fields. A test fills those fields, calls an operation on h_, then compares the reply and,
// for changes, the log in calls_.
class LinksAndFeeds : public handlertest::EmulatorSuite {
 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    if (HasFatalFailure()) return;
    // The order has to match the tuple type of saved_ and the std::tie in TearDown. GetPostCount
    // is saved although SetUp leaves it in place, because the statistics test replaces it.
    saved_ = {rss::GetFeeds, rss::AddFeed, rss::DeleteFeed, rss::GetLinks, rss::AddLink, rss::UpdateLink,
              rss::DeleteLink, corveldesk::pkg::posts::GetPostCount};
    // fail_ and links_ are read at call time, so a test can change them between two operations.
    // The check demands that handlers ask for hidden links as well.
    rss::GetLinks = [this](bool all) -> std::expected<std::vector<rss::Link>, std::string> {
      EXPECT_TRUE(all);
      if (!fail_.empty()) return std::unexpected(fail_);
      return links_;
    };
    rss::GetFeeds = [this]() -> std::expected<std::vector<rss::Feed>, std::string> {
      if (!fail_.empty()) return std::unexpected(fail_);
      return feeds_;
    };
    // Logs a change before deciding its result, so a refused call is in calls_ too. The lambdas
    // below hold copies of it, since it goes out of scope when SetUp returns.
    auto record = [this](std::string call) -> std::expected<void, std::string> {
      calls_.push_back(std::move(call));
      if (!refuse_.empty()) return std::unexpected(refuse_);
      return {};
    };
    rss::AddLink = [record](const rss::Link& l) {
      EXPECT_TRUE(l.Description.empty() && l.Image.empty() && !l.Hidden && l.RSS.empty() && l.AddedAt.empty());
      return record("AddLink " + l.URL + "|" + l.Name);
    };
    rss::DeleteLink = [record](std::string_view u) { return record("DeleteLink " + std::string(u)); };
    // dump() without an indent gives compact JSON, so the toggle test can compare the patch as
    // {"hidden":true}.
    rss::UpdateLink = [record](std::string_view u, const json& d) {
      return record("UpdateLink " + std::string(u) + " " + d.dump());
    };
    rss::AddFeed = [record](std::string_view u, std::string_view t) {
      return record("AddFeed " + std::string(u) + "|" + std::string(t));
    };
    rss::DeleteFeed = [record](std::string_view u) { return record("DeleteFeed " + std::string(u)); };
  }
  void TearDown() override {
    // The installed lambdas capture this, and the fixture object is destroyed after its test, so
    // they must not stay in the global functions.
    std::tie(rss::GetFeeds, rss::AddFeed, rss::DeleteFeed, rss::GetLinks, rss::AddLink, rss::UpdateLink,
             rss::DeleteLink, corveldesk::pkg::posts::GetPostCount) = saved_;
  }

  // Uses EXPECT because ASSERT needs a function returning void; after ten seconds without a reply
  // the failure is recorded and null JSON returned.
  json Reply() {
    auto r = emu_->WaitReply(kChat, 10s);
    EXPECT_TRUE(r);
    return r ? *r : json();
  }
  std::string Text() { return Reply().value("text", ""); }
  // Flattens the keyboard's first row into "label data" strings such as "▶ links_2". A reply
  // without reply_markup gives an empty list, which is what the cases with {} compare against.
  static std::vector<std::string> Buttons(const json& r) {
    std::vector<std::string> got;
    if (!r.contains("reply_markup")) return got;
    for (const auto& b : r["reply_markup"]["inline_keyboard"][0]) {
      got.push_back(b["text"].get<std::string>() + " " + b["callback_data"].get<std::string>());
    }
    return got;
  }

  std::vector<rss::Link> links_;
  std::vector<rss::Feed> feeds_;
  std::string fail_;    // set: the fetches fail with this text
  std::string refuse_;  // set: the changes fail with this text
  std::vector<std::string> calls_;
  // Declared before h_ because Handlers keeps a reference to it, not a copy. The & in the domain
  // lets the statistics test see that it is escaped.
  botdesk::tghandlers::Config cfg_{.SiteDomain = "blog.example & co"};
  botdesk::tghandlers::Handlers h_{cfg_};
  std::tuple<decltype(rss::GetFeeds), decltype(rss::AddFeed), decltype(rss::DeleteFeed), decltype(rss::GetLinks),
             decltype(rss::AddLink), decltype(rss::UpdateLink), decltype(rss::DeleteLink),
             decltype(corveldesk::pkg::posts::GetPostCount)>
      saved_;
};

// n links l1..ln; every third one hidden.
std::vector<rss::Link> NLinks(int n) {
  std::vector<rss::Link> out;
  for (int i = 1; i <= n; ++i) {
    out.push_back({.Name = "L" + std::to_string(i), .URL = "https://l" + std::to_string(i) + ".example",
                   .Hidden = i % 3 == 0});
  }
  return out;
}

}  // namespace

// A page holds eight links: 8 fit on one, 9 need two, and page 2 of 17 runs from 9 to 16. A page
// text that is below 1 or no number gives the first page, one beyond the end the last, so "7" with
// 9 links shows page 2. Buttons appear only for neighbours that exist, the previous one first.
TEST_F(LinksAndFeeds, LinkPagesAndButtons) {
  struct Case {
    int links;
    std::string page, header;
    int first, last;  // shown links, by number
    std::vector<std::string> buttons;
  } cases[] = {
      {8, "", "共8个 · 第1/1页", 1, 8, {}},
      {9, "1", "共9个 · 第1/2页", 1, 8, {"▶ links_2"}},
      {9, "2", "共9个 · 第2/2页", 9, 9, {"◀ links_1"}},
      {9, "0", "共9个 · 第1/2页", 1, 8, {"▶ links_2"}},
      {9, "-1", "共9个 · 第1/2页", 1, 8, {"▶ links_2"}},
      {9, "x", "共9个 · 第1/2页", 1, 8, {"▶ links_2"}},
      {9, "7", "共9个 · 第2/2页", 9, 9, {"◀ links_1"}},
      {17, "2", "共17个 · 第2/3页", 9, 16, {"◀ links_1", "▶ links_3"}},
      {1, "2_extra", "共1个 · 第1/1页", 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.links) + " links, page '" + c.page + "'");
    links_ = NLinks(c.links);
    (void)h_.dispatchLinks(kChat, c.page);
    json r = Reply();
    std::string want = "🔗 <b>友链</b>  " + c.header;
    for (int i = c.first; i <= c.last; ++i) {
      want += "\n" + std::string(i % 3 == 0 ? "🔒" : "🌐") + " L" + std::to_string(i) + "\n  https://l" +
              std::to_string(i) + ".example";
    }
    EXPECT_EQ(r.value("text", ""), want);
    EXPECT_EQ(Buttons(r), c.buttons);
    EXPECT_EQ(r.value("parse_mode", ""), "HTML");
    EXPECT_EQ(r.value("disable_web_page_preview", false), true);
  }
}

TEST_F(LinksAndFeeds, LinkListingEscapesAndReportsAFailingFetch) {
  links_ = {{.Name = "<b>Tom</b> & Jerry", .URL = "https://t.example/?a=1&b=<2>"}};
  (void)h_.dispatchLinks(kChat, "");
  EXPECT_EQ(Text(), "🔗 <b>友链</b>  共1个 · 第1/1页\n🌐 &lt;b&gt;Tom&lt;/b&gt; &amp; Jerry\n"
                    "  https://t.example/?a=1&amp;b=&lt;2&gt;");
  // A name of megabytes from the backend shows its first 100 characters,
  // cut before escaping so no entity is split.
  links_ = {{.Name = std::string(99, 'n') + "&" + std::string(1 << 20, 'x'), .URL = "https://big.example/"}};
  (void)h_.dispatchLinks(kChat, "");
  // The 100 characters are 99 n and the &, which grows to &amp; only after the cut; the ellipsis
  // marks that more followed.
  EXPECT_EQ(Text(), "🔗 <b>友链</b>  共1个 · 第1/1页\n🌐 " + std::string(99, 'n') + "&amp;…\n  https://big.example/");
  links_.clear();
  (void)h_.dispatchLinks(kChat, "3");
  EXPECT_EQ(Text(), "🔗 暂无友链。");
  // links_ is still empty here, so this also shows that a failed fetch is told apart from an empty
  // list.
  fail_ = "RSS API error: 502: <bad gateway>";
  (void)h_.dispatchLinks(kChat, "");
  EXPECT_EQ(Text(), "❌ RSS API error: 502: &lt;bad gateway&gt;");
}

TEST_F(LinksAndFeeds, FeedPagesCutsAndEscaping) {
  // The ten ideographs take three bytes each in UTF-8, 70 bytes in all, so a cut counted in bytes
  // would shorten this title.
  const std::string fifty = std::string(40, 'a') + "一二三四五六七八九十";  // 50 characters
  // The second title has 51 characters and loses its last one without an ellipsis, unlike a long
  // link name. A feed without a title shows its address on both lines.
  struct Case {
    std::vector<rss::Feed> feeds;
    std::string page, want;
    std::vector<std::string> buttons;
  } cases[] = {
      {{{.URL = "https://f.example/rss", .FeedTitle = fifty}, {.URL = "https://g.example/rss", .FeedTitle = fifty + "十"},
        {.URL = "https://n.example/feed"}, {.URL = "u&", .FeedTitle = "<script>x</script> & y"}},
       "",
       "📡 <b>订阅源</b>  共4个 · 第1/1页\n🗜 " + fifty + "\n  https://f.example/rss\n🗜 " + fifty +
           "\n  https://g.example/rss\n🗜 https://n.example/feed\n  https://n.example/feed\n"
           "🗜 &lt;script&gt;x&lt;/script&gt; &amp; y\n  u&amp;",
       {}},
      // Cut to 50 characters before escaping: an entity is never split.
      {{{.URL = "u", .FeedTitle = std::string(49, 'x') + "&more"}}, "1",
       "📡 <b>订阅源</b>  共1个 · 第1/1页\n🗜 " + std::string(49, 'x') + "&amp;\n  u", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    feeds_ = c.feeds;
    (void)h_.dispatchFeeds(kChat, c.page);
    json r = Reply();
    EXPECT_EQ(r.value("text", ""), c.want);
    EXPECT_EQ(Buttons(r), c.buttons);
  }

  auto numbered = [](int n) {
    std::vector<rss::Feed> out;
    for (int i = 1; i <= n; ++i) out.push_back({.URL = "u" + std::to_string(i), .FeedTitle = "F" + std::to_string(i)});
    return out;
  };
  // Same arithmetic as for links: 17 feeds make pages of 8, 8 and 1, so page 3 holds just feed 17,
  // and "99" is pulled back to it.
  struct Paging {
    int feeds;
    std::string page, header;
    int first, last;
    std::vector<std::string> buttons;
  } pages[] = {
      {8, "", "共8个 · 第1/1页", 1, 8, {}},
      {17, "3", "共17个 · 第3/3页", 17, 17, {"◀ feeds_2"}},
      {17, "99", "共17个 · 第3/3页", 17, 17, {"◀ feeds_2"}},
      {17, "2", "共17个 · 第2/3页", 9, 16, {"◀ feeds_1", "▶ feeds_3"}},
      {17, "-4", "共17个 · 第1/3页", 1, 8, {"▶ feeds_2"}},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(std::to_string(c.feeds) + " feeds, page '" + c.page + "'");
    feeds_ = numbered(c.feeds);
    (void)h_.dispatchFeeds(kChat, c.page);
    json r = Reply();
    std::string want = "📡 <b>订阅源</b>  " + c.header;
    for (int i = c.first; i <= c.last; ++i) want += "\n🗜 F" + std::to_string(i) + "\n  u" + std::to_string(i);
    EXPECT_EQ(r.value("text", ""), want);
    EXPECT_EQ(Buttons(r), c.buttons);
  }

  feeds_.clear();
  (void)h_.dispatchFeeds(kChat, "");
  EXPECT_EQ(Text(), "📡 暂无订阅源。");
  fail_ = "GET http://127.0.0.1:1/api/rss/feeds: Couldn't connect to server";
  (void)h_.dispatchFeeds(kChat, "");
  EXPECT_EQ(Text(), "❌ GET http://127.0.0.1:1/api/rss/feeds: Couldn't connect to server");
}

TEST_F(LinksAndFeeds, ChangesSplitTheirArgumentAndReportRefusals) {
  using H = botdesk::tghandlers::Handlers;
  // The operations share one signature, so member pointers let a single loop run them. The text
  // after the address is the name: its inner spaces are kept and the trailing one is dropped. On
  // deletion the API gets the raw address and only the reply is escaped. LinkToggle appears with
  // an empty argument alone, because a real one needs a link to find.
  struct Case {
    void (H::*op)(int64_t, const std::string&);
    std::string arg, reply, call;  // call "": nothing is called
  } cases[] = {
      {&H::LinkAdd, "", "用法：/link_add url 名称", ""},
      {&H::LinkAdd, "https://a.example", "✅ 友链已添加：https://a.example", "AddLink https://a.example|"},
      {&H::LinkAdd, "https://a.example 小明 的  博客 ", "✅ 友链已添加：https://a.example",
       "AddLink https://a.example|小明 的  博客"},
      {&H::LinkDel, "", "用法：/link_del url", ""},
      {&H::LinkDel, "https://a.example/?x=1&y=<2>", "✅ 友链已删除：https://a.example/?x=1&amp;y=&lt;2&gt;",
       "DeleteLink https://a.example/?x=1&y=<2>"},
      {&H::FeedAdd, "", "用法：/feed_add url", ""},
      {&H::FeedAdd, "https://f.example/rss", "✅ 订阅源已添加：https://f.example/rss", "AddFeed https://f.example/rss|"},
      {&H::FeedAdd, "https://f.example/rss My Feed", "✅ 订阅源已添加：https://f.example/rss",
       "AddFeed https://f.example/rss|My Feed"},
      {&H::FeedDel, "", "用法：/feed_del url", ""},
      {&H::FeedDel, "https://f.example/rss", "✅ 订阅源已删除：https://f.example/rss", "DeleteFeed https://f.example/rss"},
      {&H::LinkToggle, "", "用法：/link_toggle url", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    calls_.clear();
    (h_.*c.op)(kChat, c.arg);
    EXPECT_EQ(Text(), c.reply);
    EXPECT_EQ(calls_, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }

  refuse_ = "RSS API error: 409: link exists: <u>";
  for (auto op : {&H::LinkAdd, &H::LinkDel, &H::FeedAdd, &H::FeedDel}) {
    (h_.*op)(kChat, "https://a.example");
    EXPECT_EQ(Text(), "❌ RSS API error: 409: link exists: &lt;u&gt;");
  }
}

TEST_F(LinksAndFeeds, AddressesSplitAtAnyWhiteSpaceAndMustBeWebAddresses) {
  const std::string link_usage = "\n用法：/link_add https://example.com 名称";
  const std::string feed_usage = "\n用法：/feed_add https://example.com/feed.xml 标题";
  // Accepted addresses reach the API as typed, even with an upper-case scheme. Refused are those
  // with another scheme or none, no host, a port such as 99999 or 8x, a backslash, a control
  // character or invalid UTF-8. Literals such as "\x01" "ample" are in two pieces because a hex
  // escape takes all hex digits that follow and would swallow the a.
  struct Case {
    std::string arg;
    std::string url;   // "": refused
    // The ideographic space U+3000 and the no-break space U+00A0 split as well; the zero-width
    // U+200B does not and stays in the address.
    std::string name;  // what follows the first run of white space
  } cases[] = {
      {"https://a.example\n小明的博客", "https://a.example", "小明的博客"},
      {"https://a.example\t\tTab Name", "https://a.example", "Tab Name"},
      {"https://a.example\r\n名称", "https://a.example", "名称"},
      {"https://a.example\u3000全角 空格", "https://a.example", "全角 空格"},
      {"https://a.example\u00A0nbsp", "https://a.example", "nbsp"},
      {"  https://a.example  two  words", "https://a.example", "two  words"},
      {"HTTP://A.example:8080/p?q=1#f", "HTTP://A.example:8080/p?q=1#f", ""},
      {"http://user:pw@[::1]:80/x", "http://user:pw@[::1]:80/x", ""},
      {"https://例子.测试/文章", "https://例子.测试/文章", ""},
      {"not-a-url", "", ""},
      {"example.com", "", ""},
      {"ftp://a.example", "", ""},
      {"javascript:alert(1)", "", ""},
      {"https://", "", ""},
      {"https:///path", "", ""},
      {"https://:443/", "", ""},
      {"http://a.example:99999/", "", ""},
      {"http://a.example:8x/", "", ""},
      {"https://a.example\\@b.example/", "", ""},
      {"https://a.ex\x01" "ample", "", ""},
      {"https://a.ex\x7f" "ample", "", ""},
      {"https://a.ex\u009Bample", "", ""},  // a C1 control
      {"https://a.ex\u200Bample", "https://a.ex\u200Bample", ""},  // zero width: no white space
      {"https://a.ex\xff" "ample", "", ""},
      {"<b>https://a.example</b>", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    calls_.clear();
    h_.LinkAdd(kChat, c.arg);
    if (c.url.empty()) {
      std::string refused = Text();
      EXPECT_TRUE(refused.starts_with("❌ 链接格式不对：")) << refused;
      EXPECT_TRUE(refused.ends_with("</code>" + link_usage)) << refused;
      EXPECT_TRUE(calls_.empty());
    } else {
      EXPECT_EQ(Text(), "✅ 友链已添加：" + c.url);
      EXPECT_EQ(calls_, std::vector<std::string>{"AddLink " + c.url + "|" + c.name});
    }
    // Empties the log again, or the AddLink entry would be counted against FeedAdd.
    calls_.clear();
    h_.FeedAdd(kChat, c.arg);
    if (c.url.empty()) {
      std::string refused = Text();
      EXPECT_TRUE(refused.starts_with("❌ 链接格式不对：")) << refused;
      EXPECT_TRUE(refused.ends_with("</code>" + feed_usage)) << refused;
      EXPECT_TRUE(calls_.empty());
    } else {
      EXPECT_EQ(Text(), "✅ 订阅源已添加：" + c.url);
      EXPECT_EQ(calls_, std::vector<std::string>{"AddFeed " + c.url + "|" + c.name});
    }
  }
  // The refused text is shown as typed, escaped, inside the code element.
  h_.LinkAdd(kChat, "<b>x</b>&y 名称");
  EXPECT_EQ(Text(), "❌ 链接格式不对：<code>&lt;b&gt;x&lt;/b&gt;&amp;y</code>" + link_usage);
  h_.FeedAdd(kChat, "not-a-url 标题");
  EXPECT_EQ(Text(), "❌ 链接格式不对：<code>not-a-url</code>" + feed_usage);
}

TEST_F(LinksAndFeeds, ToggleFindsTheExactAddressOnly) {
  // One visible and one hidden link cover both directions: the toggle sends the opposite of the
  // fetched flag. UpdateLink is only recorded and leaves links_ as it is.
  links_ = {{.Name = "A", .URL = "https://a.example/"}, {.Name = "B", .URL = "https://b.example", .Hidden = true}};
  // The address must match exactly: a capital A in the host or a missing final slash finds
  // nothing, and no update is sent.
  struct Case {
    std::string url, reply, call;
  } cases[] = {
      {"https://a.example/", "🔒 已隐藏: https://a.example/", R"(UpdateLink https://a.example/ {"hidden":true})"},
      {"https://b.example", "🌐 已显示: https://b.example", R"(UpdateLink https://b.example {"hidden":false})"},
      {"https://A.example/", "❌ 未找到该友链。", ""},
      {"https://a.example", "❌ 未找到该友链。", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    calls_.clear();
    h_.LinkToggle(kChat, c.url);
    EXPECT_EQ(Text(), c.reply);
    EXPECT_EQ(calls_, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  refuse_ = "RSS API error: 404: not found";
  h_.LinkToggle(kChat, "https://a.example/");
  EXPECT_EQ(Text(), "❌ RSS API error: 404: not found");
  // The refused update above was logged as well, so the log has to be emptied before checking that
  // no update follows a failed fetch.
  calls_.clear();
  fail_ = "RSS API error: 500";
  h_.LinkToggle(kChat, "https://a.example/");
  EXPECT_EQ(Text(), "❌ RSS API error: 500");
  EXPECT_TRUE(calls_.empty());
}

TEST_F(LinksAndFeeds, StatsCountsEverythingAndZeroForAFailingApi) {
  corveldesk::pkg::posts::GetPostCount = [] { return 12; };
  // The third link is hidden and still counts, giving 3.
  links_ = NLinks(3);
  feeds_ = {{.URL = "u"}};
  h_.Stats(kChat);
  EXPECT_EQ(Text(), "📊 <b>网站数据</b>\n\n📝 文章：12 篇\n🔗 友链：3 个\n📡 订阅源：1 个\n\n🌐 blog.example &amp; co");
  // fail_ hits links and feeds only, so the post count stays 12. Both failing counts read 0 and no
  // error text is shown.
  fail_ = "down";
  h_.Stats(kChat);
  EXPECT_EQ(Text(), "📊 <b>网站数据</b>\n\n📝 文章：12 篇\n🔗 友链：0 个\n📡 订阅源：0 个\n\n🌐 blog.example &amp; co");
}

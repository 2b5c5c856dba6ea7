// Friend links, feeds and statistics from the chat, end to end: the real bot
// against the Bot API emulator and the backend stand-in, with an API token.
#include <map>

#include "tests/bot/bot_fixture.hpp"

#include "platform/platform.hpp"

namespace bottest {
namespace {

// Needs escaping in a query, so a token that is not formed anew is refused.
constexpr const char* kToken = "s3cret tok&n";

// Runs the bot and the backend as two processes and talks to the bot as a chat user would: a
// command goes through the emulator to the bot, which asks the backend over HTTP, and the reply
// text is compared. SetUp only picks the port and makes the directory; a test then calls
// StartBackend and StartBotWithToken itself, after writing any posts it needs. Both processes get
// the port and a token through their environment, which lets a test give the bot a different one.
// Links and feeds stay in the backend between commands, so the steps within a test depend on their
// order.
class LinksFeeds : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from there, so it has to be looked for here.
    if (HasFatalFailure()) return;
    port_ = testsupport::FreePort();
    ASSERT_NE(port_, 0);
    // The backend's working directory, which must exist before the child is started in it.
    std::filesystem::create_directories(Site("corveldesk"));
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- backend output ----\n" << backend_.Output() << "------------------------\n";
    BotTest::TearDown();
  }

  void StartBackend() {
    auto backend = testsupport::ChildProgram::Start(
        {.path = CORVELSERVER_BIN,
         .work_dir = Site("corveldesk").string(),
         .env_set = {{"CORVEL_PORT", std::to_string(port_)}, {"RSS_API_TOKEN", kToken}}});
    ASSERT_TRUE(backend) << backend.error();
    // Moved into the fixture so that the process outlives this function and StopBackend and
    // TearDown can reach it.
    backend_ = std::move(*backend);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // A started process is not yet a listening one, so the port is probed until it accepts.
    // Checking Running in each round reports a backend that died at once instead of after the full
    // ten seconds.
    while (!platform::TcpConnect("127.0.0.1", port_, 200ms)) {
      ASSERT_TRUE(backend_.Running()) << "the backend ended";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the backend never listened";
      std::this_thread::sleep_for(20ms);
    }
  }
  void StopBackend() {
    ASSERT_TRUE(backend_.Terminate());
    // Waits for the end, so that the next command surely meets a backend that is gone.
    ASSERT_TRUE(backend_.WaitExit(10s));
  }
  void StartBotWithToken(const std::string& token = kToken) {
    StartBot({{"CORVEL_PORT", std::to_string(port_)}, {"RSS_API_TOKEN", token}, {"SITE_DOMAIN", "blog.example"}});
  }
  // The text of the reply to a button press on the bot's latest message.
  std::string Press(const std::string& data) {
    // EXPECT, since ASSERT cannot be used in a function that returns a value. Without a reply the
    // result is empty, and the caller's comparison fails too.
    EXPECT_TRUE(emu_.PressButton(kChat, data));
    auto reply = emu_.WaitReply(kChat, 10s);
    EXPECT_TRUE(reply) << "no reply to " << data;
    return reply ? (*reply)["text"].get<std::string>() : "";
  }
  void ExpectTokenNowhere() {
    // Looks only for the part before the blank: it reads the same in the plain token and in an
    // escaped form such as s3cret%20tok%26n.
    EXPECT_EQ(bot_.Output().find("s3cret"), std::string::npos);
    for (const auto& call : emu_.Calls()) EXPECT_EQ(call.body.dump().find("s3cret"), std::string::npos);
  }

  int port_ = 0;
  testsupport::ChildProgram backend_;
};

TEST_F(LinksFeeds, AddListToggleTwiceAndDeleteALink) {
  StartBackend();
  StartBotWithToken();
  EXPECT_EQ(Say("/links"), "🔗 暂无友链。");
  EXPECT_EQ(Say("/link_add https://a.example/ 小明 的博客"), "✅ 友链已添加：https://a.example/");
  EXPECT_EQ(Say("/link_add https://b.example/?x=1&y=<2>"), "✅ 友链已添加：https://b.example/?x=1&amp;y=&lt;2&gt;");
  EXPECT_TRUE(Say("/link_add https://a.example/ again").starts_with("❌ RSS API error: 4"));
  const std::string both = "🔗 <b>友链</b>  共2个 · 第1/1页\n%A 小明 的博客\n  https://a.example/\n🌐 \n"
                           "  https://b.example/?x=1&amp;y=&lt;2&gt;";
  auto listing = [&](const char* mark) {
    std::string s = both;
    return s.replace(s.find("%A"), 2, mark);
  };
  EXPECT_EQ(Say("/links"), listing("🌐"));

  EXPECT_EQ(Say("/link_toggle https://a.example/"), "🔒 已隐藏: https://a.example/");
  EXPECT_EQ(Say("/links"), listing("🔒"));
  EXPECT_EQ(Say("/link_toggle https://a.example/"), "🌐 已显示: https://a.example/");
  EXPECT_EQ(Say("/links"), listing("🌐"));
  EXPECT_EQ(Say("/link_toggle https://A.example/"), "❌ 未找到该友链。");

  EXPECT_EQ(Say("/link_del https://b.example/?x=1&y=<2>"), "✅ 友链已删除：https://b.example/?x=1&amp;y=&lt;2&gt;");
  EXPECT_TRUE(Say("/link_del https://b.example/?x=1&y=<2>").starts_with("❌ RSS API error: 404")) ;
  EXPECT_EQ(Say("/links"), "🔗 <b>友链</b>  共1个 · 第1/1页\n🌐 小明 的博客\n  https://a.example/");
  // A name on the next line is the name, so the address as typed deletes it.
  EXPECT_EQ(Say("/link_add https://c.example/\n下一行的名字"), "✅ 友链已添加：https://c.example/");
  EXPECT_EQ(Say("/link_del https://c.example/"), "✅ 友链已删除：https://c.example/");
  EXPECT_EQ(Say("/link_add not-a-url 名字"),
            "❌ 链接格式不对：<code>not-a-url</code>\n用法：/link_add https://example.com 名称");
  EXPECT_EQ(Say("/links"), "🔗 <b>友链</b>  共1个 · 第1/1页\n🌐 小明 的博客\n  https://a.example/");
  ExpectTokenNowhere();
}

TEST_F(LinksFeeds, PagesOfLinksTurnByButton) {
  StartBackend();
  StartBotWithToken();
  // Nine is the least that needs a second page: eight links fill the first and L9 is left over.
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(Say("/link_add https://l" + std::to_string(i) + ".example L" + std::to_string(i)),
              "✅ 友链已添加：https://l" + std::to_string(i) + ".example");
  }
  // Sent and awaited by hand because Say gives only the text, and the buttons are needed too.
  EXPECT_TRUE(emu_.SendText(kChat, "/links"));
  auto page1 = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(page1);
  EXPECT_TRUE((*page1)["text"].get<std::string>().starts_with("🔗 <b>友链</b>  共9个 · 第1/2页\n🌐 L1\n"));
  // The first page offers only the way forward, and the button's data names the page to open.
  EXPECT_EQ((*page1)["reply_markup"]["inline_keyboard"], json::parse(R"([[{"text":"▶","callback_data":"links_2"}]])"));
  EXPECT_EQ(Press("links_2"), "🔗 <b>友链</b>  共9个 · 第2/2页\n🌐 L9\n  https://l9.example");
}

TEST_F(LinksFeeds, AddListAndDeleteAFeed) {
  StartBackend();
  StartBotWithToken();
  EXPECT_EQ(Say("/feeds"), "📡 暂无订阅源。");
  // The test serves nothing at these addresses, so adding a feed must not depend on fetching it.
  EXPECT_EQ(Say("/feed_add http://127.0.0.1:1/rss.xml 我的 <订阅>"), "✅ 订阅源已添加：http://127.0.0.1:1/rss.xml");
  EXPECT_EQ(Say("/feed_add http://127.0.0.1:1/b.xml"), "✅ 订阅源已添加：http://127.0.0.1:1/b.xml");
  // A feed without a name shows its address in the name's place, unlike a link, whose name stays
  // empty.
  EXPECT_EQ(Say("/feeds"), "📡 <b>订阅源</b>  共2个 · 第1/1页\n🗜 我的 &lt;订阅&gt;\n  http://127.0.0.1:1/rss.xml\n"
                           "🗜 http://127.0.0.1:1/b.xml\n  http://127.0.0.1:1/b.xml");
  EXPECT_EQ(Say("/feed_del http://127.0.0.1:1/rss.xml"), "✅ 订阅源已删除：http://127.0.0.1:1/rss.xml");
  EXPECT_EQ(Say("/feeds"), "📡 <b>订阅源</b>  共1个 · 第1/1页\n🗜 http://127.0.0.1:1/b.xml\n  http://127.0.0.1:1/b.xml");
  ExpectTokenNowhere();
}

TEST_F(LinksFeeds, StatsWithTheBackendUpAndStoppedAndListingsThatSayItIsDown) {
  for (const char* slug : {"one", "two"}) {
    WriteAll(Site(std::string("content/posts/2024/2024-03-01-") + slug + "/index.md"),
             std::string("---\ntitle: ") + slug + "\n---\nbody\n");
  }
  StartBackend();
  StartBotWithToken();
  EXPECT_EQ(Say("/link_add https://a.example/ A"), "✅ 友链已添加：https://a.example/");
  EXPECT_EQ(Say("/feed_add http://127.0.0.1:1/rss.xml"), "✅ 订阅源已添加：http://127.0.0.1:1/rss.xml");
  const std::string up = "📊 <b>网站数据</b>\n\n📝 文章：2 篇\n🔗 友链：1 个\n📡 订阅源：1 个\n\n🌐 blog.example";
  EXPECT_EQ(Say("/stats"), up);
  EXPECT_EQ(Press("menu_stats"), up);

  StopBackend();
  EXPECT_EQ(Say("/stats"), "📊 <b>网站数据</b>\n\n📝 文章：2 篇\n🔗 友链：0 个\n📡 订阅源：0 个\n\n🌐 blog.example");
  // The reason names the backend's origin, never the address with its token.
  const std::string down = "❌ GET http://127.0.0.1:" + std::to_string(port_) + ": ";
  for (const char* cmd : {"/links", "/feeds", "/link_toggle https://a.example/"}) {
    SCOPED_TRACE(cmd);
    std::string reply = Say(cmd);
    EXPECT_TRUE(reply.starts_with(down)) << reply;
    EXPECT_EQ(reply.find("token"), std::string::npos) << reply;
  }
  ExpectTokenNowhere();
}

// Covers a listing, an addition and a deletion: each must pass on the backend's 401 and not print
// its success text.
TEST_F(LinksFeeds, AWrongTokenIsARefusalNotSuccess) {
  StartBackend();
  StartBotWithToken("wrong");
  EXPECT_EQ(Say("/links"), "❌ RSS API error: 401: unauthorized");
  EXPECT_EQ(Say("/link_add https://a.example/ A"), "❌ RSS API error: 401: unauthorized");
  EXPECT_EQ(Say("/feed_del https://a.example/"), "❌ RSS API error: 401: unauthorized");
}

// The bot killed inside a poll's batch of appends that holds a link toggle,
// at three points: a reaction before the toggle, the toggle's answer, a
// reaction after it. Every line must be in the post once and in order, and
// each toggle done and answered once: run again after a kill, a toggle
// would undo itself.
class KillBurstWithBackend : public LinksFeeds {};

TEST_F(KillBurstWithBackend, AppendsAroundALinkToggleAreKeptOnceAndTheToggleDoneOnce) {
  StartBackend();
  StartBotWithToken();
  EXPECT_EQ(Say("/link_add https://a.example/ A"), "✅ 友链已添加：https://a.example/");
  EXPECT_TRUE(Say("/new 批次").starts_with("📝"));
  const std::vector<std::pair<std::string, std::string>> env = {{"CORVEL_PORT", std::to_string(port_)},
                                                                {"RSS_API_TOKEN", kToken}};
  ASSERT_TRUE(bot_.Kill());
  ASSERT_TRUE(bot_.WaitExit(10s));
  // The toggle is the 151st update of a round: the second poll's batch
  // (100 a poll) holds appends before and after it.
  constexpr int kLines = 200, kBefore = 150;
  struct Kill {
    const char* name;
    int line;  // kill at the reaction to this line of the round; 0: at the toggle's answer
  } kills[] = {{"at a reaction before the toggle", 120}, {"at the toggle's answer", 0}, {"at a reaction after it", 180}};
  std::vector<std::string> want;
  int64_t last = 0;
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(kills[r].name);
    std::map<int, int64_t> message_ids;
    for (int i = 1; i <= kLines; ++i) {
      const std::string line = "round " + std::to_string(r) + " line " + std::to_string(i);
      auto sent = emu_.SendMessage(kChat, line);
      ASSERT_TRUE(sent);
      message_ids[i] = sent->message_id;
      last = sent->update_id;
      want.push_back(line);
      if (i == kBefore) {
        ASSERT_TRUE(emu_.SendText(kChat, "/link_toggle https://a.example/"));
      }
    }
    const auto seq = emu_.Calls().empty() ? 0 : emu_.Calls().back().seq;
    // The first round's bot reacts to its lines alone, so it can be held at
    // the reaction itself: killed after it, a busy machine could let it run
    // on into the toggle, which then is done but never answered.
    const bool held = r == 0;
    if (held) {
      ASSERT_TRUE(emu_.Hang("setMessageReaction", 1, kills[r].line - 1));
    }
    StartBot(env, true, /*wait_polling=*/false);
    if (held) {
      const int64_t id = message_ids[kills[r].line];
      auto at = [id](const testsupport::Call& c) { return c.body.value("message_id", int64_t{0}) == id; };
      ASSERT_TRUE(emu_.WaitCall("setMessageReaction", at, 20s, seq));
    } else if (kills[r].line > 0) {
      ASSERT_TRUE(emu_.WaitReaction(kChat, message_ids[kills[r].line], 20s));
    } else {
      auto answer = emu_.WaitCall(
          "sendMessage",
          [](const testsupport::Call& c) { return c.body.value("text", "").find("https://a.example/") != std::string::npos; },
          20s, seq);
      ASSERT_TRUE(answer);
    }
    ASSERT_TRUE(bot_.Kill());
    ASSERT_TRUE(bot_.WaitExit(10s));
  }
  const auto seq = emu_.Calls().empty() ? 0 : emu_.Calls().back().seq;
  StartBot(env, true, /*wait_polling=*/false);
  ASSERT_TRUE(emu_.WaitGetUpdates(last + 1, 30s, seq));

  // Three toggles, each answered once, in turn.
  std::vector<std::string> answers;
  for (const auto& c : emu_.Calls("sendMessage")) {
    const std::string text = c.body.value("text", "");
    if (text.find(": https://a.example/") != std::string::npos) answers.push_back(text);
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"🔒 已隐藏: https://a.example/", "🌐 已显示: https://a.example/",
                                               "🔒 已隐藏: https://a.example/"}));
  // The replies of the kill rounds were not read one by one: the next reply after now.
  auto ask = [&](const std::string& text) {
    const auto from = emu_.Calls().back().seq;
    EXPECT_TRUE(emu_.SendText(kChat, text));
    auto reply = emu_.WaitCall("sendMessage", nullptr, 10s, from);
    return reply ? reply->body.value("text", "") : "";
  };
  EXPECT_EQ(ask("/links"), "🔗 <b>友链</b>  共1个 · 第1/1页\n🔒 A\n  https://a.example/");
  EXPECT_EQ(ask("/publish"), "🚀 <b>批次</b> 已发布！");
  const std::string post = ReadAll(Site("content/posts/" + Today().substr(0, 4) + "/" + Today() + "-批次/index.md"));
  std::string body;
  for (const auto& line : want) body += (body.empty() ? "" : "\n\n") + line;
  EXPECT_TRUE(post.ends_with("\n---\n" + body + "\n")) << post.substr(0, 2000);
}

}  // namespace
}  // namespace bottest

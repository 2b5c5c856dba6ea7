// Writing a post from the chat, end to end: the poller, the router, the
// composing commands and the post store, with the real bot and files.
#include "tests/bot/bot_fixture.hpp"
#include "text/text.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

class Writing : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    StartBot();
  }
  std::string Year() const { return Today().substr(0, 4); }
};

TEST_F(Writing, WholeSessionFromNewToPublishedFile) {
  auto opened = [&] {
    EXPECT_TRUE(emu_.SendText(kChat, "/new@corvel_test_bot 你好 World"));
    return emu_.WaitReply(kChat, 10s);
  }();
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["text"], "📝 <b>你好 World</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  EXPECT_EQ((*opened)["reply_markup"]["inline_keyboard"][1][0]["callback_data"], "session_publish");

  Write("第一段");
  Write("  mail me at a@b.cn or @bob  ");  // kept as written, only trimmed
  ASSERT_TRUE(emu_.AddFile("PHOTO1", "AgADU1", "photos/file_7.JPG", "\xFF\xD8 fake jpeg"));
  auto photo = emu_.SendPhoto(kChat, "PHOTO1", "海边");
  ASSERT_TRUE(photo);
  ASSERT_TRUE(bot_.WaitForLine("msg=\"photo received\" svc=corvelbot chat=111 url=photos/file_7.JPG", 10s));

  EXPECT_EQ(Say("/categories 生活, 旅行,,"), "✅ 分类：<b>生活、旅行</b>");
  EXPECT_EQ(Say("/tags x"), "✅ 标签：<b>x</b>");
  EXPECT_EQ(Say("/author 某人"), "✅ 作者：<b>某人</b>");
  std::string media = "/uploads/" + Year() + "/AgADU1.jpg";
  std::string content = "第一段\nmail me at a@b.cn or @bob\n\n![海边](" + media + ")\n";
  EXPECT_EQ(Say("/preview"), "📝 <b>你好 World</b>  ·  📂 生活、旅行  ·  🏷 x  ·  ✍ 5 行 " +
                                 std::to_string(text::RuneCount(content)) + " 字\n\n" + content);
  EXPECT_EQ(Say("/publish"), "🚀 <b>你好 World</b> 已发布！");

  fs::path file = Site("content/posts/" + Year() + "/" + Today() + "-你好-world/index.md");
  EXPECT_EQ(ReadAll(file), "---\ntitle: 你好 World\ndate: " + Today() + "\nslug: " + Today() +
                                "-你好-world\ndraft: false\ncategories:\n  - 生活\n  - 旅行\ntags:\n  - x\n"
                                "author: 某人\n---\n" + content);
  EXPECT_EQ(ReadAll(Site("static/uploads/" + Year() + "/AgADU1.jpg")), "\xFF\xD8 fake jpeg");
  // Once published the session is gone: plain text is no longer gathered.
  auto id = emu_.SendText(kChat, "after");
  ASSERT_TRUE(id);
  ASSERT_TRUE(emu_.WaitGetUpdates(*id + 1, 10s));
  EXPECT_FALSE(emu_.WaitReply(kChat, 300ms));
  EXPECT_EQ(bot_.Output().find("TESTTOKEN"), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(Site())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadAll(entry.path()).find("TESTTOKEN"), std::string::npos) << entry.path();
  }
}

TEST_F(Writing, ButtonsDraftAndEscaping) {
  EXPECT_TRUE(emu_.SendText(kChat, "/new a<b> & c"));
  auto opened = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["text"], "📝 <b>a&lt;b&gt; &amp; c</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  Write("x < y");
  auto query = emu_.PressButton(kChat, "session_draft");
  ASSERT_TRUE(query);
  auto reply = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["text"], "📄 <b>a&lt;b&gt; &amp; c</b> 已存为草稿。");
  EXPECT_TRUE(emu_.WaitCall("answerCallbackQuery",
                            [&](const testsupport::Call& c) { return c.body["callback_query_id"] == *query; }, 5s));
  fs::path file = Site("content/posts/" + Year() + "/" + Today() + "-a-b----c/index.md");
  std::string text = ReadAll(file);
  EXPECT_NE(text.find("draft: true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n---\nx < y\n"), std::string::npos) << text;
}

TEST_F(Writing, EditLoadsPostAndSavesItBackInPlace) {
  fs::path dir = Site("content/posts/2024/2024-05-01-old-post");
  WriteAll(dir / "index.md",
            "---\ntitle: Old Post\ndate: 2024-05-01T10:00:00+08:00\nslug: old-post\ndraft: false\n"
            "tags:\n  - t\n---\nfirst line\nlast line\n");
  auto opened = [&] {
    EXPECT_TRUE(emu_.SendText(kChat, "/edit old-post"));
    return emu_.WaitReply(kChat, 10s);
  }();
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["text"], "✏️ <b>Old Post</b>\n\n📝 <b>Old Post</b>  ·  🏷 t  ·  ✍ 2 行 20 字\n\n直接发消息继续写作");
  Write("new line");
  EXPECT_EQ(Say("/draft"), "📄 <b>Old Post</b> 已存为草稿。");
  EXPECT_EQ(ReadAll(dir / "index.md"),
            "---\ntitle: Old Post\ndate: 2024-05-01T10:00:00+08:00\nslug: old-post\ndraft: true\n"
            "tags:\n  - t\nauthor: suvane\n---\nfirst line\nlast line\nnew line\n");
  EXPECT_EQ(Say("/edit nothing-here"), "❌ 未找到该文章。");
}

TEST_F(Writing, FailedSaveKeepsTheSession) {
  fs::create_directories(Site("content/posts/" + Year() + "/" + Today() + "-taken"));
  EXPECT_TRUE(emu_.SendText(kChat, "/new Taken"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  Write("kept text");
  std::string err = Say("/publish");
  EXPECT_EQ(err, "❌ Post already exists at " + Site("content/posts/" + Year() + "/" + Today() + "-taken").string());
  EXPECT_EQ(Say("/preview"), "📝 <b>Taken</b>  ·  ✍ 2 行 10 字\n\nkept text\n");
  EXPECT_EQ(Say("/publish@corvel_test_bot"), err);  // still there, same cause
}

TEST_F(Writing, RoutingOfOddMessages) {
  EXPECT_EQ(Say("/FOO bar"), "❌ Unknown: /foo");
  EXPECT_EQ(Say("/publish"), "❌ 请先 /new 标题 开始写作。");  // fetches an empty session...
  Write("gathered");                                              // ...which now gathers writing
  EXPECT_EQ(Say("/preview"), "❌ 请先 /new 标题 开始写作。");
  EXPECT_EQ(Say("/title T"), "✅ 标题已更新：<b>T</b>");
  EXPECT_EQ(Say("/preview"), "📝 <b>T</b>  ·  ✍ 2 行 9 字\n\ngathered\n");
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");

  // Skipped updates still move the offset: a sticker, a lone slash, an
  // update that is no object.
  auto sticker = emu_.SendSticker(kChat);
  ASSERT_TRUE(sticker);
  ASSERT_TRUE(emu_.WaitGetUpdates(*sticker + 1, 10s));
  auto slash = emu_.SendText(kChat, "/");
  ASSERT_TRUE(slash);
  ASSERT_TRUE(emu_.WaitGetUpdates(*slash + 1, 10s));
  auto raw = emu_.SendRaw(json{{"update_id", *slash + 5}, {"message", "not an object"}}, false);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(emu_.WaitGetUpdates(*slash + 6, 10s));
  // A photo without a session is ignored; a photo whose file cannot be had is reported.
  auto lost = emu_.SendPhoto(kChat, "NOPE");
  ASSERT_TRUE(lost);
  ASSERT_TRUE(emu_.WaitGetUpdates(*lost + 1, 10s));
  EXPECT_FALSE(emu_.WaitReply(kChat, 300ms));
  EXPECT_TRUE(emu_.SendText(kChat, "/new P"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  EXPECT_TRUE(emu_.SendPhoto(kChat, "NOPE"));
  auto failed = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["text"], "❌ 图片保存失败");
  EXPECT_TRUE(bot_.WaitForLine("level=WARN msg=\"photo download failed\" svc=corvelbot chat=111 err=", 5s));
}

TEST_F(Writing, AllowListRefusesOtherChatsAndTellsThemOnce) {
  EXPECT_TRUE(emu_.SendText(222, "/new Intruder"));
  auto press = emu_.PressButton(222, "session_publish");
  ASSERT_TRUE(press);
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");  // later updates are served
  EXPECT_TRUE(bot_.WaitForLine("level=WARN msg=\"tg blocked user\" svc=corvelbot chatID=222", 5s));
  std::vector<std::string> to_stranger;
  for (const auto& c : emu_.Calls("sendMessage")) {
    if (c.body["chat_id"] == 222) to_stranger.push_back(c.body["text"]);
  }
  EXPECT_EQ(to_stranger, (std::vector<std::string>{"⛔ 未授权。你的 chat id 是 <code>222</code>，把它加入 "
                                                   "TG_ALLOWED_CHAT_IDS 后重启。"}));
  EXPECT_TRUE(emu_.Calls("answerCallbackQuery").empty());
  std::string out = bot_.Output();
  EXPECT_EQ(out.find("Intruder"), std::string::npos);
}

}  // namespace
}  // namespace bottest

// Writing a post from the chat, end to end: the poller, the router, the
// composing commands and the post store, with the real bot and files.
#include "tests/bot/bot_fixture.hpp"
#include "text/text.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

// The bot is already running when a test body begins, so files a test prepares are written under a
// live bot.
class Writing : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    StartBot();
  }
  // Posts and uploads are filed by year, the first four characters of the date: "2024-05-01" gives
  // "2024".
  std::string Year() const { return Today().substr(0, 4); }
};

TEST_F(Writing, WholeSessionFromNewToPublishedFile) {
  // The lambda returns a value, so it can use only EXPECT. The ASSERT after it stops the test if
  // no reply came.
  auto opened = [&] {
    EXPECT_TRUE(emu_.SendText(kChat, "/new@corvel_test_bot 你好 World"));
    return emu_.WaitReply(kChat, 10s);
  }();
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["text"], "📝 <b>你好 World</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  EXPECT_EQ((*opened)["reply_markup"]["inline_keyboard"][1][0]["callback_data"], "session_publish");

  Write("第一段");
  Write("  mail me at a@b.cn or @bob  ");  // kept as written, blanks and all
  // The stored name is built from the second id and the extension in lower case, so file_7.JPG
  // ends up as AgADU1.jpg. The space after \xD8 matters: it ends the hex escape, which would
  // otherwise swallow the f of "fake".
  ASSERT_TRUE(emu_.AddFile("PHOTO1", "AgADU1", "photos/file_7.JPG", "\xFF\xD8 fake jpeg"));
  auto photo = emu_.SendPhoto(kChat, "PHOTO1", "海边");
  ASSERT_TRUE(photo);
  // Waits for the photo to be recorded before the next commands go out. The record shows just the
  // file path, not a full download address.
  ASSERT_TRUE(bot_.WaitForLine("msg=\"photo received\" svc=corvelbot chat=111 url=photos/file_7.JPG", 10s));

  // Blanks around a name are trimmed and empty entries dropped, so the two trailing commas add
  // nothing and two categories remain.
  EXPECT_EQ(Say("/categories 生活, 旅行,,"), "✅ 分类：<b>生活、旅行</b>");
  EXPECT_EQ(Say("/tags x"), "✅ 标签：<b>x</b>");
  EXPECT_EQ(Say("/author 某人"), "✅ 作者：<b>某人</b>");
  std::string media = "/uploads/" + Year() + "/AgADU1.jpg";
  // One block per message, a blank line apart; the caption under its image.
  std::string content = "第一段\n\n  mail me at a@b.cn or @bob  \n\n![海边](" + media + ")\n海边";
  // Blank lines count: three text or image lines, the caption and the two separators make 6. The
  // length is counted in code points, not bytes, which matters for the Chinese text.
  EXPECT_EQ(Say("/preview"), "📝 <b>你好 World</b>  ·  📂 生活、旅行  ·  🏷 x  ·  ✍ 6 行 " +
                                 std::to_string(text::RuneCount(content)) + " 字\n\n" + content);
  EXPECT_EQ(Say("/publish"), "🚀 <b>你好 World</b> 已发布！");

  // The title is put in lower case and its space becomes a hyphen, while the Chinese characters
  // stay as they are.
  fs::path file = Site("content/posts/" + Year() + "/" + Today() + "-你好-world/index.md");
  EXPECT_EQ(ReadAll(file), "---\ntitle: 你好 World\ndate: " + Today() + "\nslug: " + Today() +
                                "-你好-world\ndraft: false\ncategories:\n  - 生活\n  - 旅行\ntags:\n  - x\n"
                                "author: 某人\n---\n" + content + "\n");
  EXPECT_EQ(ReadAll(Site("static/uploads/" + Year() + "/AgADU1.jpg")), "\xFF\xD8 fake jpeg");
  // Once published the session is gone: plain text is no longer gathered,
  // and the chat is told so once.
  EXPECT_EQ(Say("after"), "ℹ️ 现在没有正在写的文章，这条消息没有保存。发送 /new 标题 开始写作。");
  Write("after again");
  // Nothing announces that a reply will not come, so the test waits a short while and expects
  // silence.
  EXPECT_FALSE(emu_.WaitReply(kChat, 300ms));
  EXPECT_EQ(bot_.Output().find("TESTTOKEN"), std::string::npos);
  // Looks through every regular file under the site, so the word must not end up in posts, uploads
  // or saved state any more than in the output.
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
  // Each of the ASCII characters <, >, & and the blanks becomes its own hyphen and runs are not
  // merged: after the b come four, for ">", a blank, "&" and a blank.
  fs::path file = Site("content/posts/" + Year() + "/" + Today() + "-a-b----c/index.md");
  std::string text = ReadAll(file);
  EXPECT_NE(text.find("draft: true\n"), std::string::npos) << text;
  // Escaping belongs to the chat messages only; the file gets the text as typed.
  EXPECT_NE(text.find("\n---\nx < y\n"), std::string::npos) << text;
}

TEST_F(Writing, EditLoadsPostAndSavesItBackInPlace) {
  // The folder carries a date prefix that the slug in the front matter lacks, and /edit below is
  // given the slug without it.
  fs::path dir = Site("content/posts/2024/2024-05-01-old-post");
  WriteAll(dir / "index.md",
            "---\ntitle: Old Post\ndate: 2024-05-01T10:00:00+08:00\nslug: old-post\ndraft: false\n"
            "tags:\n  - t\n---\nfirst line\nlast line\n");
  auto opened = [&] {
    EXPECT_TRUE(emu_.SendText(kChat, "/edit old-post"));
    return emu_.WaitReply(kChat, 10s);
  }();
  ASSERT_TRUE(opened);
  // The newline counts as a character: 10 for "first line", 1 for the break and 9 for "last line"
  // make 20.
  EXPECT_EQ((*opened)["text"], "✏️ <b>Old Post</b>\n\n📝 <b>Old Post</b>  ·  🏷 t  ·  ✍ 2 行 20 字\n\n直接发消息继续写作");
  Write("new line");
  EXPECT_EQ(Say("/draft"), "📄 <b>Old Post</b> 已存为草稿。");
  // Only the draft line changes; the post never had an author and gets none.
  EXPECT_EQ(ReadAll(dir / "index.md"),
            "---\ntitle: Old Post\ndate: 2024-05-01T10:00:00+08:00\nslug: old-post\ndraft: true\n"
            "tags:\n  - t\n---\nfirst line\nlast line\n\nnew line\n");
  EXPECT_EQ(Say("/edit nothing-here"), "❌ 未找到该文章。");
}

TEST_F(Writing, FailedSaveKeepsTheSession) {
  const fs::path year = Site("content/posts/" + Year());
  // A plain file in place of the year folder makes creating that folder fail, whatever rights the
  // test runs with.
  WriteAll(year, "a file where the year folder goes");
  EXPECT_TRUE(emu_.SendText(kChat, "/new Taken"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  Write("kept text");
  std::string err = Say("/publish");
  EXPECT_EQ(err, "❌ mkdir " + year.string() + ": not a folder");
  EXPECT_EQ(Say("/preview"), "📝 <b>Taken</b>  ·  ✍ 1 行 9 字\n\nkept text");
  // Getting the same error again, and not the answer for a missing session, shows that the failed
  // save did not end the session.
  EXPECT_EQ(Say("/publish@corvel_test_bot"), err);  // still there, same cause
  fs::remove(year);
  // With the obstacle gone the same session can be published without typing anything again.
  EXPECT_EQ(Say("/publish"), "🚀 <b>Taken</b> 已发布！");
  EXPECT_TRUE(ReadAll(year / (Today() + "-taken/index.md")).ends_with("---\nkept text\n"));
}

TEST_F(Writing, TwoNewPostsWithOneSlugAreBothKept) {
  EXPECT_TRUE(emu_.SendText(kChat, "/new 你好 World"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  Write("first post");
  EXPECT_EQ(Say("/publish"), "🚀 <b>你好 World</b> 已发布！");
  EXPECT_TRUE(emu_.SendText(kChat, "/new 你好，World！"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  Write("second post");
  const std::string slug = Today() + "-你好-world";
  // Both titles reduce to one slug because the full-width comma and exclamation mark do not
  // survive in it. The second post therefore gets -2, and the reply names the slug that was really
  // used.
  EXPECT_EQ(Say("/publish"), "🚀 <b>你好，World！</b> 已发布！\nℹ️ slug 已被占用，已保存为 <code>" + slug + "-2</code>");
  const fs::path dir = Site("content/posts/" + Year());
  EXPECT_EQ(ReadAll(dir / (Today() + "-你好-world/index.md")),
            "---\ntitle: 你好 World\ndate: " + Today() + "\nslug: " + slug + "\ndraft: false\n---\n"
            "first post\n");
  // The folder name keeps the full-width marks that the slug loses, so the two folders would have
  // differed anyway. The clash is one of slugs, yet the suffix goes on both folder and slug.
  EXPECT_EQ(ReadAll(dir / (Today() + "-你好，world！-2/index.md")),
            "---\ntitle: 你好，World！\ndate: " + Today() + "\nslug: " + slug + "-2\ndraft: false\n"
            "---\nsecond post\n");
  // Each is reachable by its own slug.
  EXPECT_TRUE(emu_.SendText(kChat, "/edit " + slug + "-2"));
  auto opened = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)["text"].get<std::string>().starts_with("✏️ <b>你好，World！</b>"));
}

// Only a reply to the button's question answers it; a pasted paragraph in
// between is writing, and the question stays until answered or dropped.
TEST_F(Writing, ButtonQuestionIsAnsweredByAReplyToIt) {
  EXPECT_TRUE(emu_.SendText(kChat, "/new Q"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  ASSERT_TRUE(emu_.PressButton(kChat, "session_categories"));
  // Waits for the whole message and not just its text, because its message_id is needed to reply
  // to it.
  auto asked = emu_.WaitBotMessage(kChat, 10s);
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->request["text"], "📂 当前分类：\n\n请发送新的分类（逗号分隔）：");
  EXPECT_EQ(asked->request["reply_markup"],
            (json{{"force_reply", true}, {"input_field_placeholder", "分类1，分类2"}}));
  // The text contains both kinds of separator that the answer further down uses, so a bot that
  // took any next message as the answer would turn it into categories.
  auto pasted = emu_.SendMessage(kChat, "一段粘贴的文字，有逗号，也有顿号、");
  ASSERT_TRUE(pasted);
  // The bot asks for the next offset once it is done with an update. Waiting for that shows the
  // message was consumed, though no reply marks it.
  ASSERT_TRUE(emu_.WaitGetUpdates(pasted->update_id + 1, 10s));
  EXPECT_FALSE(emu_.WaitReply(kChat, 300ms));
  auto answer = emu_.SendMessage(kChat, "a，b、c", {.reply_to = asked->message_id});
  ASSERT_TRUE(answer);
  auto set = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["text"], "✅ 分类：<b>a、b、c</b>");
  Write("body text");  // answered: writing goes to the body again
  // A command in between drops the question: a late reply to it is writing.
  ASSERT_TRUE(emu_.PressButton(kChat, "session_tags"));
  auto tags = emu_.WaitBotMessage(kChat, 10s);
  ASSERT_TRUE(tags);
  EXPECT_EQ(Say("/author B"), "✅ 作者：<b>B</b>");
  // Replies to the tags question after /author has dropped it, so the text belongs in the body and
  // no tags may appear in the file.
  auto late = emu_.SendMessage(kChat, "x、y", {.reply_to = tags->message_id});
  ASSERT_TRUE(late);
  ASSERT_TRUE(emu_.WaitGetUpdates(late->update_id + 1, 10s));
  EXPECT_EQ(Say("/publish"), "🚀 <b>Q</b> 已发布！");
  // The three plain messages stand in the body in the order they were sent, and the front matter
  // has categories and author but no tags key.
  EXPECT_EQ(ReadAll(Site("content/posts/" + Year() + "/" + Today() + "-q/index.md")),
            "---\ntitle: Q\ndate: " + Today() + "\nslug: " + Today() + "-q\ndraft: false\n"
            "categories:\n  - a\n  - b\n  - c\nauthor: B\n---\n一段粘贴的文字，有逗号，也有顿号、\n\nbody text\n\nx、y\n");
}

TEST_F(Writing, IndentedFirstLineIsKeptByteForByte) {
  EXPECT_TRUE(emu_.SendText(kChat, "/new Code"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  // Leading blanks, a tab and trailing blanks are all present, so trimming at either end or
  // converting the tab would show in the file.
  const std::string code = "    int x = 1;\n\treturn x;   ";
  Write(code);
  Write("  - indented item");
  EXPECT_EQ(Say("/publish"), "🚀 <b>Code</b> 已发布！");
  const fs::path file = Site("content/posts/" + Year() + "/" + Today() + "-code/index.md");
  EXPECT_TRUE(ReadAll(file).ends_with("\n---\n" + code + "\n\n  - indented item\n")) << ReadAll(file);
  // Opened again and saved, the first line keeps its indentation.
  EXPECT_TRUE(emu_.SendText(kChat, "/edit " + Today() + "-code"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  Write("more");
  EXPECT_EQ(Say("/publish"), "🚀 <b>Code</b> 已发布！");
  // The second publish goes to the same file, as an edited post is saved in place and gets no new
  // folder.
  EXPECT_TRUE(ReadAll(file).ends_with("\n---\n" + code + "\n\n  - indented item\n\nmore\n")) << ReadAll(file);
}

TEST_F(Writing, RoutingOfOddMessages) {
  // The command is reported in lower case and without its argument.
  EXPECT_EQ(Say("/FOO bar"), "❌ Unknown: /foo");
  // Without /new or /edit nothing opens a session: writing is not gathered
  // into a hidden one, and nothing is saved.
  const std::string noSession = "❌ 请先 /new 标题 开始写作。";
  EXPECT_EQ(Say("/title X"), noSession);
  EXPECT_EQ(Say("/publish"), noSession);
  EXPECT_EQ(Say("not gathered"), "ℹ️ 现在没有正在写的文章，这条消息没有保存。发送 /new 标题 开始写作。");
  EXPECT_EQ(Say("/categories a"), noSession);
  ASSERT_TRUE(emu_.PressButton(kChat, "session_tags"));
  auto refused = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["text"], noSession);
  EXPECT_EQ(Say("/preview"), noSession);
  // Neither a post folder nor a state file may exist, so the refused commands above left no trace
  // on disk.
  EXPECT_FALSE(fs::exists(Site("content")));
  EXPECT_FALSE(fs::exists(Site("botdesk/state/" + std::to_string(kChat) + ".json")));
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");

  // Skipped updates still move the offset: a sticker, a lone slash, an
  // update that is no object.
  auto sticker = emu_.SendSticker(kChat);
  ASSERT_TRUE(sticker);
  ASSERT_TRUE(emu_.WaitGetUpdates(*sticker + 1, 10s));
  auto slash = emu_.SendText(kChat, "/");
  ASSERT_TRUE(slash);
  ASSERT_TRUE(emu_.WaitGetUpdates(*slash + 1, 10s));
  // The id jumps ahead by five, so the next offset must come from the id itself, *slash + 6, and
  // not from counting updates.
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
  // Collects what the stranger was sent. The message and the button press together must yield a
  // single notice.
  std::vector<std::string> to_stranger;
  for (const auto& c : emu_.Calls("sendMessage")) {
    if (c.body["chat_id"] == 222) to_stranger.push_back(c.body["text"]);
  }
  EXPECT_EQ(to_stranger, (std::vector<std::string>{"⛔ 未授权。你的 chat id 是 <code>222</code>，把它加入 "
                                                   "TG_ALLOWED_CHAT_IDS 后重启。"}));
  // No allowed chat presses a button in this test, so any answer at all would have gone to the
  // stranger.
  EXPECT_TRUE(emu_.Calls("answerCallbackQuery").empty());
  std::string out = bot_.Output();
  // The refusal is logged with the chat id only, never with what the stranger wrote.
  EXPECT_EQ(out.find("Intruder"), std::string::npos);
}

}  // namespace
}  // namespace bottest

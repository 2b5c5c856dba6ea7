// Browsing and deleting posts from the chat, end to end.
#include "tests/bot/bot_fixture.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

// Follows posts from publishing through listing and viewing to deletion, comparing each chat reply
// with the files on disk. Some posts are written straight into the content folder and others are
// published by chat commands, and both kinds must appear in the same list. The second test puts a
// plain file where the bin belongs, so that a deletion fails and the bot has to carry on.
class Browsing : public BotTest {
 protected:
  void Post(const std::string& year, const std::string& folder, const std::string& front, const std::string& body) {
    WriteAll(Site("content/posts/" + year + "/" + folder + "/index.md"), "---\n" + front + "---\n" + body);
  }
};

TEST_F(Browsing, PublishListPageViewAndDeleteIntoTheBin) {
  for (int i = 1; i <= 5; ++i) {
    std::string d = "2024-01-0" + std::to_string(i);
    Post("2024", d + "-p" + std::to_string(i), "title: Post " + std::to_string(i) + "\ndate: " + d + "\n", "body\n");
  }
  StartBot();
  // The reply to /new is taken so that it cannot be mistaken for a later one. The draft text gets
  // none, so the next reply belongs to /publish.
  for (const char* title : {"First & best", "Second"}) {
    EXPECT_TRUE(emu_.SendText(kChat, std::string("/new ") + title));
    ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
    EXPECT_TRUE(emu_.SendText(kChat, std::string("text of ") + title));
    EXPECT_NE(Say("/publish").find("已发布"), std::string::npos);
  }

  EXPECT_TRUE(emu_.SendText(kChat, "/list"));
  auto page1 = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(page1);
  std::string text = (*page1)["text"];
  // Five written posts and two published ones make seven, which at five to a page gives two pages.
  EXPECT_TRUE(text.starts_with("📋 <b>文章列表</b>  共7篇 · 第1/2页\n")) << text;
  // In the slug the space, the ampersand and the second space each become a hyphen, hence three in
  // a row. The title is escaped for HTML instead.
  EXPECT_NE(text.find("✅ First &amp; best  <code>/edit_" + Today() + "-first---best</code>  " + Today()), std::string::npos)
      << text;
  EXPECT_EQ((*page1)["reply_markup"]["inline_keyboard"],
            json::parse(R"([[{"text":"下一页 ▶","callback_data":"list_2"}]])"));

  auto query = emu_.PressButton(kChat, "list_2");
  ASSERT_TRUE(query);
  auto page2 = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(page2);
  // The list runs from newest to oldest: today's two posts and Posts 5 to 3 fill the first page,
  // which leaves 2 and 1.
  EXPECT_EQ((*page2)["text"],
            "📋 <b>文章列表</b>  共7篇 · 第2/2页\n✅ Post 2  <code>/edit_p2</code>  2024-01-02\n"
            "✅ Post 1  <code>/edit_p1</code>  2024-01-01");
  EXPECT_EQ((*page2)["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "list_1");
  EXPECT_TRUE(emu_.WaitCall("answerCallbackQuery",
                            [&](const testsupport::Call& c) { return c.body["callback_query_id"] == *query; }, 5s));

  std::string slug = Today() + "-first---best";
  // Fields without a value keep their icons, and the body is escaped like the title.
  EXPECT_EQ(Say("/view " + slug), "✅ <b>First &amp; best</b>\n📂   🏷   ✍️   📅 " + Today() +
                                      "\n\ntext of First &amp; best");
  EXPECT_EQ(Say("/delete " + slug), "🗑 <b>First &amp; best</b> 已移入回收站（30天后自动清除）。");
  fs::path was = Site("content/posts/" + Today().substr(0, 4) + "/" + slug);
  EXPECT_FALSE(fs::exists(was));
  EXPECT_TRUE(fs::exists(Site("recycle/posts/" + slug + "/index.md")));
  // The record keeps the plain title, since escaping belongs to the chat text only, and the full
  // path the post was taken from.
  json record = json::parse(ReadAll(Site("recycle/meta/" + slug + ".json")));
  EXPECT_EQ(record["slug"], slug);
  EXPECT_EQ(record["title"], "First & best");
  EXPECT_EQ(record["originalPath"], was.string());
  EXPECT_EQ(Say("/view " + slug), "❌ 未找到该文章。");
  EXPECT_EQ(Say("/delete " + slug), "❌ 未找到该文章。");
  // A page past the end shows the last one. Six posts remain, so page 2 holds just the oldest.
  EXPECT_EQ(Say("/list 9"), "📋 <b>文章列表</b>  共6篇 · 第2/2页\n✅ Post 1  <code>/edit_p1</code>  2024-01-01");
}

TEST_F(Browsing, EmptyBlogUsageTextsAndAFailingBin) {
  // With a file in the way, the bin's subfolders cannot be created, so the deletion has to fail.
  WriteAll(Site("recycle"), "a file where the bin folder should be");
  StartBot();
  EXPECT_EQ(Say("/list"), "📭 暂无文章。");
  EXPECT_EQ(Say("/view"), "🔍 用法：/view slug");
  EXPECT_EQ(Say("/delete"), "🗑 用法：/delete slug\n先用 /list 查看。");
  // Written after the start, and still found without a restart. It has no date, so its list line
  // below ends in two spaces.
  Post("2024", "2024-02-02-kept", "title: Kept\n", "body\n");
  // Sent without Say, because no reply will come.
  EXPECT_TRUE(emu_.SendText(kChat, "/delete kept"));
  ASSERT_TRUE(bot_.WaitForLine("level=ERROR msg=\"handler panic\" svc=corvelbot cmd=delete panic=", 10s));
  // The log line shows that the handler has already failed, so a post found here has survived the
  // attempt.
  EXPECT_TRUE(fs::exists(Site("content/posts/2024/2024-02-02-kept/index.md")));
  // The poller goes on, and the failed command sent nothing.
  EXPECT_EQ(Say("/list"), "📋 <b>文章列表</b>  共1篇 · 第1/1页\n✅ Kept  <code>/edit_kept</code>  ");
}

}  // namespace
}  // namespace bottest

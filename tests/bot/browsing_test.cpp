// Browsing and deleting posts from the chat, end to end.
#include "tests/bot/bot_fixture.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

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
  EXPECT_TRUE(text.starts_with("📋 <b>文章列表</b>  共7篇 · 第1/2页\n")) << text;
  EXPECT_NE(text.find("✅ First &amp; best  <code>/edit_" + Today() + "-first---best</code>  " + Today()), std::string::npos)
      << text;
  EXPECT_EQ((*page1)["reply_markup"]["inline_keyboard"],
            json::parse(R"([[{"text":"下一页 ▶","callback_data":"list_2"}]])"));

  auto query = emu_.PressButton(kChat, "list_2");
  ASSERT_TRUE(query);
  auto page2 = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(page2);
  EXPECT_EQ((*page2)["text"],
            "📋 <b>文章列表</b>  共7篇 · 第2/2页\n✅ Post 2  <code>/edit_p2</code>  2024-01-02\n"
            "✅ Post 1  <code>/edit_p1</code>  2024-01-01");
  EXPECT_EQ((*page2)["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "list_1");
  EXPECT_TRUE(emu_.WaitCall("answerCallbackQuery",
                            [&](const testsupport::Call& c) { return c.body["callback_query_id"] == *query; }, 5s));

  std::string slug = Today() + "-first---best";
  EXPECT_EQ(Say("/view " + slug), "✅ <b>First &amp; best</b>\n📂   🏷   ✍️   📅 " + Today() +
                                      "\n\ntext of First &amp; best");
  EXPECT_EQ(Say("/delete " + slug), "🗑 <b>First &amp; best</b> 已移入回收站（30天后自动清除）。");
  fs::path was = Site("content/posts/" + Today().substr(0, 4) + "/" + slug);
  EXPECT_FALSE(fs::exists(was));
  EXPECT_TRUE(fs::exists(Site("recycle/posts/" + slug + "/index.md")));
  json record = json::parse(ReadAll(Site("recycle/meta/" + slug + ".json")));
  EXPECT_EQ(record["slug"], slug);
  EXPECT_EQ(record["title"], "First & best");
  EXPECT_EQ(record["originalPath"], was.string());
  EXPECT_EQ(Say("/view " + slug), "❌ 未找到该文章。");
  EXPECT_EQ(Say("/delete " + slug), "❌ 未找到该文章。");
  EXPECT_EQ(Say("/list 9"), "📋 <b>文章列表</b>  共6篇 · 第2/2页\n✅ Post 1  <code>/edit_p1</code>  2024-01-01");
}

TEST_F(Browsing, EmptyBlogUsageTextsAndAFailingBin) {
  WriteAll(Site("recycle"), "a file where the bin folder should be");
  StartBot();
  EXPECT_EQ(Say("/list"), "📭 暂无文章。");
  EXPECT_EQ(Say("/view"), "🔍 用法：/view slug");
  EXPECT_EQ(Say("/delete"), "🗑 用法：/delete slug\n先用 /list 查看。");
  Post("2024", "2024-02-02-kept", "title: Kept\n", "body\n");
  EXPECT_TRUE(emu_.SendText(kChat, "/delete kept"));
  ASSERT_TRUE(bot_.WaitForLine("level=ERROR msg=\"handler panic\" svc=corvelbot cmd=delete panic=", 10s));
  EXPECT_TRUE(fs::exists(Site("content/posts/2024/2024-02-02-kept/index.md")));
  // The poller goes on, and the failed command sent nothing.
  EXPECT_EQ(Say("/list"), "📋 <b>文章列表</b>  共1篇 · 第1/1页\n✅ Kept  <code>/edit_kept</code>  ");
}

// A post file with a title of megabytes once made one /list send 1,223
// messages (637 MB at the peak), and one of 20,000 characters 7.
TEST_F(Browsing, HugeFieldsAreCutInEveryListingAndView) {
  std::string tags = "tags:\n";
  for (int i = 1; i <= 30; ++i) tags += "  - t" + std::to_string(i) + "\n";
  Post("2024", "2024-03-01-huge", "title: \"" + std::string(5 * 1024 * 1024, 'H') + "\"\ndate: 2024-03-01\n" + tags,
       "body\n");
  Post("2024", "2024-03-02-long", "title: \"" + std::string(20000, 'L') + "\"\ndate: 2024-03-02\n", "body\n");
  StartBot();
  // Every reply to one command, up to the answer to a command sent after it.
  auto replies = [&](const std::string& command) {
    std::vector<std::string> got;
    EXPECT_TRUE(emu_.SendText(kChat, command));
    EXPECT_TRUE(emu_.SendText(kChat, "/zz_end"));
    for (;;) {
      auto r = emu_.WaitReply(kChat, 20s);
      if (!r) {
        ADD_FAILURE() << "no end after " << command;
        break;
      }
      std::string t = (*r)["text"];
      if (t == "❌ Unknown: /zz_end") break;
      got.push_back(t);
    }
    return got;
  };
  const std::string huge = std::string(100, 'H') + "…";
  const std::string cut_tags = "t1、t2、t3、t4、t5、t6、t7、t8、t9、t10、t11、t12、t13、t14、t15、t16、t17、t18、t19、t20、…";

  auto list = replies("/list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], "📋 <b>文章列表</b>  共2篇 · 第1/1页\n✅ " + std::string(100, 'L') + "…  <code>/edit_long</code>  2024-03-02\n✅ " +
                         huge + "  <code>/edit_huge</code>  2024-03-01");
  auto view = replies("/view huge");
  ASSERT_EQ(view.size(), 1u);
  EXPECT_EQ(view[0], "✅ <b>" + huge + "</b>\n📂   🏷 " + cut_tags + "  ✍️   📅 2024-03-01\n\nbody");
  auto search = replies("/search H");
  ASSERT_EQ(search.size(), 1u);
  EXPECT_NE(search[0].find("✅ " + huge + "  <code>/edit_huge</code>"), std::string::npos);
  auto edit = replies("/edit huge");
  ASSERT_EQ(edit.size(), 1u);
  EXPECT_TRUE(edit[0].starts_with("✏️ <b>" + huge + "</b>\n\n📝 <b>" + huge + "</b>  ·  🏷 " + cut_tags)) << edit[0].substr(0, 400);
  auto preview = replies("/preview");
  ASSERT_EQ(preview.size(), 1u);
  EXPECT_TRUE(preview[0].starts_with("📝 <b>" + huge + "</b>  ·  🏷 " + cut_tags));
  EXPECT_EQ(replies("/cancel").size(), 1u);
  auto deleted = replies("/delete huge");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0], "🗑 <b>" + huge + "</b> 已移入回收站（30天后自动清除）。");
  auto trash = replies("/trash");
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_NE(trash[0].find("▫️ <b>" + huge + "</b>\n    <code>/restore huge</code>"), std::string::npos) << trash[0].substr(0, 600);
}

}  // namespace
}  // namespace bottest

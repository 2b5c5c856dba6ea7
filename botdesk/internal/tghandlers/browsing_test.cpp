// The browsing commands against the Bot API emulator, over listings the test
// builds: the page arithmetic, buttons, cuts and usage texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "botdesk/internal/tgcore/tgcore.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "botdesk/internal/tghandlers/handler_fixture.hpp"
#include "tests/support/tgemu.hpp"

namespace fs = std::filesystem;
namespace store = corveldesk::pkg::posts;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int64_t kChat = 77;

// Lets a test replace the store's ListPosts with a listing built in memory, so paging can be
// checked without any post files. That callable is global, hence it is saved in SetUp and put back
// in TearDown. The tests for view, search and deletion write real posts into a temp folder
// instead.
class Browsing : public handlertest::EmulatorSuite {
 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    if (HasFatalFailure()) return;
    saved_list_ = store::ListPosts;
  }
  void TearDown() override { store::ListPosts = saved_list_; }

  // Serves a listing of n items, numbered from 1 and newest first; total may claim more.
  void Listing(int n, int total = -1) {
    // Captures by value, because the callable is used after this function has returned.
    store::ListPosts = [n, total](std::string_view, int, int perPage, bool drafts) {
      // The handler asks for everything in one fetch, drafts included, and cuts the pages itself.
      EXPECT_EQ(perPage, 9999);
      EXPECT_TRUE(drafts);
      store::PostPage page;
      for (int i = 1; i <= n; ++i) {
        // Even numbers are drafts; the expected marks in the paging test rely on this.
        page.Items.push_back({.Slug = "s" + std::to_string(i), .Title = "T" + std::to_string(i),
                              .Date = "2024-05-01T10:00:00+08:00", .Draft = i % 2 == 0});
      }
      // A total above n plays a fetch that was cut short: 30 posts exist but only 12 arrived.
      page.Total = total < 0 ? n : total;
      return page;
    };
  }
  json Reply() {
    auto r = emu_->WaitReply(kChat, 10s);
    // Without a reply the test fails but runs on with a null value.
    EXPECT_TRUE(r);
    return r ? *r : json();
  }

  botdesk::tghandlers::Config cfg_;
  botdesk::tghandlers::Handlers h_{cfg_};
  decltype(store::ListPosts) saved_list_;
};

}  // namespace

TEST_F(Browsing, ListPagesAndButtons) {
  struct Case {
    // A total of -1 means the same as items. With 12 items and a total of 30 the header counts 6
    // pages, but only (12 + 4) / 5 = 3 of them have items, so page 6 shows page 3 and offers no
    // way forward.
    int items, total;
    // As the user typed it. +2 counts as 2, while a word, 0 or a negative number gives page 1. A
    // number too big for an int still means far past the end and gives the last page.
    std::string page;
    std::string header;                // first line
    std::vector<std::string> slugs;    // shown, in order
    std::vector<std::string> buttons;  // callback data, in order; none: sent without keyboard
  } cases[] = {
      {5, -1, "", "共5篇 · 第1/1页", {"s1", "s2", "s3", "s4", "s5"}, {}},
      {6, -1, "1", "共6篇 · 第1/2页", {"s1", "s2", "s3", "s4", "s5"}, {"list_2"}},
      {6, -1, "2", "共6篇 · 第2/2页", {"s6"}, {"list_1"}},
      {12, -1, "99", "共12篇 · 第3/3页", {"s11", "s12"}, {"list_2"}},
      {12, -1, "2", "共12篇 · 第2/3页", {"s6", "s7", "s8", "s9", "s10"}, {"list_1", "list_3"}},
      {12, -1, "0", "共12篇 · 第1/3页", {"s1", "s2", "s3", "s4", "s5"}, {"list_2"}},
      {12, -1, "-3", "共12篇 · 第1/3页", {"s1", "s2", "s3", "s4", "s5"}, {"list_2"}},
      {12, -1, "abc", "共12篇 · 第1/3页", {"s1", "s2", "s3", "s4", "s5"}, {"list_2"}},
      {12, -1, "+2", "共12篇 · 第2/3页", {"s6", "s7", "s8", "s9", "s10"}, {"list_1", "list_3"}},
      {12, -1, "99999999999", "共12篇 · 第3/3页", {"s11", "s12"}, {"list_2"}},
      // More posts than one fetch holds: a page past the fetched items shows the last one that has items.
      {12, 30, "6", "共30篇 · 第3/6页", {"s11", "s12"}, {"list_2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items, page '" + c.page + "'");
    Listing(c.items, c.total);
    (void)h_.dispatchList(kChat, c.page);
    json r = Reply();
    std::string text = r.value("text", "");
    EXPECT_EQ(text.substr(0, text.find('\n')), "📋 <b>文章列表</b>  " + c.header);
    std::string want_lines;
    for (const auto& s : c.slugs) {
      // The slug ends in the item's number, from which its title and draft mark follow.
      int i = std::stoi(s.substr(1));
      want_lines += "\n" + std::string(i % 2 == 0 ? "📝" : "✅") + " T" + s.substr(1) + "  <code>/edit_" + s +
                    "</code>  2024-05-01";
    }
    // Takes everything from the first line break on. Without one it starts at the end of the text
    // and yields an empty string, because substr throws when given npos as its start.
    EXPECT_EQ(text.substr(text.find('\n') == std::string::npos ? text.size() : text.find('\n')), want_lines);
    std::vector<std::string> got;
    // A single page is sent without a keyboard, and the handler turns the preview off only on the
    // way that sends one, so the flag is checked here and not for every row.
    if (r.contains("reply_markup")) {
      for (const auto& b : r["reply_markup"]["inline_keyboard"][0]) got.push_back(b["callback_data"]);
      EXPECT_EQ(r["disable_web_page_preview"], true);
    }
    EXPECT_EQ(got, c.buttons);
  }
}

TEST_F(Browsing, EmptyListingAndShortDates) {
  // With no items the requested page makes no difference, as the answer comes before the pages are
  // counted.
  Listing(0);
  (void)h_.dispatchList(kChat, "3");
  EXPECT_EQ(Reply()["text"], "📭 暂无文章。");
  // Listing gives every item a full date, so this test brings its own items. An empty date and
  // 2024-05 are both shorter than ten characters, so each line ends right after the two blanks
  // that would precede the day.
  store::ListPosts = [](std::string_view, int, int, bool) {
    store::PostPage page;
    page.Items = {{.Slug = "a", .Title = "<A&B>", .Date = ""}, {.Slug = "b", .Title = "B", .Date = "2024-05"}};
    page.Total = 2;
    return page;
  };
  (void)h_.dispatchList(kChat, "");
  EXPECT_EQ(Reply()["text"],
            "📋 <b>文章列表</b>  共2篇 · 第1/1页\n✅ &lt;A&amp;B&gt;  <code>/edit_a</code>  \n✅ B  <code>/edit_b</code>  ");
}

TEST_F(Browsing, ViewShowsTheWholeBodyAndDeleteMissesChangeNothing) {
  auto dir = testsupport::TempDir::Create("browse");
  ASSERT_TRUE(dir);
  corveldesk::config::CONTENT_DIR = dir->Join("posts");
  corveldesk::config::RECYCLE_DIR = dir->Join("bin");
  // The folder name starts with a date that is not part of the slug: 2024-01-01-two is opened as
  // two. Binary mode keeps the line breaks as written, which matters for the lengths checked
  // below.
  auto write = [&](const std::string& folder, const std::string& front, const std::string& body) {
    fs::create_directories(dir->Join("posts/2024/" + folder));
    std::ofstream(dir->Join("posts/2024/" + folder + "/index.md"), std::ios::binary) << "---\n" << front << "---\n" << body;
  };
  // A body past one message's limit comes in parts, cut at line breaks; one
  // past ten messages is cut with a note of its length.
  std::string line = std::string(3000, 'x') + "\n";
  // Each line is 3001 units, so two of them exceed one message and the cut falls at the break
  // between them. The tag-like end shows that the body is escaped.
  std::string two = line + line + "<end>", huge;
  for (int i = 0; i < 30; ++i) huge += line;
  write("2024-01-01-two", "title: Two\ndate: 2024-01-01\ncategories: [a, b]\ntags: [t]\nauthor: Me\n", two);
  write("2024-01-02-over", "title: Over\ndate: 2024\ndraft: true\n", huge);

  h_.View(kChat, "two");
  // The header shares the first message with the start of the body, and the line break at the cut
  // is dropped.
  EXPECT_EQ(Reply()["text"], "✅ <b>Two</b>\n📂 a、b  🏷 t  ✍️ Me  📅 2024-01-01\n\n" + line.substr(0, 3000));
  EXPECT_EQ(Reply()["text"], line.substr(0, 3000) + "\n&lt;end&gt;");
  h_.View(kChat, "over");
  std::string last;
  // Reads ten messages, the most a long body may take, and keeps the last, which has to carry the
  // note. The 90029 in it is 30 * 3001 - 1, the length without the final line break.
  for (int i = 0; i < 10; ++i) {
    auto r = Reply();
    EXPECT_FALSE(r.contains("reply_markup"));
    last = r["text"];
  }
  EXPECT_TRUE(last.ends_with("\n…（已截断，共 90029 字）")) << last.substr(last.size() - 100);
  h_.View(kChat, "");
  EXPECT_EQ(Reply()["text"], "🔍 用法：/view slug");
  h_.View(kChat, "none");
  EXPECT_EQ(Reply()["text"], "❌ 未找到该文章。");

  h_.Delete(kChat, "none");
  EXPECT_EQ(Reply()["text"], "❌ 未找到该文章。");
  // A slug that does not exist must not even create the bin's folder.
  EXPECT_FALSE(fs::exists(dir->Join("bin")));
  h_.Delete(kChat, "");
  EXPECT_EQ(Reply()["text"], "🗑 用法：/delete slug\n先用 /list 查看。");
  h_.Delete(kChat, "over");
  // The 30 is RECYCLE_DAYS, which this test does not set, so a test that changes it has to put it
  // back. Nothing follows the sentence, as the commit note is empty in this setup.
  EXPECT_EQ(Reply()["text"], "🗑 <b>Over</b> 已移入回收站（30天后自动清除）。");
  // The bin keeps the post and its record in separate folders, both named after the slug and not
  // after the dated folder.
  EXPECT_TRUE(fs::exists(dir->Join("bin/posts/over/index.md")));
  EXPECT_TRUE(fs::exists(dir->Join("bin/meta/over.json")));
}

TEST_F(Browsing, SearchHitsMissesAndTheCap) {
  auto dir = testsupport::TempDir::Create("search");
  ASSERT_TRUE(dir);
  corveldesk::config::CONTENT_DIR = dir->Join("posts");
  auto write = [&](const std::string& folder, const std::string& front, const std::string& body = "body") {
    fs::create_directories(dir->Join("posts/2024/" + folder));
    std::ofstream(dir->Join("posts/2024/" + folder + "/index.md"), std::ios::binary) << "---\n" << front << "---\n" << body;
  };
  // The word tea stands in a title, a tag, an author and a body in turn, so the replies show which
  // of these fields are searched.
  write("2024-03-01-tea", "title: Green <Tea>\ndate: 2024-03-01\n");
  write("2024-03-02-x", "title: Other\ndate: 2024-03-02\ntags: [tea-time]\ndraft: true\n");
  write("2024-03-03-y", "title: Travel\ndate: 2024-03-03\ncategories: [旅行]\nauthor: tea lover\n");
  // The newest of these four, yet expected last, since a match in the body ranks behind title and
  // tags whatever the date.
  write("2024-05-01-z", "title: Zen\ndate: 2024-05-01\n", "我喝了一杯 green TEA。");
  // Twelve posts, dated April 10 to 21, two more than one reply shows. They set their slugs
  // themselves because all the folder names end in many.
  for (int i = 10; i < 22; ++i) write("2024-04-" + std::to_string(i) + "-many", "title: Many " + std::to_string(i) + "\ndate: 2024-04-" + std::to_string(i) + "\nslug: many-" + std::to_string(i) + "\n");

  // Blanks around the words are trimmed and case is ignored, but the header repeats the word as
  // typed.
  h_.Search(kChat, "  TEA ");
  EXPECT_EQ(Reply()["text"],
            "🔍 <b>TEA</b>  共找到3篇\n📝 Other  <code>/edit_x</code>  2024-03-02\n"
            "✅ Green &lt;Tea&gt;  <code>/edit_tea</code>  2024-03-01\n"
            "✅ Zen  <code>/edit_z</code>  2024-05-01 · 正文");
  h_.Search(kChat, "旅行");
  EXPECT_EQ(Reply()["text"], "🔍 <b>旅行</b>  共找到1篇\n✅ Travel  <code>/edit_y</code>  2024-03-03");
  h_.Search(kChat, "many");
  std::string many = Reply()["text"];
  EXPECT_TRUE(many.starts_with("🔍 <b>many</b>  共找到12篇 · 显示前10篇\n✅ Many 21  <code>/edit_many-21</code>")) << many;
  // One line break stands before each listed post, so ten breaks mean ten posts below the header.
  EXPECT_EQ(std::count(many.begin(), many.end(), '\n'), 10);
  h_.Search(kChat, "lover");  // the author is not searched
  EXPECT_EQ(Reply()["text"], "📭 没有找到相关文章。");
  h_.Search(kChat, " ");
  EXPECT_EQ(Reply()["text"], "🔍 用法：/search 关键词");
}

TEST_F(Browsing, DeleteReplyNamesTheBinsPeriod) {
  auto dir = testsupport::TempDir::Create("days");
  ASSERT_TRUE(dir);
  corveldesk::config::CONTENT_DIR = dir->Join("posts");
  corveldesk::config::RECYCLE_DIR = dir->Join("bin");
  // Differs from the 30 that the other tests see, so a number fixed in the reply's text would be
  // noticed.
  corveldesk::config::RECYCLE_DAYS = 7;
  fs::create_directories(dir->Join("posts/2024/2024-01-01-a"));
  std::ofstream(dir->Join("posts/2024/2024-01-01-a/index.md")) << "---\ntitle: A & B\n---\n";
  h_.Delete(kChat, "a");
  // The setting is global and this fixture's TearDown does not reset it, so it is put back before
  // the checks. The reply was built inside Delete and still says 7.
  corveldesk::config::RECYCLE_DAYS = 30;
  EXPECT_EQ(Reply()["text"], "🗑 <b>A &amp; B</b> 已移入回收站（7天后自动清除）。");
  EXPECT_TRUE(fs::exists(dir->Join("bin/meta/a.json")));
}

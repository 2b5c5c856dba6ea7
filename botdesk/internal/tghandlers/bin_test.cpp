// The recycle-bin commands against the Bot API emulator, over a real bin in
// a temp folder: pages and buttons, and every answer of /restore.
#include <gtest/gtest.h>

#include <filesystem>

#include "botdesk/internal/tghandlers/handler_fixture.hpp"
#include "botdesk/internal/tghandlers/replies.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/recycle/recycle.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "platform/platform.hpp"
#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace fs = std::filesystem;
namespace recycle = corveldesk::recycle;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::WriteAll;

namespace {

constexpr int64_t kChat = 78;

// Gives each test its own posts and bin folders under one temp folder, and a clock that Deleted
// sets to a chosen day. The handlers in h_ send to the emulator, and Reply fetches what arrived in
// the chat.
class Bin : public handlertest::EmulatorSuite {
 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    // A fatal failure in the base SetUp only ends that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    auto dir = testsupport::TempDir::Create("binh");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    corveldesk::config::CONTENT_DIR = dir_.Join("posts");
    corveldesk::config::RECYCLE_DIR = dir_.Join("bin");
    // The expected expiry dates rest on this: deleted 2024-01-07, expires 2024-02-06.
    corveldesk::config::RECYCLE_DAYS = 30;
    platform::SetTimeZone("UTC");
  }
  void TearDown() override {
    // The clock is a global hook; without this, later tests would keep the last day set by
    // Deleted.
    recycle::detail::now = [] { return std::chrono::system_clock::now(); };
    corveldesk::config::RECYCLE_DAYS = 30;
  }
  // Deletes post n, titled "T<n>", on day n of January 2024.
  void Deleted(int n, const std::string& slug) {
    // The folder follows n and not the slug, so two entries can share one slug.
    const fs::path dir = fs::path(dir_.Join("posts/2024")) / ("p" + std::to_string(n));
    WriteAll(dir / "index.md", "---\ntitle: T" + std::to_string(n) + "\n---\nbody");
    const auto at = std::chrono::sys_days(std::chrono::year(2024) / 1 / n) + 10h;
    // The bin reads the time through this hook, so the entry is stamped 10:00 on day n. The clock
    // then stands still until the next call or TearDown.
    recycle::detail::now = [at] { return at; };
    auto moved = recycle::MoveToRecycle(slug, dir.string(), "T" + std::to_string(n));
    ASSERT_TRUE(moved) << moved.error();
  }
  json Reply() {
    // A timeout marks the test as failed but does not end it, so a null value is returned in place
    // of the missing reply.
    auto r = emu_->WaitReply(kChat, 10s);
    EXPECT_TRUE(r);
    return r ? *r : json();
  }
  // Joins label and callback data of each button in the first row, as in ▶trash_2. A message
  // without a keyboard gives an empty list.
  std::vector<std::string> Buttons(const json& r) {
    std::vector<std::string> got;
    if (!r.contains("reply_markup")) return got;
    for (const auto& b : r["reply_markup"]["inline_keyboard"][0]) got.push_back(b["text"].get<std::string>() + b["callback_data"].get<std::string>());
    return got;
  }

  testsupport::TempDir dir_;
  botdesk::tghandlers::Config cfg_;
  botdesk::tghandlers::Handlers h_{cfg_};
};

}  // namespace

TEST_F(Bin, TrashPagesNewestFirstWithButtons) {
  (void)h_.dispatchTrash(kChat, "");
  EXPECT_EQ(Reply()["text"], "🗑 回收站是空的。");

  // Together with the next line this makes seven entries, a page of five and one of two. The sixth
  // has markup characters in its slug to show that the command is escaped.
  for (int n = 1; n <= 6; ++n) Deleted(n, n == 6 ? "s<&>" : "s" + std::to_string(n));
  // The name s1 is already taken in the bin, so this entry is listed as s1~20240107-100000, the
  // slug with the time of deletion.
  Deleted(7, "s1");  // a second entry of one slug
  (void)h_.dispatchTrash(kChat, "");
  json first = Reply();
  EXPECT_EQ(first["text"],
            "🗑 <b>回收站</b>  共7篇 · 第1/2页\n"
            "▫️ <b>T7</b>\n    <code>/restore s1~20240107-100000</code>  删除 2024-01-07 · 到期 2024-02-06\n"
            "▫️ <b>T6</b>\n    <code>/restore s&lt;&amp;&gt;</code>  删除 2024-01-06 · 到期 2024-02-05\n"
            "▫️ <b>T5</b>\n    <code>/restore s5</code>  删除 2024-01-05 · 到期 2024-02-04\n"
            "▫️ <b>T4</b>\n    <code>/restore s4</code>  删除 2024-01-04 · 到期 2024-02-03\n"
            "▫️ <b>T3</b>\n    <code>/restore s3</code>  删除 2024-01-03 · 到期 2024-02-02");
  EXPECT_EQ(Buttons(first), (std::vector<std::string>{"▶trash_2"}));

  // A page past the end falls back to the last one, while a word or a negative number gives the
  // first.
  struct Case {
    std::string page;
    std::string header;
    std::vector<std::string> buttons;
  } cases[] = {
      {"2", "共7篇 · 第2/2页", {"◀trash_1"}},
      {"99", "共7篇 · 第2/2页", {"◀trash_1"}},
      {"abc", "共7篇 · 第1/2页", {"▶trash_2"}},
      {"-1", "共7篇 · 第1/2页", {"▶trash_2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // Goes through Trash and expects the same paging as from dispatchTrash.
    h_.Trash(kChat, c.page);
    json r = Reply();
    EXPECT_TRUE(r["text"].get<std::string>().starts_with("🗑 <b>回收站</b>  " + c.header + "\n")) << r["text"];
    EXPECT_EQ(Buttons(r), c.buttons);
  }
  h_.Trash(kChat, "2");
  std::string last = Reply()["text"];
  EXPECT_NE(last.find("/restore s2</code>"), std::string::npos) << last;
  EXPECT_NE(last.find("/restore s1</code>"), std::string::npos) << last;

  // A folder without record is no entry the user can act on.
  WriteAll(fs::path(dir_.Join("bin/posts/stray/index.md")), "x");
  // Takes out five of the seven entries and leaves the two with slug s1. If the stray folder were
  // counted, the header below would say 3.
  for (int n = 2; n <= 6; ++n) ASSERT_TRUE(recycle::RestoreFromRecycle(n == 6 ? "s<&>" : "s" + std::to_string(n)));
  (void)h_.dispatchTrash(kChat, "1");
  json two = Reply();
  EXPECT_TRUE(two["text"].get<std::string>().starts_with("🗑 <b>回收站</b>  共2篇 · 第1/1页\n"));
  EXPECT_FALSE(two.contains("reply_markup"));
}

TEST_F(Bin, RestoreAnswers) {
  Deleted(1, "hello");
  const std::string original = dir_.Join("posts/2024/p1");
  // Kept whole, so that later rows can damage the record and then put it back.
  const std::string record = testsupport::ReadAll(dir_.Join("bin/meta/hello.json"));
  // The rows share one bin and must run in this order. hello survives the two refused restores,
  // comes back once its record is mended, and is therefore unknown in the row after that.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reply;
  } cases[] = {
      {"", nullptr, "♻️ 用法：/restore 名称\n先用 /trash 查看。"},
      {"  ", nullptr, "♻️ 用法：/restore 名称\n先用 /trash 查看。"},
      {"<nope>", nullptr, "❌ 回收站中没有 &lt;nope&gt;。先用 /trash 查看。"},
      {"hello",
       [&] {
         // Changes one field and leaves the record readable, so the refusal comes from the path
         // and not from the parsing.
         auto j = json::parse(record);
         j["originalPath"] = "/etc/x";
         WriteAll(dir_.Join("bin/meta/hello.json"), j.dump());
       },
       "❌ 原路径不在文章目录内，未恢复。"},
      {"hello", [&] { WriteAll(dir_.Join("bin/meta/hello.json"), "{"); },
       "❌ 回收站条目已损坏，无法恢复：restore hello: record is no JSON object"},
      {" hello ", [&] { WriteAll(dir_.Join("bin/meta/hello.json"), record); }, "♻️ <b>T1</b> 已恢复。"},
      {"hello", nullptr, "❌ 回收站中没有 hello。先用 /trash 查看。"},
      // A new post took the place meanwhile: the old one comes back beside it.
      {"p1",
       [&] {
         // The earlier restore put the post back at its old place, so it can be deleted once more,
         // this time under the name p1.
         ASSERT_TRUE(recycle::MoveToRecycle("p1", original, "T1"));
         WriteAll(fs::path(original) / "index.md", "---\ntitle: New\n---\n");
       },
       "♻️ <b>T1</b> 已恢复。\nℹ️ 原位置已有文章，已恢复为 <code>p1-2</code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " → " + c.reply);
    // Rows without a step of their own use the bin as the row before left it.
    if (c.arrange) c.arrange();
    h_.Restore(kChat, c.name);
    EXPECT_EQ(Reply()["text"], c.reply);
  }
  // The new post keeps the slug p1 and its title. The restored one gets the suffix -2 on its
  // folder as well as on its slug.
  auto post = corveldesk::pkg::posts::GetPost("p1");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->FrontMatter.Title, "New");
  auto back = corveldesk::pkg::posts::GetPost("p1-2");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->DirPath, original + "-2");
}

TEST_F(Bin, ErrorsShowNoServerPath) {
  using botdesk::tghandlers::detail::SiteRelative;
  // One setting ends without a slash and the other with one, and both must be recognised. The
  // posts folder vanishes from the text, while the bin's folder is replaced by a label. Only
  // strings are compared, so the folders need not exist.
  corveldesk::config::CONTENT_DIR = "/srv/blog/content/posts";
  corveldesk::config::RECYCLE_DIR = "/srv/blog/recycle/";
  EXPECT_EQ(SiteRelative("rename /srv/blog/content/posts/2024/a /srv/blog/recycle/posts/a: denied"),
            "rename 2024/a 回收站/posts/a: denied");
  // postsX merely begins like the posts folder. A match has to end at a whole folder name, so this
  // text stays as it is.
  EXPECT_EQ(SiteRelative("remove /srv/blog/content/postsX/a"), "remove /srv/blog/content/postsX/a");
}

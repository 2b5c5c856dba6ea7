// The recycle bin from the chat, end to end: deleting one slug twice, the
// paged bin, restoring a post onto the blog and the Hugo site, tapped edit
// links, search, and the purge task.
#include <regex>

#include "platform/platform.hpp"
#include "tests/bot/bot_fixture.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

// Drives the real bot through the emulator and checks both what it says in the chat and what it
// leaves on disk. Posts and bin entries are written as plain files, and the bot picks them up when
// a command or a purge round reads the folders. Replies are taken one by one, so a command whose
// reply is not taken would shift each later check onto the wrong text. The purge test has no chat
// at all: there, log lines tell when a round has done its work.
class Bin : public BotTest {
 protected:
  // The closing "---" is appended directly, so front has to end with a newline or the front matter
  // never closes.
  void Post(const std::string& year, const std::string& folder, const std::string& front, const std::string& body) {
    WriteAll(Site("content/posts/" + year + "/" + folder + "/index.md"), "---\n" + front + "---\n" + body);
  }
  // A bin entry as an earlier run left it; the record lands whole, as the bot writes it.
  void Entry(const std::string& name, const std::string& deleted, const std::string& expires) {
    // The post goes in before its record, so a purge round that sees the record also finds the
    // folder.
    WriteAll(Site("recycle/posts/" + name + "/index.md"), "---\ntitle: " + name + "\n---\n");
    // Both times are stored exactly as passed, which lets a test mix "Z" and "+08:00" forms. The
    // original path is never created.
    json record = {{"deletedAt", deleted}, {"expiresAt", expires}, {"originalPath", Site("content/posts/2020/" + name).string()},
                   {"slug", name}, {"title", name}};
    // Purge rounds may run while this writes. A rename within one folder shows the record complete
    // or not at all, never as half a JSON text.
    WriteAll(Site("recycle/meta/." + name + ".tmp"), record.dump(2));
    fs::rename(Site("recycle/meta/." + name + ".tmp"), Site("recycle/meta/" + name + ".json"));
  }
  // Returns the whole message, for checks that need the keyboard as well as the text. ASSERT_
  // macros need a void function, so a timeout records a failure and yields a null json.
  json Next() {
    auto r = emu_.WaitReply(kChat, 10s);
    EXPECT_TRUE(r);
    return r ? *r : json();
  }
};

TEST_F(Bin, DeleteOneSlugTwiceThenRestoreOntoTheBlogAndTheSite) {
  fs::copy(fs::path(CORVEL_SOURCE_DIR) / "site-template", Site(), fs::copy_options::recursive);
  // Two folders in different years claim the slug "same", so their names collide once both are in
  // the bin.
  Post("2023", "2023-05-01-same", "title: Older Same\ndate: 2023-05-01\nslug: same\n", "older body\n");
  Post("2024", "2024-05-01-same", "title: Newer Same\ndate: 2024-05-01\nslug: same\n", "newer body\n");
  // These carry no slug line and are addressed as p1 to p4, the folder name without its date. With
  // the two above they make six entries, one more than a page of five holds.
  for (int i = 1; i <= 4; ++i) {
    Post("2024", "2024-01-0" + std::to_string(i) + "-p" + std::to_string(i),
         "title: Post " + std::to_string(i) + "\ndate: 2024-01-0" + std::to_string(i) + "\n", "body\n");
  }
  StartBot({{"RECYCLE_DAYS", "7"}});

  // The first in walk order goes first; the second deletion must not destroy it.
  EXPECT_EQ(Say("/delete same"), "🗑 <b>Older Same</b> 已移入回收站（7天后自动清除）。");
  EXPECT_EQ(Say("/delete same"), "🗑 <b>Newer Same</b> 已移入回收站（7天后自动清除）。");
  for (int i = 1; i <= 4; ++i) EXPECT_NE(Say("/delete p" + std::to_string(i)).find("已移入回收站"), std::string::npos);
  EXPECT_EQ(Say("/list"), "📭 暂无文章。");
  // The older post still has its own text, so the second deletion neither overwrote it nor merged
  // into it.
  EXPECT_EQ(ReadAll(Site("recycle/posts/same/index.md")), "---\ntitle: Older Same\ndate: 2023-05-01\nslug: same\n---\nolder body\n");

  EXPECT_TRUE(emu_.SendText(kChat, "/trash"));
  json page1 = Next();
  std::string text = page1["text"];
  EXPECT_TRUE(text.starts_with("🗑 <b>回收站</b>  共6篇 · 第1/2页\n")) << text;
  EXPECT_EQ(page1["reply_markup"]["inline_keyboard"], json::parse(R"([[{"text":"▶","callback_data":"trash_2"}]])"));
  auto query = emu_.PressButton(kChat, "trash_2");
  ASSERT_TRUE(query);
  json page2 = Next();
  EXPECT_TRUE(page2["text"].get<std::string>().starts_with("🗑 <b>回收站</b>  共6篇 · 第2/2页\n")) << page2["text"];
  EXPECT_EQ(page2["reply_markup"]["inline_keyboard"], json::parse(R"([[{"text":"◀","callback_data":"trash_1"}]])"));
  // The answer must carry the id of this very press. It is waited for separately because it is a
  // call of its own, not a chat message.
  EXPECT_TRUE(emu_.WaitCall("answerCallbackQuery",
                            [&](const testsupport::Call& c) { return c.body["callback_query_id"] == *query; }, 5s));

  // Every entry shows once, with the name /restore takes.
  text += "\n" + page2["text"].get<std::string>();
  std::map<std::string, std::string> names;  // title -> entry name
  // Captures title, entry name, deletion date and expiry date. The name group takes anything up to
  // "<", so suffixed names match too.
  const std::regex entry("<b>([^<]+)</b>\n    <code>/restore ([^<]+)</code>  删除 (\\d{4}-\\d{2}-\\d{2}) · 到期 (\\d{4}-\\d{2}-\\d{2})");
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    EXPECT_EQ((*it)[3], Today());
    names[(*it)[1]] = (*it)[2];
  }
  // An entry shown on both pages would collapse into one key and a skipped one would be absent, so
  // six keys prove that the pages neither overlap nor leave a gap.
  ASSERT_EQ(names.size(), 6u) << text;
  EXPECT_EQ(names["Older Same"], "same");
  // The second entry gets a suffix of eight and six digits, as in same~20240501-093000. Only the
  // shape is checked, since the moment of deletion is not known.
  EXPECT_TRUE(std::regex_match(names["Newer Same"], std::regex("same~\\d{8}-\\d{6}"))) << names["Newer Same"];
  EXPECT_TRUE(fs::exists(Site("recycle/meta/" + names["Newer Same"] + ".json")));

  EXPECT_EQ(Say("/restore same"), "♻️ <b>Older Same</b> 已恢复。");
  // The newer post also has the slug "same" and is still in the bin, yet this finds nothing:
  // /restore goes by entry name, not by slug.
  EXPECT_EQ(Say("/restore same"), "❌ 回收站中没有 same。先用 /trash 查看。");
  EXPECT_EQ(Say("/list"), "📋 <b>文章列表</b>  共1篇 · 第1/1页\n✅ Older Same  <code>/edit_same</code>  2023-05-01");
  // Six entries less the restored one leave five, which fit on a single page.
  EXPECT_TRUE(Say("/trash").starts_with("🗑 <b>回收站</b>  共5篇 · 第1/1页\n"));

  // The site renders the restored post again.
  auto hugo = testsupport::ChildProgram::Start({.path = "hugo",
                                                .args = {"--source", Site().string(), "--destination",
                                                         Site("public").string(), "--cacheDir",
                                                         Site("hugo-cache").string(), "--quiet"}});
  ASSERT_TRUE(hugo) << hugo.error();
  auto built = hugo->WaitExit(60s);
  // Three things can go wrong here: Hugo runs past the minute, ends abnormally, or exits with a
  // nonzero code.
  ASSERT_TRUE(built && built->exited && built->code == 0) << hugo->Output();
  std::string page;
  // The page is found by its heading, so the test does not depend on the URL Hugo gives the post.
  // If none matches, page stays empty and the check below fails.
  for (const auto& e : fs::recursive_directory_iterator(Site("public/posts"))) {
    if (e.path().filename() == "index.html" && ReadAll(e.path()).find("<h1>Older Same</h1>") != std::string::npos) {
      page = ReadAll(e.path());
    }
  }
  EXPECT_NE(page.find("older body"), std::string::npos) << "no page of the restored post";
  EXPECT_EQ(ReadAll(Site("public/posts/index.html")).find("Newer Same"), std::string::npos);
}

TEST_F(Bin, TappedEditLinksAndSearch) {
  // The angle brackets test HTML escaping in replies. The tag is the only place where 茶 occurs, so
  // a hit for it proves that tags are searched.
  Post("2024", "2024-02-01-Mixed-Case", "title: Mixed <Case>\ndate: 2024-02-01\ntags: [茶]\n", "mixed body\n");
  Post("2024", "2024-02-02-other", "title: Other\ndate: 2024-02-02\ndraft: true\n", "other body\n");
  StartBot();
  std::string listing = Say("/list");
  EXPECT_NE(listing.find("<code>/edit_Mixed-Case</code>"), std::string::npos) << listing;

  // What the chat copies on a tap, sent back as it is.
  EXPECT_TRUE(Say("/edit_Mixed-Case").starts_with("✏️ <b>Mixed &lt;Case&gt;</b>\n"));
  // Text for an open draft gets no reply, so Say would time out here. The preview then shows it
  // after the old body, parted by a blank line.
  Write("more text");
  EXPECT_NE(Say("/preview").find("mixed body\n\nmore text"), std::string::npos);
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");
  // The slug is matched as written: another case is another slug.
  EXPECT_EQ(Say("/edit_mixed-case"), "❌ 未找到该文章。");
  // Case is ignored in the command word, though not in the slug after it.
  EXPECT_TRUE(Say("/EDIT_other").starts_with("✏️ <b>Other</b>\n"));
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");

  EXPECT_EQ(Say("/search 茶"), "🔍 <b>茶</b>  共找到1篇\n✅ Mixed &lt;Case&gt;  <code>/edit_Mixed-Case</code>  2024-02-01");
  // The word is in the title and in the body, yet the post is listed once and without the body
  // mark 正文. The icon 📝 shows that it is a draft.
  EXPECT_EQ(Say("/search OTHER"), "🔍 <b>OTHER</b>  共找到1篇\n📝 Other  <code>/edit_other</code>  2024-02-02");
  // The text is searched too; such hits come after the others and say so.
  EXPECT_EQ(Say("/search MIXED"), "🔍 <b>MIXED</b>  共找到1篇\n✅ Mixed &lt;Case&gt;  <code>/edit_Mixed-Case</code>  2024-02-01");
  // The phrase is matched as a whole: "body" alone occurs in both posts, but only this one
  // contains "other body".
  EXPECT_EQ(Say("/search other body"), "🔍 <b>other body</b>  共找到1篇\n📝 Other  <code>/edit_other</code>  2024-02-02 · 正文");
  EXPECT_EQ(Say("/search nowhere"), "📭 没有找到相关文章。");
  EXPECT_EQ(Say("/search"), "🔍 用法：/search 关键词");
}

TEST_F(Bin, PurgesAtStartAndOnEveryRound) {
  // One entry is long expired and the other expires in 2999, so a round must compare the dates and
  // not just empty the bin.
  Entry("old", "2020-01-01T00:00:00Z", "2020-01-31T00:00:00Z");
  Entry("kept", "2020-01-01T00:00:00Z", "2999-01-01T00:00:00+08:00");
  // A record that is not valid JSON must neither stop the round nor cost the post its folder.
  WriteAll(Site("recycle/posts/broken/index.md"), "x");
  WriteAll(Site("recycle/meta/broken.json"), "{");
  // Rounds a tenth of a second apart instead of an hour.
  StartBot({{"CORVELBOT_TEST_PURGE_INTERVAL_MS", "100"}}, /*with_token=*/false);
  ASSERT_TRUE(bot_.WaitForLine("level=INFO msg=\"recycle purged\" svc=corvelbot slug=old deletedAt=2020-01-01T00:00:00Z", 10s));
  // Checked without waiting, so the log line has to come after both the folder and the record are
  // gone.
  EXPECT_FALSE(fs::exists(Site("recycle/posts/old")));
  EXPECT_FALSE(fs::exists(Site("recycle/meta/old.json")));

  // Added while the bot runs, after the first purge was logged, so the purge at start alone cannot
  // account for its removal.
  Entry("later", "2021-01-01T00:00:00+08:00", "2021-01-08T00:00:00+08:00");
  ASSERT_TRUE(bot_.WaitForLine("msg=\"recycle purged\" svc=corvelbot slug=later deletedAt=2021-01-01T00:00:00+08:00", 10s));
  EXPECT_FALSE(fs::exists(Site("recycle/posts/later")));
  EXPECT_TRUE(fs::exists(Site("recycle/posts/kept/index.md")));
  EXPECT_TRUE(fs::exists(Site("recycle/posts/broken/index.md")));
  const std::string out = bot_.Output();
  size_t warned = 0;
  // Searching on from at + 1 steps past the match just counted.
  for (size_t at = out.find("msg=\"recycle entry unreadable\" svc=corvelbot name=broken"); at != std::string::npos;
       at = out.find("msg=\"recycle entry unreadable\" svc=corvelbot name=broken", at + 1)) {
    ++warned;
  }
  // The broken record stays in place for later rounds, but the warning must not be repeated for
  // each of them.
  EXPECT_EQ(warned, 1u) << out;
}

}  // namespace
}  // namespace bottest

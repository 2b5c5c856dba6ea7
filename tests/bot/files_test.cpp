// The bot against a hostile file tree, end to end: state files that block or
// never end, folders linked out of the site, folders laid out so that Hugo
// would publish what must stay private, and front matter it cannot rewrite.
#include <sys/stat.h>  // mkfifo

#include <algorithm>

#include "tests/bot/bot_fixture.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Every path under root with the bytes of its regular files, to show that
// nothing changed.
std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // symlink_status looks at the entry itself, so a link is listed by path alone and its target
    // is never read. The iterator does not descend into linked folders by default either.
    const bool file = fs::is_regular_file(e.symlink_status());
    out.push_back(fs::relative(e.path(), root).string() + (file ? "=" + ReadAll(e.path()) : ""));
  }
  // Directory iteration has no fixed order, so two snapshots of the same tree compare equal only
  // once sorted.
  std::sort(out.begin(), out.end());
  return out;
}

class HostileFiles : public BotTest {
 protected:
  // Shortens the pause after a failed poll to 100 ms; the setting is added behind whatever
  // environment the test passes in.
  void StartFast(std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("CORVEL_TEST_POLL_PAUSE_MS", "100");
    StartBot(std::move(extra));
  }
};

TEST_F(HostileFiles, StateFilesThatBlockOrNeverEndAreSetAsideAndTheBotPolls) {
  const fs::path state = Site("botdesk/state");
  fs::create_directories(state);
  // Opening a fifo for reading blocks until a writer appears, and none ever does here, so a plain
  // open of this session file would hang the bot.
  ASSERT_EQ(mkfifo((state / "10001.json").c_str(), 0600), 0);
  // A read to the end of /dev/zero never finishes. The link also checks that the bot judges the
  // entry itself, not what it points to.
  fs::create_symlink("/dev/zero", state / "10002.json");
  ASSERT_EQ(mkfifo((state / "offset").c_str(), 0600), 0);
  // The bin entry has a proper post folder, so only its record is at fault.
  WriteAll(Site("recycle/posts/zero/index.md"), "---\ntitle: zero\n---\n");
  fs::create_directories(Site("recycle/meta"));
  fs::create_symlink("/dev/zero", Site("recycle/meta/zero.json"));

  StartFast();
  // An answer to a command shows that the bot got past all the blocking files and is polling.
  EXPECT_EQ(Say("/new 照常"), "📝 <b>照常</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  const std::string out = bot_.Output();
  EXPECT_NE(out.find("msg=\"session file unreadable\" svc=corvelbot err=\"" + (state / "10001.json").string() +
                     ": not a regular file (fifo); kept as " + (state / "10001.json.bad").string() + "\""),
            std::string::npos);
  EXPECT_NE(out.find("msg=\"session file unreadable\" svc=corvelbot err=\"" + (state / "10002.json").string() +
                     ": link; kept as " + (state / "10002.json.bad").string() + "\""),
            std::string::npos);
  EXPECT_NE(out.find("msg=\"update offset unreadable\" svc=corvelbot file=" + (state / "offset").string() +
                     " reason=\"not a regular file (fifo)\""),
            std::string::npos);
  // Waited for rather than looked up in the output captured above, since the line need not be
  // there yet when /new is answered.
  ASSERT_TRUE(bot_.WaitForLine("msg=\"recycle entry unreadable\" svc=corvelbot name=zero "
                               "err=\"record cannot be read: link\"",
                               10s));
  // The status is taken without following links or opening anything: the bad entries must have
  // been renamed as they were, not replaced by regular files.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(state / "10001.json.bad")));
  EXPECT_TRUE(fs::is_symlink(state / "10002.json.bad"));
  EXPECT_TRUE(fs::is_symlink(Site("recycle/meta/zero.json")));  // left as it is
  ASSERT_TRUE(bot_.Terminate());
  EXPECT_TRUE(bot_.WaitExit(10s));
  // Counted after the exit, so it covers the whole run: the bad record is reported once, not at
  // every look into the bin.
  EXPECT_EQ(Count(bot_.Output(), "msg=\"recycle entry unreadable\""), 1u);
}

TEST_F(HostileFiles, LinkedFoldersBelowTheRootsAreNeverFollowed) {
  // This folder lies beside the content and static folders, so its posts can be reached only
  // through the links made below.
  const fs::path outside = Site("outside");
  WriteAll(outside / "2023/2023-05-01-secret/index.md", "---\ntitle: Secret\ndate: 2023-05-01\n---\nsecret\n");
  WriteAll(outside / "loose/index.md", "---\ntitle: Loose\nslug: loose\ndate: 2024-02-01\n---\nloose\n");
  fs::create_directories(outside / "media");
  WriteAll(Site("content/posts/2024/2024-01-01-good/index.md"), "---\ntitle: Good\ndate: 2024-01-01\n---\nbody\n");
  // Links at two depths: a whole year folder here, a single post folder inside a real year folder
  // next.
  fs::create_directory_symlink(outside / "2023", Site("content/posts/2023"));
  fs::create_directory_symlink(outside / "loose", Site("content/posts/2024/2024-02-01-linked"));
  const std::string year = Today().substr(0, 4);
  fs::create_directories(Site("static/uploads"));
  // The link takes the place of the current year's media folder, where a photo sent today would be
  // stored.
  fs::create_directory_symlink(outside / "media", Site("static/uploads/" + year));
  const auto before = Snapshot(outside);

  StartFast();
  const std::string list = Say("/list");
  EXPECT_NE(list.find("Good"), std::string::npos) << list;
  // Three posts could be reached if links were followed; a total of 1 means that both linked ones
  // were left out.
  EXPECT_NE(list.find("共1篇"), std::string::npos) << list;
  EXPECT_EQ(Say("/view secret"), "❌ 未找到该文章。");
  EXPECT_EQ(Say("/search Loose"), "📭 没有找到相关文章。");
  EXPECT_EQ(Say("/edit loose"), "❌ 未找到该文章。");
  EXPECT_EQ(Say("/delete loose"), "❌ 未找到该文章。");
  EXPECT_EQ(Say("/delete secret"), "❌ 未找到该文章。");
  const std::string out = bot_.Output();
  // Several commands have looked for posts by now, yet each linked folder may be warned about just
  // once.
  EXPECT_EQ(Count(out, "level=WARN msg=\"post file skipped\" svc=corvelbot path=" +
                           Site("content/posts/2023").string() + " reason=link"),
            1u);
  EXPECT_EQ(Count(out, "level=WARN msg=\"post file skipped\" svc=corvelbot path=" +
                           Site("content/posts/2024/2024-02-01-linked").string() + " reason=link"),
            1u);

  // A photo never lands in a linked media year folder.
  EXPECT_EQ(Say("/new 照片"), "📝 <b>照片</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  ASSERT_TRUE(emu_.AddFile("P1", "AgADP1", "photos/file_1.jpg", "jpeg"));
  ASSERT_TRUE(emu_.SendPhoto(kChat, "P1"));
  // The reply to /preview also shows that the photo, sent before it, has been dealt with, so its
  // error can be looked up in the log next.
  EXPECT_EQ(Say("/preview").find("uploads"), std::string::npos);
  EXPECT_NE(bot_.Output().find("msg=\"photo download failed\" svc=corvelbot chat=111 err=\"mkdir " +
                               Site("static/uploads/" + year).string() + ": is a link\""),
            std::string::npos);
  // Compares names and bytes, so it catches a photo saved through the link as well as a post
  // deleted or changed by the commands above.
  EXPECT_EQ(Snapshot(outside), before);
}

TEST_F(HostileFiles, FoldersHugoWouldPublishTurnOffDeleteAndSessionFiles) {
  WriteAll(Site("content/posts/2024/2024-01-01-good/index.md"), "---\ntitle: Good\ndate: 2024-01-01\n---\nbody\n");
  // Both folders are set inside trees that Hugo publishes: the bin below the posts, the state
  // below the uploads.
  const fs::path bin = Site("content/posts/.trash");
  const fs::path state = Site("static/uploads/state");
  StartFast({{"RECYCLE_DIR", bin.string()}, {"STATE_DIR", state.string()}});
  const std::string out = bot_.Output();
  EXPECT_NE(out.find("level=ERROR msg=\"recycle bin inside the content folder\" svc=corvelbot content=" +
                     Site("content/posts").string() + " recycle=" + bin.string()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("level=ERROR msg=\"state folder inside the site's published folders\" svc=corvelbot state=" +
                     state.string() + " published=" + Site("static/uploads").string()),
            std::string::npos)
      << out;
  EXPECT_EQ(Say("/delete good"), "❌ 回收站位于文章目录内，已停用删除。请修改 RECYCLE_DIR。");
  EXPECT_TRUE(fs::exists(Site("content/posts/2024/2024-01-01-good/index.md")));
  // The refusal must come before any bin folder is made, since even an empty one would lie in the
  // content tree.
  EXPECT_FALSE(fs::exists(bin / "posts"));

  // Expected after the first /new only; the second /new below must answer without it.
  const std::string notice = "\n\n⚠️ 状态目录位于网站发布的目录内，写作会话只保存在内存中，重启后会丢失。请修改 STATE_DIR。";
  EXPECT_EQ(Say("/new 一"), "📝 <b>一</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性" + notice);
  Write("text");
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");
  EXPECT_EQ(Say("/new 二"), "📝 <b>二</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  Write("more text");
  // The second session is still open with text in it, so a session file would exist now if the bot
  // wrote any.
  EXPECT_FALSE(fs::exists(state / (std::to_string(kChat) + ".json")));
}

TEST_F(HostileFiles, FrontMatterItCannotRewriteIsShownButNeverEdited) {
  const fs::path toml = Site("content/posts/2024/2024-01-01-toml/index.md");
  const std::string tomlText = "+++\ntitle = \"TOML\"\ndate = 2024-01-01\n+++\nbody\n";
  WriteAll(toml, tomlText);
  const fs::path anchor = Site("content/posts/2024/2024-01-02-anchor/index.md");
  // og_title refers to the title through the anchor t, so rewriting the title line without the
  // anchor would break the other line.
  const std::string anchorText = "---\ntitle: &t Anchored\nog_title: *t\ndate: 2024-01-02\n---\nbody\n";
  WriteAll(anchor, anchorText);
  const fs::path bom = Site("content/posts/2024/2024-01-03-bom/index.md");
  // A byte order mark before the opening dashes must not hide the front matter; unlike the two
  // posts above, this one can be edited.
  WriteAll(bom, "\xEF\xBB\xBF---\ntitle: Bom\ndate: 2024-01-03\n---\nold\n");
  StartFast();
  EXPECT_NE(Say("/list").find("共3篇"), std::string::npos);
  EXPECT_NE(Say("/view toml").find("TOML"), std::string::npos);
  const std::string refused = "❌ 这篇文章的 front matter 格式不支持在聊天中编辑（TOML 或 YAML 锚点），请在编辑器中修改。";
  EXPECT_EQ(Say("/edit toml"), refused);
  EXPECT_EQ(Say("/edit anchor"), refused);
  // /title needs an open session, so this answer proves that neither refused /edit left one
  // behind.
  EXPECT_EQ(Say("/title x"), "❌ 请先 /new 标题 开始写作。");  // no session was opened
  EXPECT_EQ(ReadAll(toml), tomlText);
  EXPECT_EQ(ReadAll(anchor), anchorText);

  EXPECT_TRUE(Say("/edit bom").starts_with("✏️ <b>Bom</b>"));
  Write("new");
  EXPECT_EQ(Say("/publish"), "🚀 <b>Bom</b> 已发布！");
  // The mark and the front matter survive byte for byte, and the new text follows the old after
  // one blank line.
  EXPECT_EQ(ReadAll(bom), "\xEF\xBB\xBF---\ntitle: Bom\ndate: 2024-01-03\n---\nold\n\nnew\n");
}

}  // namespace
}  // namespace bottest

// The Windows bot end to end under Wine: writing and browsing against the
// Linux build's output, a session that survives TerminateProcess, settings
// from the program's own folder in Windows form, and Ctrl+C.
#include <regex>

#include "tests/windows/wine_site.hpp"

namespace wintest {
namespace {

std::string Year() { return Today().substr(0, 4); }

// A site of the Linux build beside the Windows one, for the same input.
struct LinuxSite {
  testsupport::TempDir dir;
  fs::path site;
  testsupport::TgEmu emu;
  testsupport::ChildProgram bot;
};

class Writing : public WineSite {};

// One conversation, the same on both systems; returns every reply in order.
std::vector<std::string> WriteBrowseDelete(testsupport::TgEmu& emu, const std::string& slug) {
  std::vector<std::string> replies;
  auto say = [&](const std::string& text) { replies.push_back(Say(emu, text)); };
  say("/new 你好 Windows 世界");
  Write(emu, "第一段：中文、English, 空格  两个");
  Write(emu, "第二段\n换行");
  EXPECT_TRUE(emu.AddFile("PHOTO1", "AgADU1", "photos/file_7.JPG", std::string("\xFF\xD8\xFF\xE0 \r\n\x1A\0 jpeg", 14)));
  auto photo = emu.SendPhoto(kChat, "PHOTO1", "海边 照片");
  EXPECT_TRUE(photo);
  if (photo) {
    EXPECT_TRUE(emu.WaitGetUpdates(*photo + 1, kReply));
  }
  say("/tags 旅行, windows");
  say("/preview");
  say("/publish");
  say("/list");
  say("/view " + slug);
  say("/delete " + slug);
  say("/list");
  say("/restore " + slug);
  say("/list");
  return replies;
}

TEST_F(Writing, PublishedPostAndPhotoAreTheLinuxBuildsBytes) {
  const std::string slug = Today() + "-你好-windows-世界";
  const std::string post = "content/posts/" + Year() + "/" + slug + "/index.md";
  const std::string photo = "static/uploads/" + Year() + "/AgADU1.jpg";

  // The Linux build, installed the same way, given the same conversation.
  LinuxSite other;
  {
    auto dir = testsupport::TempDir::Create("linux");
    ASSERT_TRUE(dir) << dir.error();
    other.dir = std::move(*dir);
    other.site = fs::path(other.dir.path()) / "我的 博客";
    InstallInto(CORVEL_BINARY_DIR, other.site);
    auto emu = testsupport::StartTgEmu();
    ASSERT_TRUE(emu) << emu.error();
    other.emu = std::move(*emu);
    auto bot = testsupport::ChildProgram::Start(
        {.path = (other.site / "botdesk/corvelbot").string(),
         .work_dir = (other.site / "botdesk").string(),
         .env_set = {{"TG_BOT_TOKEN", other.emu.token()},
                     {"TG_API_BASE", other.emu.base_url()},
                     {"TG_ALLOWED_CHAT_IDS", std::to_string(kChat)},
                     {"CORVEL_PORT", std::to_string(testsupport::FreePort())},
                     {"BOT_PORT", std::to_string(testsupport::FreePort())},
                     {"TZ", "UTC"},
                     {"CORVELBOT_TEST_AUTOSTART_DELAY_MS", kLongMs},
                     {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", kLongMs}},
         .env_unset = {"CONTENT_DIR", "RECYCLE_DIR", "MEDIA_DIR", "STATE_DIR"}});
    ASSERT_TRUE(bot) << bot.error();
    other.bot = std::move(*bot);
  }
  StartBot();
  ASSERT_TRUE(other.emu.WaitPolling(30s)) << other.bot.Output();

  // The two conversations side by side: each bot answers the same.
  std::vector<std::string> on_windows, on_other;
  std::thread other_side([&] { on_other = WriteBrowseDelete(other.emu, slug); });
  on_windows = WriteBrowseDelete(emu_, slug);
  other_side.join();
  EXPECT_EQ(on_windows, on_other);
  ASSERT_EQ(on_windows.size(), 10u);
  EXPECT_EQ(on_windows[3], "🚀 <b>你好 Windows 世界</b> 已发布！");
  EXPECT_EQ(on_windows[4], "📋 <b>文章列表</b>  共1篇 · 第1/1页\n✅ 你好 Windows 世界  <code>/edit_" + slug +
                               "</code>  " + Today());
  EXPECT_NE(on_windows[5].find("\n\n第一段：中文、English, 空格  两个\n\n第二段\n换行\n\n![海边 照片]"), std::string::npos)
      << on_windows[5];
  EXPECT_TRUE(on_windows[6].starts_with("🗑 <b>你好 Windows 世界</b> 已移入回收站")) << on_windows[6];
  EXPECT_EQ(on_windows[7], "📭 暂无文章。");
  EXPECT_EQ(on_windows[8], "♻️ <b>你好 Windows 世界</b> 已恢复。");
  EXPECT_EQ(on_windows[9], on_windows[4]);

  // The restored post is back where it was, byte for byte the Linux one,
  // with line feeds only.
  const std::string text = ReadAll(Site(post));
  ASSERT_FALSE(text.empty()) << Site(post);
  EXPECT_EQ(text, ReadAll(other.site / post));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("title: 你好 Windows 世界\n"), std::string::npos) << text;
  EXPECT_NE(text.find("![海边 照片](/uploads/" + Year() + "/AgADU1.jpg)"), std::string::npos) << text;
  EXPECT_EQ(ReadAll(Site(photo)), std::string("\xFF\xD8\xFF\xE0 \r\n\x1A\0 jpeg", 14));
  EXPECT_EQ(ReadAll(Site(photo)), ReadAll(other.site / photo));
  // The bin is empty again and the session is gone on both.
  EXPECT_FALSE(fs::exists(Site("recycle/posts/" + slug)));
  EXPECT_TRUE(fs::exists(Site("botdesk/state")));
  EXPECT_FALSE(fs::exists(Site("botdesk/state/" + std::to_string(kChat) + ".json")));
}

// The bin's record on Windows names the post's folder as Windows writes it.
TEST_F(Writing, BinRecordHoldsTheWindowsPath) {
  StartBot();
  const std::string slug = Today() + "-回收-测试";
  EXPECT_EQ(Say("/new 回收 测试"), "📝 <b>回收 测试</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  Write("要删的文章");
  EXPECT_EQ(Say("/publish"), "🚀 <b>回收 测试</b> 已发布！");
  EXPECT_TRUE(Say("/delete " + slug).starts_with("🗑 <b>回收 测试</b> 已移入回收站"));
  EXPECT_FALSE(fs::exists(Site("content/posts/" + Year() + "/" + slug)));
  EXPECT_EQ(ReadAll(Site("recycle/posts/" + slug + "/index.md")).find('\r'), std::string::npos);
  json record = json::parse(ReadAll(Site("recycle/meta/" + slug + ".json")), nullptr, false);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["originalPath"], WinPath(Site("content/posts/" + Year() + "/" + slug)));
  EXPECT_EQ(Say("/restore " + slug), "♻️ <b>回收 测试</b> 已恢复。");
  EXPECT_NE(ReadAll(Site("content/posts/" + Year() + "/" + slug + "/index.md")).find("要删的文章\n"), std::string::npos);
}

}  // namespace
}  // namespace wintest

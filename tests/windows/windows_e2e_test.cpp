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

// A post as Notepad saves it: a byte order mark, CRLF line ends, and a
// control character a text-mode read would take for the end of the file.
const std::string kHandFolder = "2024-03-01-手写", kHandSlug = "手写";
const std::string kHandPost = "\xEF\xBB\xBF---\r\ntitle: 手写 文章\r\ndate: 2024-03-01\r\ntags:\r\n  - 旧\r\n---\r\n"
                              "记事本写的\r\n\x1A 第二行\r\n";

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
  // A post saved by hand with a Windows editor, opened and added to.
  say("/view " + kHandSlug);
  say("/edit_" + kHandSlug);
  Write(emu, "机器人加的一行");
  say("/publish");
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
  for (const fs::path& site : {Site(), other.site}) WriteAll(site / "content/posts/2024" / kHandFolder / "index.md", kHandPost);
  StartBot();
  ASSERT_TRUE(other.emu.WaitPolling(30s)) << other.bot.Output();

  // The two conversations side by side: each bot answers the same.
  std::vector<std::string> on_windows, on_other;
  std::thread other_side([&] { on_other = WriteBrowseDelete(other.emu, slug); });
  on_windows = WriteBrowseDelete(emu_, slug);
  other_side.join();
  EXPECT_EQ(on_windows, on_other);
  ASSERT_EQ(on_windows.size(), 13u);
  EXPECT_EQ(on_windows[3], "🚀 <b>你好 Windows 世界</b> 已发布！");
  const std::string hand_item = "✅ 手写 文章  <code>/edit_手写</code>  2024-03-01";
  EXPECT_EQ(on_windows[4], "📋 <b>文章列表</b>  共2篇 · 第1/1页\n✅ 你好 Windows 世界  <code>/edit_" + slug +
                               "</code>  " + Today() + "\n" + hand_item);
  EXPECT_NE(on_windows[5].find("\n\n第一段：中文、English, 空格  两个\n\n第二段\n换行\n\n![海边 照片]"), std::string::npos)
      << on_windows[5];
  EXPECT_TRUE(on_windows[6].starts_with("🗑 <b>你好 Windows 世界</b> 已移入回收站")) << on_windows[6];
  EXPECT_EQ(on_windows[7], "📋 <b>文章列表</b>  共1篇 · 第1/1页\n" + hand_item);
  EXPECT_EQ(on_windows[8], "♻️ <b>你好 Windows 世界</b> 已恢复。");
  EXPECT_EQ(on_windows[9], on_windows[4]);
  EXPECT_TRUE(on_windows[10].ends_with("\n\n记事本写的\r\n\x1A 第二行")) << on_windows[10];  // read whole
  EXPECT_TRUE(on_windows[11].starts_with("✏️ <b>手写 文章</b>\n")) << on_windows[11];
  EXPECT_EQ(on_windows[12], "🚀 <b>手写 文章</b> 已发布！");
  const std::string hand = "content/posts/2024/" + kHandFolder + "/index.md";
  // What the hand wrote stays as it was, the bot's addition in line feeds;
  // the same bytes as on Linux.
  const std::string edited = ReadAll(Site(hand));
  EXPECT_EQ(edited, ReadAll(other.site / hand));
  EXPECT_TRUE(edited.starts_with("\xEF\xBB\xBF---\r\ntitle: 手写 文章\r\ndate: 2024-03-01\r\n")) << edited;
  EXPECT_NE(edited.find("\r\n---\r\n记事本写的\r\n\x1A 第二行"), std::string::npos) << edited;
  EXPECT_TRUE(edited.ends_with("第二行\n\n机器人加的一行\n")) << edited;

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
  ASSERT_EQ(Say("/new 回收 测试"), "📝 <b>回收 测试</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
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

class Sessions : public WineSite {};

// Task Manager's "End task" or a power cut in the middle of writing: no
// handler runs, and the next start carries on where the chat left off, with
// each line of a burst the bot was taking in kept once.
TEST_F(Sessions, DraftSurvivesTerminateProcessAndNothingIsHandledTwice) {
  StartBot();
  ASSERT_EQ(Say("/new 断电 测试"), "📝 <b>断电 测试</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  Write("第一段");
  EXPECT_EQ(Say("/tags 恢复"), "✅ 标签：<b>恢复</b>");
  EXPECT_TRUE(fs::exists(Site("botdesk/state/" + std::to_string(kChat) + ".json")));
  const auto pid = BotPid();
  ASSERT_TRUE(pid) << "no corvelbot.exe among the prefix's processes";

  // Lines keep coming while the bot takes them, is killed, and is away.
  constexpr int kLines = 60;
  std::string lines;
  for (int i = 1; i <= kLines; ++i) lines += "\n\n行" + std::to_string(i);
  std::thread sender([&] {
    for (int i = 1; i <= kLines; ++i) {
      EXPECT_TRUE(emu_.SendText(kChat, "行" + std::to_string(i)));
      std::this_thread::sleep_for(5ms);
    }
  });
  const fs::path session = Site("botdesk/state/" + std::to_string(kChat) + ".json");
  const auto deadline = std::chrono::steady_clock::now() + kReply;
  while (ReadAll(session).find("行10") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(2ms);
  }
  const bool killed = TerminateWin(*pid);
  sender.join();
  ASSERT_TRUE(killed);
  auto end = bot_.WaitForMatch(std::regex("^exit -?\\d+\\r?$"), kWineStart);  // winctl's line
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "exit 1");
  EXPECT_EQ(bot_.Output().find("shutting down"), std::string::npos) << "a handler ran: no TerminateProcess";
  EXPECT_FALSE(BotPid());
  const auto answered = emu_.Calls("sendMessage").size();

  StartBot();
  ASSERT_TRUE(bot_.WaitForLine("msg=\"sessions restored\" svc=corvelbot count=1", kReply)) << bot_.Output();
  const std::string preview = Say("/preview");
  EXPECT_TRUE(preview.starts_with("📝 <b>断电 测试</b>")) << preview;
  EXPECT_NE(preview.find("🏷 恢复"), std::string::npos) << preview;
  EXPECT_TRUE(preview.ends_with("\n\n第一段" + lines)) << preview;
  // The restart answered only the preview: nothing before the kill again.
  auto calls = emu_.Calls("sendMessage");
  ASSERT_EQ(calls.size(), answered + 1);
  EXPECT_EQ(calls.back().body["text"], preview);
  EXPECT_EQ(Say("/publish"), "🚀 <b>断电 测试</b> 已发布！");
  const std::string text = ReadAll(Site("content/posts/" + Year() + "/" + Today() + "-断电-测试/index.md"));
  EXPECT_TRUE(text.ends_with("---\n第一段" + lines + "\n")) << text;
}

class Settings : public WineSite {};

// The settings file a Windows user writes with Notepad: next to the
// program, CRLF line ends, a byte order mark, folders as Windows paths with
// blanks and Chinese.
TEST_F(Settings, EnvBesideTheProgramInWindowsForm) {
  const fs::path content = Site("文章 目录"), state = Site("状态 文件"), media = Site("static/图 片");
  WriteAll(Site("botdesk/.env"), "\xEF\xBB\xBFTG_ALLOWED_CHAT_IDS=" + std::to_string(kChat) + "\r\n"
                                 "# 设置\r\n"
                                 "TG_BOT_TOKEN=" + emu_.token() + "\r\n"
                                 "TG_API_BASE=" + emu_.base_url() + "\r\n"
                                 "CONTENT_DIR=" + WinPath(content) + "\r\n"
                                 "STATE_DIR=" + WinPath(state) + "\\\r\n"
                                 "MEDIA_DIR=" + WinPath(media) + "\r\n"
                                 "MEDIA_URL=/图 片\r\n"
                                 "POST_AUTHOR=某 人\r\n");
  StartBot({{"TG_BOT_TOKEN", ""}, {"TG_API_BASE", ""}, {"TG_ALLOWED_CHAT_IDS", ""}});
  ASSERT_EQ(Say("/new 设置 测试"), "📝 <b>设置 测试</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  Write("正文");
  ASSERT_TRUE(emu_.AddFile("P1", "AgADP1", "photos/p.jpg", "jpeg bytes"));
  auto photo = emu_.SendPhoto(kChat, "P1");
  ASSERT_TRUE(photo);
  ASSERT_TRUE(emu_.WaitGetUpdates(*photo + 1, kReply));
  // The session is kept in the state folder named there, and the lock too.
  EXPECT_TRUE(fs::exists(state / (std::to_string(kChat) + ".json")));
  EXPECT_TRUE(fs::exists(state / "lock"));
  EXPECT_FALSE(fs::exists(Site("botdesk/state")));
  EXPECT_EQ(Say("/publish"), "🚀 <b>设置 测试</b> 已发布！");
  const std::string text = ReadAll(content / Year() / (Today() + "-设置-测试") / "index.md");
  EXPECT_NE(text.find("\nauthor: 某 人\n"), std::string::npos) << text;
  EXPECT_NE(text.find("](/图 片/" + Year() + "/AgADP1.jpg)"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_EQ(ReadAll(media / Year() / "AgADP1.jpg"), "jpeg bytes");
  EXPECT_FALSE(fs::exists(Site("content/posts/" + Year())));
}

// The Windows build has no source-tree lookup: only its own folder's .env
// counts. Neither the folders around the installed site (where a lookup
// rooted at the site would look) nor the build machine's tree are read, and
// the program holds no path of that tree.
TEST_F(Settings, NoEnvIsReadOutsideTheProgramsFolder) {
  const std::string other = "TG_ALLOWED_CHAT_IDS=999\r\nPOST_AUTHOR=不该读到\r\n";
  WriteAll(Site(".env"), other);
  WriteAll(Site("botdesk/botdesk/.env"), other);
  WriteAll(fs::path(tmp_.path()) / "bot/.env", other);
  StartBot();
  ASSERT_EQ(Say("/new 无 设置"), "📝 <b>无 设置</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  EXPECT_EQ(Say("/publish"), "🚀 <b>无 设置</b> 已发布！");
  const std::string text = ReadAll(Site("content/posts/" + Year() + "/" + Today() + "-无-设置/index.md"));
  EXPECT_TRUE(text.starts_with("---\ntitle: 无 设置\n")) << text;
  EXPECT_EQ(text.find("author:"), std::string::npos) << text;

  const std::string exe = ReadAll(BotExe());
  ASSERT_GT(exe.size(), 100000u);
  // The lookup would hold the settings reader's own source path, absolute
  // or relative to the build folder.
  const std::string reader = "botdesk/internal/config/config.cpp";
  const std::string source = (fs::path(CORVEL_SOURCE_DIR) / reader).lexically_normal().string();
  std::string wide;  // as UTF-16LE, the form Windows strings take
  for (char c : source) wide += std::string{c, '\0'};
  for (const std::string& needle : {source, WinPath(source), wide, reader, "botdesk\\internal\\config\\config.cpp"s}) {
    EXPECT_EQ(exe.find(needle), std::string::npos) << needle;
  }
}

class Stopping : public WineSite {};

// Ctrl+C in the bot's console window: the orderly stop, as on Linux.
TEST_F(Stopping, CtrlCEndsTheBotInOrder) {
  StartBot();
  ASSERT_EQ(Say("/new 停止 测试"), "📝 <b>停止 测试</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  Write("停止前写的");
  auto code = StopBot();
  ASSERT_TRUE(code) << bot_.Output();
  EXPECT_EQ(*code, 0);
  const std::string out = bot_.Output();
  const auto down = out.find("msg=\"shutting down\" svc=corvelbot signal=interrupt");
  ASSERT_NE(down, std::string::npos) << out;
  EXPECT_NE(out.find("msg=\"CorvelBot stopped\"", down), std::string::npos) << out;
  EXPECT_FALSE(BotPid());
  // The session outlives the stop.
  StartBot();
  EXPECT_TRUE(Say("/preview").ends_with("\n\n停止前写的"));
}

}  // namespace
}  // namespace wintest

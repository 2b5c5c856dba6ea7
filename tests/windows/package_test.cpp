// The Windows release zip as a user meets it: what it holds (the installed
// layout beside the site template, texts Notepad and cmd.exe read, every
// setting in the example, no build path, no token), and try-offline.cmd run
// under Wine from a folder whose path holds blanks and Chinese characters.
// Wine has no unzip program, so the zip is unpacked on the Linux side
// (cmake -E tar).
#include <httplib.h>

#include <regex>
#include <set>

#include "tests/windows/wine_site.hpp"
#include "text/text.hpp"

namespace wintest {
namespace {

const fs::path kZip = CORVEL_PACKAGE_ZIP;

// Unpacks the release into dir; a zip older than the Windows build or the
// texts it is packed from would test something else than them.
void Unpack(const fs::path& dir) {
  ASSERT_TRUE(fs::is_regular_file(kZip)) << kZip << ": build it with scripts/build-windows.sh --package";
  std::vector<fs::path> sources = {kWindowsBuild / "botdesk/corvelbot.exe", kWindowsBuild / "tools/tgemu/tgemu.exe"};
  for (const auto& e : fs::directory_iterator(fs::path(CORVEL_SOURCE_DIR) / "packaging/windows")) sources.push_back(e);
  for (const auto& src : sources) {
    ASSERT_GE(fs::last_write_time(kZip), fs::last_write_time(src))
        << kZip << " is older than " << src << ": run scripts/build-windows.sh --package";
  }
  fs::create_directories(dir);
  auto tar = testsupport::ChildProgram::Start(
      {.path = CMAKE_COMMAND_BIN, .args = {"-E", "tar", "xf", kZip.string()}, .work_dir = dir.string()});
  ASSERT_TRUE(tar) << tar.error();
  auto st = tar->WaitExit(60s);
  ASSERT_TRUE(st && st->exited && st->code == 0) << tar->Output();
}

// Every file below root, as relative paths with '/'.
std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).generic_string());
  }
  return out;
}

std::string Utf16le(const std::string& ascii) {
  std::string w;
  for (char c : ascii) w += std::string{c, '\0'};
  return w;
}

// The keys of the settings table in the repository's README.
std::vector<std::string> ReadmeSettingKeys() {
  const std::string readme = ReadAll(fs::path(CORVEL_SOURCE_DIR) / "README.md");
  const size_t from = readme.find("\n## Settings\n");
  const size_t to = readme.find("\n## ", from + 1);
  std::vector<std::string> keys;
  if (from == std::string::npos) return keys;
  std::istringstream lines(readme.substr(from, to - from));
  const std::regex key("`([A-Z][A-Z0-9_]+)`");
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| `")) continue;
    const std::string first = line.substr(0, line.find('|', 1));
    for (std::sregex_iterator it(first.begin(), first.end(), key), end; it != end; ++it) keys.push_back((*it)[1]);
  }
  return keys;
}

// Something shaped like a bot token: six or more digits, ':', then 30 or
// more of [A-Za-z0-9_-] (a regex is far too slow over megabytes of program).
bool HoldsTokenShape(const std::string& s) {
  auto is_tail = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; };
  for (size_t colon = s.find(':'); colon != std::string::npos; colon = s.find(':', colon + 1)) {
    size_t digits = 0, tail = 0;
    while (digits < colon && std::isdigit(static_cast<unsigned char>(s[colon - 1 - digits]))) ++digits;
    while (colon + 1 + tail < s.size() && is_tail(s[colon + 1 + tail])) ++tail;
    if (digits >= 6 && tail >= 30) return true;
  }
  return false;
}

bool EveryLineEndIsCrlf(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return s.ends_with("\r\n");
}

TEST(Package, HoldsTheInstalledLayoutAndTextsForWindowsAndNoBuildPathOrToken) {
  auto tmp = testsupport::TempDir::Create("package");
  ASSERT_TRUE(tmp) << tmp.error();
  const fs::path root = fs::path(tmp->path()) / "unpacked";
  Unpack(root);
  if (HasFatalFailure()) return;
  const std::set<std::string> files = FilesBelow(root);

  // The installed layout, with the template in a folder of its own: beside
  // the programs only two texts, so unzipping into a blog replaces none of
  // its files (a hugo.toml, layouts or content of the zip would).
  std::set<std::string> want = {"botdesk/corvelbot.exe", "botdesk/.env.example", "corveldesk/corvelserver.exe",
                                "pathecho/pathecho.exe", "tools/tgemu.exe", "try-offline.cmd", "README-Windows.txt"};
  for (const auto& f : FilesBelow(fs::path(CORVEL_SOURCE_DIR) / "site-template")) {
    if (!f.ends_with(".keep")) want.insert("site-template/" + f);
  }
  EXPECT_EQ(files, want);
  EXPECT_TRUE(fs::is_directory(root / "site-template/static/uploads"));
  for (const auto& f : FilesBelow(fs::path(CORVEL_SOURCE_DIR) / "site-template")) {
    if (f.ends_with(".keep")) continue;
    EXPECT_EQ(ReadAll(root / "site-template" / f), ReadAll(fs::path(CORVEL_SOURCE_DIR) / "site-template" / f)) << f;
  }

  // No path of the machine that built it, in bytes or in UTF-16, and no
  // token: neither the tests' one nor anything shaped like a bot token.
  std::vector<std::string> paths = {fs::canonical(kWindowsBuild).string(), fs::canonical(CORVEL_SOURCE_DIR).string(),
                                    "/work/", "/home/", "/tmp/", "/build/", "/usr/", "Z:\\", "z:\\"};
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const std::string bytes = ReadAll(root / f);
    ASSERT_FALSE(bytes.empty());
    for (const auto& p : paths) {
      EXPECT_EQ(bytes.find(p), std::string::npos) << p;
      EXPECT_EQ(bytes.find(Utf16le(p)), std::string::npos) << p << " (UTF-16)";
    }
    EXPECT_EQ(bytes.find(testsupport::kTestToken), std::string::npos);
    EXPECT_FALSE(HoldsTokenShape(bytes));
  }

  // cmd.exe reads a batch file in the console's code page: ASCII only.
  const std::string cmd = ReadAll(root / "try-offline.cmd");
  EXPECT_TRUE(std::all_of(cmd.begin(), cmd.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  EXPECT_TRUE(EveryLineEndIsCrlf(cmd));
  // Notepad opens both texts as UTF-8: the readme marks it.
  const std::string readme = ReadAll(root / "README-Windows.txt");
  EXPECT_TRUE(readme.starts_with("\xEF\xBB\xBF"));
  EXPECT_TRUE(EveryLineEndIsCrlf(readme));
  EXPECT_TRUE(text::ValidUtf8(readme));
  for (const char* must : {"botdesk\\.env", "TG_BOT_TOKEN=", "HUGO_BIN=", "botdesk\\corvelbot.exe", "try-offline.cmd",
                           "shell:startup", "任务计划程序"}) {
    EXPECT_NE(readme.find(must), std::string::npos) << must;
  }

  // The example names every setting, its values empty or commented out, so
  // a copy saved as .env sets nothing until the owner fills it in.
  const std::string example = ReadAll(root / "botdesk/.env.example");
  EXPECT_TRUE(EveryLineEndIsCrlf(example));
  EXPECT_TRUE(text::ValidUtf8(example));
  std::vector<std::string> keys = ReadmeSettingKeys();
  ASSERT_GE(keys.size(), 20u) << "the README's settings table was not found";
  for (const char* proxy : {"HTTPS_PROXY", "HTTP_PROXY", "NO_PROXY"}) keys.emplace_back(proxy);
  for (const auto& key : keys) {
    const std::regex line("(^|\n)(# )?" + key + "=");
    EXPECT_TRUE(std::regex_search(example, line)) << key << " is missing from .env.example";
  }
  std::istringstream lines(example);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    if (line.empty() || line.starts_with('#')) continue;
    EXPECT_TRUE(line.ends_with('=')) << "a value set in the example: " << line;
  }
}

// try-offline.cmd run as a user would, but with no browser to open.
class TryOffline : public WineSite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kWinCtl)) << kWinCtl << ": build it with scripts/build-windows.sh";
    auto tmp = testsupport::TempDir::Create("wine-pkg");
    ASSERT_TRUE(tmp) << tmp.error();
    tmp_ = std::move(*tmp);
    site_ = fs::path(tmp_.path()) / "我的 博客";
    mark_ = "CORVEL_WINE_SITE=" + tmp_.path();
    Unpack(site_);
  }

  // Runs try-offline.cmd from the site folder, through corvel_winctl in a
  // console of its own when ctrl_c (StopBot then presses Ctrl+C there), and
  // returns the chat page's port, 0 when the script never named it.
  // With wait_for_page false it returns 0 once the script runs.
  int StartScript(bool ctrl_c, std::vector<std::pair<std::string, std::string>> extra = {},
                  bool wait_for_page = true) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"CORVEL_NO_BROWSER", "1"},
        {"CORVEL_PORT", std::to_string(testsupport::FreePort())},
        {"BOT_PORT", std::to_string(testsupport::FreePort())},
        {"TZ", "UTC"},
        {mark_.substr(0, mark_.find('=')), mark_.substr(mark_.find('=') + 1)},
    };
    // The settings of the machine running the test must not leak in.
    std::vector<std::string> unset = {"TG_BOT_TOKEN", "TG_API_BASE", "TG_ALLOWED_CHAT_IDS", "TGEMU_PORT",
                                      "CONTENT_DIR",  "RECYCLE_DIR", "MEDIA_DIR",           "STATE_DIR"};
    for (auto& kv : extra) {
      std::erase(unset, kv.first);
      env.push_back(kv);
    }
    std::vector<std::string> args = {"cmd", "/c", "try-offline.cmd"};
    if (ctrl_c) {
      stop_trigger_ = fs::path(tmp_.path()) / "stop-1";
      args = {kWinCtl.string(), "ctrlc", WinPath(stop_trigger_), "C:\\windows\\system32\\cmd.exe", "/c",
              "try-offline.cmd"};
    }
    auto run = StartWine(args, Site().string(), env, unset);
    EXPECT_TRUE(run) << run.error();
    if (!run) return 0;
    bot_ = std::move(*run);
    if (!wait_for_page) return 0;
    auto line = bot_.WaitForMatch(std::regex(R"(chat page: http://127\.0\.0\.1:[0-9]+/)"), kWineStart);
    EXPECT_TRUE(line) << bot_.Output();
    std::smatch m;
    if (!line || !std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:([0-9]+))"))) return 0;
    return std::stoi(m[1]);
  }

  std::optional<int64_t> RunningBelow(const std::string& rel) const {
    for (const auto& p : WinProcesses()) {
      if (SamePath(p.image, WinPath(Site(rel)))) return p.pid;
    }
    return std::nullopt;
  }
};

TEST_F(TryOffline, ServesTheChatPagePublishesAndStopsTgemuAfterTheBot) {
  const int port = StartScript(false);
  ASSERT_GT(port, 0);

  // A folder without a Hugo config got the template.
  EXPECT_EQ(ReadAll(Site("hugo.toml")), ReadAll(fs::path(CORVEL_SOURCE_DIR) / "site-template/hugo.toml"));

  httplib::Client chat("127.0.0.1", port);
  chat.set_read_timeout(30, 0);
  auto page = chat.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page->body.find("/_chat/send"), std::string::npos) << "not the chat page";

  for (const std::string text : {"/new 离线 试用", "第一段：从聊天页面写的。", "/publish"}) {
    auto sent = chat.Post("/_chat/send", json{{"text", text}}.dump(), "application/json");
    ASSERT_TRUE(sent && sent->status == 200) << text;
  }
  // The post lands under the unpacked site's content/posts.
  std::optional<fs::path> post;
  for (auto deadline = std::chrono::steady_clock::now() + kReply; !post && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(200ms)) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(Site("content/posts"), ec), end; it != end; it.increment(ec)) {
      if (it->path().filename() == "index.md" && it->path().parent_path().filename().string().ends_with("-离线-试用")) {
        post = it->path();
      }
    }
  }
  ASSERT_TRUE(post) << bot_.Output();
  // Written before it is renamed into place, so whole once it is there.
  const std::string md = ReadAll(*post);
  EXPECT_NE(md.find("title: 离线 试用\n"), std::string::npos) << md;
  EXPECT_NE(md.find("\n第一段：从聊天页面写的。\n"), std::string::npos) << md;

  // The bot ends (as by Task Manager); the script then stops tgemu by its
  // id and passes the bot's exit code on.
  auto bot = RunningBelow("botdesk/corvelbot.exe");
  ASSERT_TRUE(bot);
  ASSERT_TRUE(RunningBelow("tools/tgemu.exe"));
  ASSERT_TRUE(TerminateWin(*bot));
  auto st = bot_.WaitExit(kWineStart);
  ASSERT_TRUE(st) << bot_.Output();
  EXPECT_TRUE(st->exited && st->code == 1) << bot_.Output();
  EXPECT_FALSE(RunningBelow("tools/tgemu.exe"));
  EXPECT_FALSE(fs::exists(Site("tools/offline/tgemu.pid")));
  EXPECT_TRUE(fs::exists(Site("tools/offline/tgemu.log")));
}

// A taken port: the script says tgemu did not start and why, and ends
// without starting the bot.
TEST_F(TryOffline, TakenPortIsToldAndNoBotStarts) {
  httplib::Server holder;
  const int taken = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(taken, 0);
  StartScript(false, {{"TGEMU_PORT", std::to_string(taken)}}, false);
  auto st = bot_.WaitExit(kWineStart);
  ASSERT_TRUE(st) << bot_.Output();
  EXPECT_TRUE(st->exited && st->code == 1) << bot_.Output();
  EXPECT_NE(bot_.Output().find("tgemu did not start:"), std::string::npos) << bot_.Output();
  EXPECT_NE(bot_.Output().find("cannot bind 127.0.0.1:" + std::to_string(taken)), std::string::npos) << bot_.Output();
  EXPECT_EQ(bot_.Output().find("CorvelBot starting"), std::string::npos) << bot_.Output();
}

// Ctrl+C in the window reaches every program of its console: the bot stops
// in order, and tgemu, started in the background, stops too.
TEST_F(TryOffline, CtrlCStopsTheBotAndTgemu) {
  const int port = StartScript(true);
  ASSERT_GT(port, 0);
  // Once the bot polls it handles Ctrl+C; earlier it would still be starting.
  httplib::Client chat("127.0.0.1", port);
  chat.set_read_timeout(70, 0);
  auto state = chat.Get("/_emu/state?wait_polling_ms=60000");
  ASSERT_TRUE(state && state->status == 200);
  ASSERT_GE(json::parse(state->body).value("polls_waiting", 0), 1) << state->body << bot_.Output();
  ASSERT_TRUE(RunningBelow("tools/tgemu.exe"));
  ASSERT_TRUE(RunningBelow("botdesk/corvelbot.exe"));
  auto code = StopBot();
  ASSERT_TRUE(code) << bot_.Output();
  // The script's own cmd may end on the Ctrl+C before the bot has finished
  // stopping, so its last line can come after the script's end.
  for (auto deadline = std::chrono::steady_clock::now() + kReply;
       bot_.Output().find("CorvelBot stopped") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(bot_.Output().find("CorvelBot stopped"), std::string::npos) << bot_.Output();
  for (auto deadline = std::chrono::steady_clock::now() + kReply;
       RunningBelow("tools/tgemu.exe") && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_FALSE(RunningBelow("tools/tgemu.exe"));
  EXPECT_FALSE(fs::exists(Site("tools/offline/tgemu.pid")));
}

}  // namespace
}  // namespace wintest

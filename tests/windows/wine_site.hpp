// The Windows programs of a finished Windows build, installed into a site
// whose path holds blanks and Chinese characters and run under Wine against
// the Linux build of the Bot API emulator.
//
// Layout of one test's temp folder T:
//   T/我的 博客/           the site: `cmake --install` of the Windows build
//                          and the site template (SITE below)
//   T/stop-N               made to send Ctrl+C to the Nth bot started
// Every Windows program is started with CORVEL_WINE_SITE=T in its
// environment; Wine hands the environment on to whatever the bot starts, so
// TearDown finds and ends each of them by that mark, whatever state the test
// left them in.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace wintest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace std::string_literals;
using testsupport::ReadAll;
using testsupport::Today;
using testsupport::WriteAll;

inline constexpr int64_t kChat = 111;
inline constexpr const char* kLongMs = "3600000";  // keeps the auto-start and the health check out of a test
// Wine starts a program in one to a few seconds, more on a loaded machine.
inline constexpr auto kWineStart = 60s;
inline constexpr auto kReply = 30s;

inline const fs::path kWindowsBuild = CORVEL_WINDOWS_BUILD_DIR;
inline const fs::path kPrefix = kWindowsBuild / "wine";  // the prefix the Windows unit tests share
inline const fs::path kWinCtl = kWindowsBuild / "tests/windows/corvel_winctl.exe";


// A Linux path as the Windows programs see it: Wine's Z: drive is the root.
inline std::string WinPath(const fs::path& p) {
  std::string s = "Z:" + fs::absolute(p).lexically_normal().string();
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// One process of the Wine prefix.
struct WinProcess {
  int64_t pid = 0;
  int64_t parent = 0;
  std::string image;  // Windows path of its program, "" when Wine cannot tell
};

// Case-insensitive for ASCII, as Windows compares paths.
inline bool SamePath(std::string a, std::string b) {
  auto lower = [](std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  lower(a), lower(b);
  return a == b;
}
inline bool PathBelow(const std::string& image, const std::string& folder) {
  return image.size() > folder.size() && SamePath(image.substr(0, folder.size()), folder) &&
         image[folder.size()] == '\\';
}

// Runs a Windows program under Wine in the shared prefix; its output and end
// are the ChildProgram's.
inline std::expected<testsupport::ChildProgram, std::string> StartWine(
    std::vector<std::string> args, std::string work_dir = {},
    std::vector<std::pair<std::string, std::string>> env_set = {}, std::vector<std::string> env_unset = {}) {
  args.insert(args.begin(), kPrefix.string());
  return testsupport::ChildProgram::Start({.path = WINE_RUN_SCRIPT,
                                           .args = std::move(args),
                                           .work_dir = std::move(work_dir),
                                           .env_set = std::move(env_set),
                                           .env_unset = std::move(env_unset)});
}

// Runs corvel_winctl with args to its end; its output, or nullopt when it
// failed or ran out of time.
inline std::optional<std::string> WinCtl(std::vector<std::string> args, int* code = nullptr) {
  args.insert(args.begin(), kWinCtl.string());
  auto p = StartWine(std::move(args));
  if (!p) return std::nullopt;
  auto st = p->WaitExit(kWineStart);
  if (!st) return std::nullopt;
  if (code) *code = st->code;
  return p->Output();
}

// Every process of the prefix.
inline std::vector<WinProcess> WinProcesses() {
  std::vector<WinProcess> list;
  int code = -1;
  auto out = WinCtl({"ps"}, &code);
  if (!out || code != 0) {
    ADD_FAILURE() << "corvel_winctl ps failed: " << out.value_or("(no output)");
    return list;
  }
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) continue;
    list.push_back({std::stoll(line.substr(0, t1)), std::stoll(line.substr(t1 + 1, t2 - t1 - 1)), line.substr(t2 + 1)});
  }
  return list;
}

// Ends a Windows process the way Task Manager's "End task" and taskkill /F
// do: TerminateProcess, exit code 1, no handler runs.
inline bool TerminateWin(int64_t pid) {
  int code = -1;
  return WinCtl({"kill", std::to_string(pid)}, &code) && code == 0;
}

// Linux processes whose environment holds mark (NAME=VALUE), but for the
// prefix's own server and system programs: whichever program starts a
// prefix's session hands them its environment, and other tests share them.
inline std::vector<pid_t> MarkedProcesses(const std::string& mark) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string env = "\0"s + ReadAll(e.path() / "environ");
    if (env.find("\0"s + mark + "\0"s) == std::string::npos) continue;
    std::error_code exe_ec;
    const std::string exe = fs::read_symlink(e.path() / "exe", exe_ec).filename().string();
    if (exe.starts_with("wineserver")) continue;
    std::string cmd = ReadAll(e.path() / "cmdline");
    for (char& c : cmd) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (cmd.starts_with("c:\\windows\\")) continue;
    found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// Sends text to the chat and returns the next reply's text.
inline std::string Say(testsupport::TgEmu& emu, const std::string& text) {
  EXPECT_TRUE(emu.SendText(kChat, text));
  auto reply = emu.WaitReply(kChat, kReply);
  EXPECT_TRUE(reply) << "no reply to " << text;
  return reply ? (*reply)["text"].get<std::string>() : "";
}
// Sends writing that gets no reply, and waits until the bot has taken it.
inline void Write(testsupport::TgEmu& emu, const std::string& text) {
  auto id = emu.SendText(kChat, text);
  ASSERT_TRUE(id);
  ASSERT_TRUE(emu.WaitGetUpdates(*id + 1, kReply)) << "update " << *id << " not taken";
}

class WineSite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(kWinCtl)) << kWinCtl << ": build it with scripts/build-windows.sh";
    auto tmp = testsupport::TempDir::Create("wine");
    ASSERT_TRUE(tmp) << tmp.error();
    tmp_ = std::move(*tmp);
    site_ = fs::path(tmp_.path()) / "我的 博客";
    mark_ = "CORVEL_WINE_SITE=" + tmp_.path();
    InstallInto(kWindowsBuild, site_);
    if (HasFatalFailure()) return;
    auto emu = testsupport::StartTgEmu();
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "---- bot output ----\n" << bot_.Output() << "--------------------\n";
    EndEverything();
  }

  // Installs a finished build (either system's) into site with its template.
  static void InstallInto(const fs::path& build, const fs::path& site) {
    auto install = testsupport::ChildProgram::Start(
        {.path = CMAKE_COMMAND_BIN, .args = {"--install", build.string(), "--prefix", site.string()}});
    ASSERT_TRUE(install) << install.error();
    auto st = install->WaitExit(120s);
    ASSERT_TRUE(st && st->exited && st->code == 0) << install->Output();
    fs::copy(fs::path(CORVEL_SOURCE_DIR) / "site-template", site,
             fs::copy_options::recursive | fs::copy_options::skip_existing);
  }

  fs::path Site(const std::string& rel = "") const { return rel.empty() ? site_ : site_ / fs::path(rel); }
  fs::path BotExe() const { return Site("botdesk/corvelbot.exe"); }

  // The settings every bot of these tests gets: no folder settings, so the
  // installed layout decides; the given ones override or add, and an empty
  // value leaves the variable unset.
  std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::string>> BotEnv(
      std::vector<std::pair<std::string, std::string>> extra) const {
    std::vector<std::pair<std::string, std::string>> env = {
        {"TG_BOT_TOKEN", emu_.token()},
        {"TG_API_BASE", emu_.base_url()},
        {"TG_ALLOWED_CHAT_IDS", std::to_string(kChat)},
        {"CORVEL_PORT", std::to_string(testsupport::FreePort())},
        {"BOT_PORT", std::to_string(testsupport::FreePort())},
        {"TZ", "UTC"},
        {"CORVELBOT_TEST_AUTOSTART_DELAY_MS", kLongMs},
        {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", kLongMs},
        {"CONTENT_DIR", ""},
        {"RECYCLE_DIR", ""},
        {"MEDIA_DIR", ""},
        {"STATE_DIR", ""},
    };
    for (auto& kv : extra) {
      std::erase_if(env, [&](const auto& e) { return e.first == kv.first; });
      env.push_back(kv);
    }
    std::vector<std::string> unset;
    std::erase_if(env, [&](const auto& e) {
      if (e.second.empty()) unset.push_back(e.first);
      return e.second.empty();
    });
    env.emplace_back(mark_.substr(0, mark_.find('=')), mark_.substr(mark_.find('=') + 1));
    return {env, unset};
  }

  // Starts the installed corvelbot.exe from SITE\botdesk in a console of its
  // own (through corvel_winctl, which sends it Ctrl+C on StopBot) and waits
  // until it polls, unless wait_polling is false.
  void StartBot(std::vector<std::pair<std::string, std::string>> extra = {}, bool wait_polling = true) {
    auto [env, unset] = BotEnv(std::move(extra));
    ++starts_;
    stop_trigger_ = fs::path(tmp_.path()) / ("stop-" + std::to_string(starts_));
    auto bot = StartWine({kWinCtl.string(), "ctrlc", WinPath(stop_trigger_), WinPath(BotExe())},
                         Site("botdesk").string(), env, unset);
    ASSERT_TRUE(bot) << bot.error();
    bot_ = std::move(*bot);
    if (wait_polling) {
      ASSERT_TRUE(emu_.WaitPolling(kWineStart)) << "the poller never started\n" << bot_.Output();
    }
  }

  // Ctrl+C in the bot's console; returns the bot's exit code, nullopt when it
  // did not end in time.
  std::optional<int> StopBot() {
    const size_t from = bot_.Output().size();
    WriteAll(stop_trigger_, "");
    // winctl's own line, not the bot's "[corvel] exited: exit status 1".
    auto line = bot_.WaitForMatch(std::regex("^exit -?\\d+\\r?$"), kWineStart, from);
    bot_.WaitExit(10s);
    if (!line) return std::nullopt;
    return std::stoi(line->substr(line->rfind(' ') + 1));
  }

  // The running installed bot's Windows process id, nullopt when none runs.
  std::optional<int64_t> BotPid() const {
    for (const auto& p : WinProcesses()) {
      if (SamePath(p.image, WinPath(BotExe()))) return p.pid;
    }
    return std::nullopt;
  }
  // The processes whose parent is pid.
  static std::vector<WinProcess> Children(int64_t pid) {
    std::vector<WinProcess> kids;
    for (const auto& p : WinProcesses()) {
      if (p.parent == pid) kids.push_back(p);
    }
    return kids;
  }

  // Ends every program this test started: on the Windows side each one whose
  // program lies in the test's folder (TerminateProcess), then on the Linux
  // side each process carrying the test's mark (SIGKILL), which also ends
  // Linux programs the bot started through Wine.
  void EndEverything() {
    if (MarkedProcesses(mark_).empty()) return;
    for (const auto& p : WinProcesses()) {
      if (PathBelow(p.image, WinPath(tmp_.path()))) TerminateWin(p.pid);
    }
    for (int round = 0; round < 50; ++round) {
      auto left = MarkedProcesses(mark_);
      if (left.empty()) break;
      for (pid_t pid : left) kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(MarkedProcesses(mark_).empty()) << "processes of the test outlived it";
    bot_.Kill();
    bot_.WaitExit(10s);
  }

  std::string Say(const std::string& text) { return wintest::Say(emu_, text); }
  void Write(const std::string& text) { wintest::Write(emu_, text); }

  testsupport::TempDir tmp_;
  fs::path site_;
  std::string mark_;  // NAME=VALUE every started program carries
  testsupport::TgEmu emu_;
  testsupport::ChildProgram bot_;  // corvel_winctl running the bot; its output is the bot's too
  fs::path stop_trigger_;
  int starts_ = 0;
};

}  // namespace wintest

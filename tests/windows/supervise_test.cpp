// Supervision by the Windows bot under Wine: /start launching the backend
// and the machine's own hugo (a Linux program, reached through Z:), /status,
// /stop ending both trees; the health check relaunching a backend ended from
// outside; the control panel's status and stop, and its refusal of another
// page's request.
#include <httplib.h>

#include <regex>

#include "platform/platform.hpp"
#include "tests/windows/wine_site.hpp"

namespace wintest {
namespace {

constexpr int kHugoPort = 1313;
// Under Wine a Linux program's id is this plus its Linux id.
constexpr int64_t kUnixIdBase = int64_t{1} << 32;

bool Listening(int port) { return platform::TcpConnect("127.0.0.1", port, 500ms); }

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The machine's hugo, found on PATH as a shell would.
fs::path LinuxHugo() {
  std::istringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::error_code ec;
    fs::path p = fs::path(dir) / "hugo";
    if (!dir.empty() && fs::is_regular_file(p, ec)) return fs::canonical(p, ec);
  }
  return {};
}

// True while any thread of the Linux process runs: its first thread may
// wait to be reaped ('Z') while others still hold its port.
bool LinuxRunning(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  const std::string stat = ReadAll(proc / "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  if (stat[close + 2] != 'Z' && stat[close + 2] != 'X') return true;
  std::error_code ec;
  auto threads = std::distance(fs::directory_iterator(proc / "task", ec), fs::directory_iterator());
  return !ec && threads > 1;
}

std::vector<WinProcess> Running(const fs::path& exe) {
  std::vector<WinProcess> found;
  for (const auto& p : WinProcesses()) {
    if (SamePath(p.image, WinPath(exe))) found.push_back(p);
  }
  return found;
}

class Supervision : public WineSite {
 protected:
  void SetUp() override {
    WineSite::SetUp();
    if (HasFatalFailure()) return;
    port_ = testsupport::FreePort();
    panel_ = testsupport::FreePort();
  }
  fs::path Backend() const { return Site("corveldesk/corvelserver.exe"); }
  fs::path Record(const std::string& name) const { return Site("botdesk/state/children/" + name + ".json"); }
  // The stand-in that starts a helper listening on the backend's port and
  // runs until killed, in place of the backend.
  void BackendWithHelper() {
    fs::remove(Backend());
    fs::copy_file(kWindowsBuild / "botdesk/internal/corvelserver/corvel_testchild.exe", Backend());
    WriteAll(Site("corveldesk/mode"), "tree " + std::to_string(port_) + "\n");
  }
  void Start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("CORVEL_PORT", std::to_string(port_));
    extra.emplace_back("BOT_PORT", std::to_string(panel_));
    StartBot(std::move(extra));
  }
  std::string NextReply() {
    auto r = emu_.WaitReply(kChat, kReply);
    EXPECT_TRUE(r) << "no reply";
    return r ? (*r)["text"].get<std::string>() : "";
  }
  int port_ = 0;   // the backend's
  int panel_ = 0;  // the control panel's
};

// Hugo is the machine's Linux program: Wine starts it outside the Windows
// process table, so the bot's record, its /stop and Linux's own view of
// the process have to agree.
TEST_F(Supervision, StartLaunchesBackendAndHugoStopEndsBothTrees) {
  const fs::path hugo = LinuxHugo();
  ASSERT_FALSE(hugo.empty()) << "no hugo on PATH";
  ASSERT_FALSE(Listening(kHugoPort)) << "port 1313 is taken by another program";
  BackendWithHelper();
  Start({{"HUGO_BIN", WinPath(hugo)}});

  EXPECT_EQ(Say("/status"), "<b>Corvel 状态</b>: ⏸ 未运行");
  EXPECT_EQ(Say("/start"), "⌛ 正在启动 Corvel...");
  const std::string ready = NextReply();
  EXPECT_TRUE(ready.starts_with("✅ <b>Corvel 已就绪</b>")) << ready;
  EXPECT_NE(ready.find(":" + std::to_string(kHugoPort) + "/posts/"), std::string::npos) << ready;
  ASSERT_TRUE(bot_.WaitForLine("[hugo] started on 0.0.0.0:1313", kReply));
  EXPECT_EQ(Say("/status").rfind("<b>Corvel 状态</b>: ✅ 运行中\n", 0), 0u);

  // The backend and the helper it started, both Windows processes.
  ASSERT_TRUE(Eventually([&] { return Running(Backend()).size() == 2; }, kWineStart));
  EXPECT_TRUE(Listening(port_));
  // Hugo: its record names its Linux id, and Linux shows that very process
  // running the hugo it was pointed at, in the site folder, serving.
  ASSERT_TRUE(Eventually([&] { return Listening(kHugoPort); }, kWineStart)) << "hugo never served";
  const json rec = json::parse(ReadAll(Record("hugo")), nullptr, false);
  ASSERT_TRUE(rec.is_object() && rec["pid"].is_number_integer()) << ReadAll(Record("hugo"));
  const int64_t id = rec["pid"].get<int64_t>();
  ASSERT_GT(id, kUnixIdBase);
  const pid_t linux_pid = static_cast<pid_t>(id - kUnixIdBase);
  const fs::path proc = "/proc/" + std::to_string(linux_pid);
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(proc / "exe", ec), hugo);
  EXPECT_EQ(fs::read_symlink(proc / "cwd", ec), Site());
  EXPECT_EQ(rec["exe"], WinPath(hugo));
  EXPECT_TRUE(fs::exists(Record("corvelserver")));

  EXPECT_EQ(Say("/stop"), "⚡ Corvel 已停止。");
  // Gone when /stop answers: the ports, both Windows processes, Hugo's Linux
  // process and the records.
  EXPECT_FALSE(Listening(kHugoPort));
  EXPECT_FALSE(LinuxRunning(linux_pid)) << "hugo outlived /stop";
  EXPECT_TRUE(Eventually([&] { return !Listening(port_); }, 5s)) << "the backend's helper outlived /stop";
  EXPECT_TRUE(Running(Backend()).empty());
  EXPECT_FALSE(fs::exists(Record("hugo")));
  EXPECT_FALSE(fs::exists(Record("corvelserver")));
  // Killed: its status is read while it waits for its reaper, unknown after.
  EXPECT_TRUE(bot_.WaitForMatch(std::regex("\\[hugo\\] exited: (signal: killed|unknown)"), kReply));
  EXPECT_TRUE(bot_.WaitForLine("[corvel] exited: exit status 1", kReply));
  EXPECT_EQ(Say("/status"), "<b>Corvel 状态</b>: ⏸ 未运行");
  EXPECT_EQ(StopBot(), 0);
}

// The bot ended with TerminateProcess while hugo serves: the next run finds
// the Linux process by its record, checks it is the very same, and ends it
// on /stop like one it launched.
TEST_F(Supervision, HugoLeftByAnEndedBotIsAdoptedAndStopped) {
  const fs::path hugo = LinuxHugo();
  ASSERT_FALSE(hugo.empty()) << "no hugo on PATH";
  ASSERT_FALSE(Listening(kHugoPort)) << "port 1313 is taken by another program";
  Start({{"HUGO_BIN", WinPath(hugo)}});
  EXPECT_EQ(Say("/start"), "⌛ 正在启动 Corvel...");
  EXPECT_TRUE(NextReply().starts_with("✅ <b>Corvel 已就绪</b>"));
  ASSERT_TRUE(Eventually([&] { return Listening(kHugoPort); }, kWineStart)) << "hugo never served";
  const json rec = json::parse(ReadAll(Record("hugo")), nullptr, false);
  ASSERT_TRUE(rec.is_object() && rec["pid"].is_number_integer()) << ReadAll(Record("hugo"));
  const int64_t id = rec["pid"].get<int64_t>();
  const pid_t linux_pid = static_cast<pid_t>(id - kUnixIdBase);

  const auto bot = BotPid();
  ASSERT_TRUE(bot);
  ASSERT_TRUE(TerminateWin(*bot));
  ASSERT_TRUE(bot_.WaitForMatch(std::regex("^exit 1\\r?$"), kWineStart));
  EXPECT_TRUE(LinuxRunning(linux_pid)) << "hugo outlives the bot, as the backend does";
  EXPECT_TRUE(Listening(port_));

  Start({{"HUGO_BIN", WinPath(hugo)}});
  EXPECT_TRUE(bot_.WaitForLine("msg=\"child adopted\" svc=corvelbot name=hugo pid=" + std::to_string(id), kReply))
      << bot_.Output();
  EXPECT_TRUE(bot_.WaitForLine("msg=\"child adopted\" svc=corvelbot name=corvelserver pid=", kReply));
  EXPECT_EQ(Say("/stop"), "⚡ Corvel 已停止。");
  EXPECT_FALSE(Listening(kHugoPort));
  EXPECT_FALSE(LinuxRunning(linux_pid)) << "the adopted hugo outlived /stop";
  EXPECT_TRUE(Eventually([&] { return !Listening(port_); }, 5s));
  EXPECT_FALSE(fs::exists(Record("hugo")));
  EXPECT_EQ(StopBot(), 0);
}

// TerminateProcess from outside, as Task Manager's "End task" does.
TEST_F(Supervision, HealthCheckRelaunchesABackendEndedFromOutside) {
  Start({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}, {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", "200"}});
  const std::regex started("msg=\"corveldesk started\" svc=corvelbot pid=(\\d+)");
  auto first = bot_.WaitForMatch(std::regex("msg=\"corveldesk started\" svc=corvelbot pid=\\d+"), kWineStart);
  ASSERT_TRUE(first);
  const int64_t pid = std::stoll(first->substr(first->rfind('=') + 1));
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, kWineStart));
  const size_t before = bot_.Output().size();

  ASSERT_TRUE(TerminateWin(pid));
  ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"corveldesk not responding, restarting\" svc=corvelbot", kReply, before));
  auto again = bot_.WaitForMatch(started, kReply, before);
  ASSERT_TRUE(again);
  EXPECT_NE(std::stoll(again->substr(again->rfind('=') + 1)), pid);
  EXPECT_TRUE(Eventually([&] { return Listening(port_); }, kWineStart));
  EXPECT_EQ(Running(Backend()).size(), 1u);
  EXPECT_EQ(Say("/status").rfind("<b>Corvel 状态</b>: ✅ 运行中\n", 0), 0u);

  // The user's stop ends the relaunched one, and the health check leaves the
  // silent port alone for several of its intervals.
  EXPECT_EQ(Say("/stop"), "⚡ Corvel 已停止。");
  EXPECT_TRUE(Eventually([&] { return !Listening(port_); }, 5s));
  const size_t after_stop = bot_.Output().size();
  EXPECT_FALSE(bot_.WaitForLine("corveldesk", 1500ms, after_stop)) << bot_.Output().substr(after_stop);
  EXPECT_FALSE(Listening(port_));
  EXPECT_TRUE(Running(Backend()).empty());
  EXPECT_EQ(StopBot(), 0);
}

TEST_F(Supervision, PanelReportsAndStopsButRefusesAnotherPage) {
  BackendWithHelper();
  Start({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}});
  ASSERT_TRUE(bot_.WaitForLine("[control] http://127.0.0.1:" + std::to_string(panel_), kWineStart));
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, kWineStart));
  httplib::Client panel("127.0.0.1", panel_);
  panel.set_read_timeout(30, 0);
  auto status = [&] {
    auto r = panel.Get("/status");
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body, nullptr, false) : json();
  };
  json st = status();
  EXPECT_EQ(st["running"], true) << st;
  EXPECT_EQ(st["port"], port_) << st;

  // A page elsewhere that posts to the panel is refused, and nothing stops.
  auto foreign = panel.Post("/stop", {{"Origin", "https://evil.example"}}, "", "text/plain");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "{\"error\":\"forbidden\"}\n");
  EXPECT_TRUE(Listening(port_));
  EXPECT_EQ(Running(Backend()).size(), 2u);

  // The panel's own page stops the backend with its helper.
  auto own = panel.Post("/stop", {{"Origin", "http://127.0.0.1:" + std::to_string(panel_)}}, "", "text/plain");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  EXPECT_EQ(own->body, "{\"ok\":true}\n");
  EXPECT_TRUE(Eventually([&] { return !Listening(port_); }, 5s));
  EXPECT_TRUE(Running(Backend()).empty());
  st = status();
  EXPECT_EQ(st["running"], false) << st;
  EXPECT_EQ(st["starting"], false) << st;
  EXPECT_EQ(StopBot(), 0);
}

// The banner says the backend outlives the bot: the bot's orderly stop on a
// Ctrl+C leaves the backend it started by itself running, and the next bot
// takes that one over and can stop it.
TEST_F(Supervision, CtrlCInTheBotsConsoleLeavesTheAutoStartedBackendRunning) {
  Start({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}});
  auto started = bot_.WaitForMatch(std::regex("msg=\"corveldesk started\" svc=corvelbot pid=\\d+"), kWineStart);
  ASSERT_TRUE(started);
  const int64_t pid = std::stoll(started->substr(started->rfind('=') + 1));
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, kWineStart));

  EXPECT_EQ(StopBot(), 0);
  EXPECT_NE(bot_.Output().find("msg=\"shutting down\" svc=corvelbot signal=interrupt"), std::string::npos);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Listening(port_));
  const auto left = Running(Backend());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pid, pid);

  Start({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}});
  EXPECT_EQ(Say("/status").rfind("<b>Corvel 状态</b>: ✅ 运行中\n", 0), 0u);
  EXPECT_EQ(Say("/stop"), "⚡ Corvel 已停止。");
  EXPECT_TRUE(Eventually([&] { return !Listening(port_); }, 5s));
  EXPECT_TRUE(Running(Backend()).empty());
  EXPECT_EQ(StopBot(), 0);
}

}  // namespace
}  // namespace wintest

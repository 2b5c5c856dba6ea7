// What the bot's children hold and what outlives a run: the descriptors a
// launched backend gets, a backend that never listens, the health check's
// one child at a time, adoption of what an earlier run left, one bot per site.
#include <httplib.h>

#include <set>

#include "platform/sockets.hpp"
#include "tests/bot/installed_fixture.hpp"

namespace bottest {
namespace {

// Where each descriptor of a process leads ("socket:[123]", "pipe:[45]", a path).
std::map<int, std::string> FdTargets(int64_t pid) {
  std::map<int, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(e.path(), lec);
    if (!lec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

// The open-file flags of one descriptor of a process, from /proc/PID/fdinfo.
std::optional<long> FdFlags(int64_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string key;
  while (in >> key) {
    if (key == "flags:") {
      std::string octal;
      in >> octal;
      return std::stol(octal, nullptr, 8);
    }
  }
  return std::nullopt;
}

constexpr long kCloexec = 02000000;  // O_CLOEXEC as fdinfo shows it

// "socket:[inode]" of every Unix-domain socket on the machine.
std::set<std::string> UnixSockets() {
  std::set<std::string> out;
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string field, inode;
    for (int i = 0; i < 7 && f >> field; ++i) inode = field;
    out.insert("socket:[" + inode + "]");
  }
  return out;
}

std::vector<int64_t> StartedPids(const std::string& out) {
  std::vector<int64_t> pids;
  std::regex started("corveldesk started\" svc=corvelbot pid=(\\d+)");
  for (std::sregex_iterator it(out.begin(), out.end(), started), end; it != end; ++it) {
    pids.push_back(std::stoll((*it)[1]));
  }
  return pids;
}

class Children : public InstalledSite {
 protected:
  void TearDown() override {
    for (int64_t pid : extra_pids_) platform::KillProcessTree(pid);
    InstalledSite::TearDown();
  }
  // The test child in place of the backend, doing what mode says.
  void BackendDoes(const std::string& mode) {
    fs::remove(Backend());
    fs::copy_file(CORVEL_TESTCHILD_BIN, Backend());
    WriteAll(Site("corveldesk/mode").string(), mode + "\n");
  }
  fs::path Record(const std::string& name) const { return Site("botdesk/state/children/" + name + ".json"); }
  // A launched child must hold nothing of the bot's beyond the three streams.
  void ExpectNothingInherited(int64_t child) {
    auto bot = FdTargets(bot_.pid());
    std::set<std::string> bots;
    for (const auto& [fd, target] : bot) bots.insert(target);
    auto mine = FdTargets(child);
    ASSERT_FALSE(mine.empty());
    for (const auto& [fd, target] : mine) {
      if (fd <= 2) continue;
      EXPECT_FALSE(bots.contains(target)) << "child " << child << " holds the bot's " << target << " as fd " << fd;
    }
  }
  std::vector<int64_t> extra_pids_;  // started by bots that are gone
};

TEST_F(Children, BotDescriptorsAreCloseOnExecAndChildrenInheritNone) {
  const int panel = testsupport::FreePort();
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}, {"BOT_PORT", std::to_string(panel)}});
  auto line = bot_.WaitForMatch(std::regex("msg=\"corveldesk started\" svc=corvelbot pid=\\d+$"), 10s);
  ASSERT_TRUE(line);
  const int64_t autostarted = std::stoll(line->substr(line->rfind('=') + 1));
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
  // Sockets of every kind: the long poll to the Bot API, the panel's
  // listener and a connection it accepted.
  httplib::Client cli("127.0.0.1", panel);
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = cli.Get("/status");
        return st && json::parse(st->body)["running"] == true;
      },
      5s));
  EXPECT_EQ(Say("/status").rfind("<b>Corvel 状态</b>: ✅ 运行中", 0), 0u);
  // A panel client that has not sent its request yet holds an accepted socket.
  const size_t before = FdTargets(bot_.pid()).size();
  auto waiting = platform::ConnectTcp("127.0.0.1", panel);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_TRUE(Eventually([&] { return FdTargets(bot_.pid()).size() > before; }, 2s));
  // libcurl's internal wake-up socket pair is made without close-on-exec and
  // no option reaches it; the spawn's closing of everything above 2 keeps it
  // out of every child (checked below).
  // The long poll reconnects between two polls: a look that falls between
  // them sees no connection to the Bot API, so look again until it is there
  // (curl may make a new wake-up pair meanwhile: the Unix sockets are read
  // with each look).
  auto unix_sockets = UnixSockets();
  auto fds = FdTargets(bot_.pid());
  size_t sockets = 0;
  const bool all_kinds = Eventually(
      [&] {
        fds = FdTargets(bot_.pid());
        unix_sockets = UnixSockets();
        sockets = 0;
        for (const auto& [fd, target] : fds) {
          if (fd > 2 && !unix_sockets.contains(target) && target.starts_with("socket:")) ++sockets;
        }
        return sockets >= 3;
      },
      5s);
  EXPECT_TRUE(all_kinds) << "the poll, the panel's listener and its client; saw " << sockets << " sockets";
  for (const auto& [fd, target] : fds) {
    if (fd <= 2 || unix_sockets.contains(target)) continue;
    auto flags = FdFlags(bot_.pid(), fd);
    // Closed meanwhile, or the number went to another descriptor.
    if (!flags || FdTargets(bot_.pid())[fd] != target) continue;
    EXPECT_NE(*flags & kCloexec, 0) << "fd " << fd << " (" << target << ") is inherited by programs the bot runs";
  }
  waiting->Close();
  ExpectNothingInherited(autostarted);

  // The panel's Start: a recorded backend with its output discarded.
  ASSERT_EQ(Say("/stop"), "⚡ Corvel 已停止。");
  auto started = cli.Post("/start");
  ASSERT_TRUE(started);
  std::regex rec("\"pid\":(\\d+)");
  ASSERT_TRUE(Eventually([&] { return fs::exists(Record("corvelserver")); }, 5s));
  std::smatch m;
  std::string text = ReadAll(Record("corvelserver").string());
  ASSERT_TRUE(std::regex_search(text, m, rec)) << text;
  const int64_t recorded = std::stoll(m[1]);
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
  ExpectNothingInherited(recorded);
  for (int fd : {0, 1, 2}) EXPECT_EQ(FdTargets(recorded)[fd], "/dev/null");
  OrderlyStop();
  EXPECT_FALSE(fs::exists(Record("corvelserver"))) << "the stop ends it and its record";
}

TEST_F(Children, BackendThatNeverListensIsStoppedAndNotCalledReady) {
  BackendDoes("sleep");
  const int panel = testsupport::FreePort();
  StartInstalled({{"CORVELBOT_TEST_READY_TIMEOUT_MS", "1500"}, {"BOT_PORT", std::to_string(panel)}});
  ASSERT_TRUE(emu_.SendText(kChat, "/start"));
  auto first = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["text"], "⌛ 正在启动 Corvel...");
  // Launched, not listening: starting, not running, and no second launch.
  httplib::Client cli("127.0.0.1", panel);
  auto st = cli.Get("/status");
  ASSERT_TRUE(st);
  auto body = json::parse(st->body);
  EXPECT_EQ(body["running"], false) << st->body;
  EXPECT_EQ(body["starting"], true) << st->body;
  auto again = cli.Post("/start");
  ASSERT_TRUE(again);
  EXPECT_EQ(json::parse(again->body), (json{{"reason", "starting"}, {"started", false}}));
  ASSERT_TRUE(fs::exists(Record("corvelserver")));
  std::smatch m;
  std::string text = ReadAll(Record("corvelserver").string());
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\"pid\":(\\d+)")));
  const int64_t pid = std::stoll(m[1]);

  auto timed_out = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(timed_out);
  EXPECT_EQ((*timed_out)["text"], "❌ 启动超时，请查看控制台日志。");
  EXPECT_TRUE(bot_.WaitForLine("[corvel] not listening after 1500 ms, stopped", 1s));
  EXPECT_TRUE(bot_.WaitForLine("[corvel] exited: signal: killed", 5s));
  EXPECT_FALSE(platform::IdentifyProcess(pid)) << "the silent launch was left running";
  EXPECT_FALSE(fs::exists(Record("corvelserver")));
  EXPECT_EQ(Say("/status"), "<b>Corvel 状态</b>: ⏸ 未运行");
  EXPECT_EQ(bot_.Output().find("[hugo] started"), std::string::npos) << "Hugo started without a backend";
  OrderlyStop();
}

TEST_F(Children, HealthCheckKeepsOneSilentChildAtATime) {
  BackendDoes("sleep");
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"},
                  {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", "100"},
                  {"CORVELBOT_TEST_READY_TIMEOUT_MS", "700"}});
  // Sampled over several time-outs: never two alive at once.
  const auto until = std::chrono::steady_clock::now() + 3s;
  size_t most_alive = 0;
  while (std::chrono::steady_clock::now() < until) {
    size_t alive = 0;
    for (int64_t pid : StartedPids(bot_.Output())) alive += platform::IdentifyProcess(pid).has_value();
    most_alive = std::max(most_alive, alive);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(most_alive, 1u);
  auto pids = StartedPids(bot_.Output());
  EXPECT_GE(pids.size(), 2u) << "a silent child is stopped and the next one launched";
  EXPECT_TRUE(bot_.WaitForLine("[corvel] not listening after 700 ms, stopped", 0ms));
  OrderlyStop();
}

TEST_F(Children, FailingLaunchesBackOffAndAnAnswerResetsIt) {
  fs::remove(Backend());
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "3600000"}, {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", "100"}});
  // The launches as the log stamps them: five take 0.1 + 0.2 + 0.4 + 0.8 s
  // after the first, where one per tick would take 0.4 s.
  std::vector<long> at;  // milliseconds of the day
  std::regex failed("time=\\d{4}-\\d\\d-\\d\\dT(\\d\\d):(\\d\\d):(\\d\\d)\\.(\\d{3})\\S* level=ERROR "
                    "msg=\"failed to start corveldesk\"");
  ASSERT_TRUE(Eventually(
      [&] {
        at.clear();
        std::string out = bot_.Output();
        for (std::sregex_iterator it(out.begin(), out.end(), failed), end; it != end; ++it) {
          at.push_back(((std::stol((*it)[1]) * 60 + std::stol((*it)[2])) * 60 + std::stol((*it)[3])) * 1000 +
                       std::stol((*it)[4]));
        }
        return at.size() >= 5;
      },
      10s));
  for (size_t i = 2; i < 5; ++i) {
    SCOPED_TRACE("launch " + std::to_string(i + 1));
    EXPECT_GE(at[i] - at[i - 1], 2 * (at[i - 1] - at[i - 2]) - 50);
  }
  // The sixth waits 1.6 s.
  size_t fifth = bot_.Output().rfind("failed to start corveldesk");
  EXPECT_FALSE(bot_.WaitForLine("failed to start corveldesk", 1200ms, fifth + 10));
  // Logged once per launch.
  std::string out = bot_.Output();
  size_t warns = 0;
  for (size_t p = 0; (p = out.find("corveldesk not responding, restarting", p)) != std::string::npos; ++p) ++warns;
  size_t errors = 0;
  for (size_t p = 0; (p = out.find("failed to start corveldesk", p)) != std::string::npos; ++p) ++errors;
  EXPECT_EQ(warns, errors);

  // A backend that answers resets the pause: killed, it is back within a few ticks.
  BackendDoes("listen " + std::to_string(port_) + " 0");
  auto other = testsupport::ChildProgram::Start(
      {.path = CORVEL_TESTCHILD_BIN, .args = {"listen", std::to_string(port_), "0"}});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 5s));
  std::this_thread::sleep_for(300ms);  // a few ticks that find it answering
  const size_t before = bot_.Output().size();
  ASSERT_TRUE(other->Kill());
  ASSERT_TRUE(bot_.WaitForLine("msg=\"corveldesk started\"", 1500ms, before)) << bot_.Output().substr(before);
  OrderlyStop();
}

TEST_F(Children, WhatAnEarlierRunLeftIsAdoptedAndStoppable) {
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}});
  auto line = bot_.WaitForMatch(std::regex("msg=\"corveldesk started\" svc=corvelbot pid=\\d+$"), 10s);
  ASSERT_TRUE(line);
  const int64_t backend = std::stoll(line->substr(line->rfind('=') + 1));
  extra_pids_.push_back(backend);
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
  EXPECT_NE(bot_.Output().find("\n  后台服务在机器人退出后继续运行；/stop 可结束它。\n\n"), std::string::npos);
  ASSERT_TRUE(fs::exists(Record("corvelserver-auto")));

  // A plain stop leaves the auto-started backend and its record; so does a kill.
  OrderlyStop();
  EXPECT_TRUE(Listening(port_));
  ASSERT_TRUE(fs::exists(Record("corvelserver-auto")));
  StartInstalled();
  ASSERT_TRUE(bot_.WaitForLine("msg=\"child adopted\" svc=corvelbot name=corvelserver-auto pid=" +
                                   std::to_string(backend),
                               10s));
  ASSERT_TRUE(platform::KillProcessTree(bot_.pid()));
  bot_.WaitExit(5s);
  ASSERT_TRUE(Listening(port_));

  // A record whose id now names another process is removed, and that process is left alone.
  auto stranger = testsupport::ChildProgram::Start({.path = CORVEL_TESTCHILD_BIN, .args = {"sleep"}});
  ASSERT_TRUE(stranger) << stranger.error();
  auto id = platform::IdentifyProcess(stranger->pid());
  ASSERT_TRUE(id);
  WriteAll(Record("hugo").string(), json{{"pid", id->pid}, {"start", id->start + "0"}, {"exe", id->exe}}.dump());
  WriteAll(Record("corvelserver").string(), "{\"pid\":");

  StartInstalled();
  ASSERT_TRUE(bot_.WaitForLine("msg=\"child adopted\" svc=corvelbot name=corvelserver-auto pid=" +
                                   std::to_string(backend),
                               10s));
  EXPECT_TRUE(bot_.WaitForLine("msg=\"stale child record removed\" svc=corvelbot name=hugo pid=" +
                                   std::to_string(id->pid),
                               0ms));
  EXPECT_TRUE(bot_.WaitForLine("level=WARN msg=\"child record unreadable\"", 0ms));
  EXPECT_TRUE(fs::exists(Record("corvelserver").string() + ".bad"));
  EXPECT_FALSE(fs::exists(Record("hugo")));
  EXPECT_TRUE(stranger->Running());

  EXPECT_EQ(Say("/status").rfind("<b>Corvel 状态</b>: ✅ 运行中", 0), 0u);
  EXPECT_EQ(Say("/stop"), "⚡ Corvel 已停止。");
  EXPECT_FALSE(Listening(port_));
  EXPECT_FALSE(platform::IdentifyProcess(backend));
  EXPECT_FALSE(fs::exists(Record("corvelserver-auto")));
  EXPECT_EQ(Say("/stop"), "⏸ Corvel 未运行。");
  OrderlyStop();
}

TEST_F(Children, SecondBotOnTheSiteExitsBeforeAnyTelegramCall) {
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}});
  ASSERT_TRUE(bot_.WaitForLine("msg=\"corveldesk started\"", 10s));
  ASSERT_EQ(emu_.Calls("getMe").size(), 1u);
  auto second = testsupport::ChildProgram::Start(
      {.path = bot_bin_,
       .work_dir = Site("botdesk").string(),
       .env_set = {{"TG_BOT_TOKEN", emu_.token()},
                   {"TG_API_BASE", emu_.base_url()},
                   {"CORVEL_PORT", std::to_string(port_)},
                   {"BOT_PORT", std::to_string(testsupport::FreePort())},
                   {"STATE_DIR", Site("botdesk/state").string()}}});
  ASSERT_TRUE(second) << second.error();
  auto st = second->WaitExit(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_NE(second->Output().find("level=ERROR msg=\"another corvelbot is running on this site\" svc=corvelbot pid=" +
                                  std::to_string(bot_.pid())),
            std::string::npos)
      << second->Output();
  EXPECT_EQ(emu_.Calls("getMe").size(), 1u) << "the second copy called Telegram";

  // The lock goes with the bot, not with the backend it leaves running;
  // the panel's Stop ends that backend once the next bot adopted it.
  extra_pids_ = StartedPids(bot_.Output());
  OrderlyStop();
  ASSERT_TRUE(Listening(port_));
  const int panel = testsupport::FreePort();
  StartInstalled({{"BOT_PORT", std::to_string(panel)}});
  EXPECT_TRUE(bot_.WaitForLine("msg=\"child adopted\"", 10s));
  EXPECT_EQ(bot_.Output().find("another corvelbot"), std::string::npos);
  httplib::Client cli("127.0.0.1", panel);
  ASSERT_TRUE(Eventually([&] { return static_cast<bool>(cli.Get("/health")); }, 5s));
  auto stopped = cli.Post("/stop");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "{\"ok\":true}\n");
  EXPECT_FALSE(Listening(port_));
  OrderlyStop();
}

}  // namespace
}  // namespace bottest

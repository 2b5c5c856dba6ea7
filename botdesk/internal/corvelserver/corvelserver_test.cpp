#include "botdesk/internal/corvelserver/corvelserver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace cs = botdesk::corvelserver;
using namespace std::chrono_literals;

namespace {
// How a killed child's end reads: Windows has no signals, and its forced
// kill (as taskkill /F) leaves exit code 1.
const char* const kKilled = platform::kPathSeparator == '\\' ? "exit status 1" : "signal: killed";
}  // namespace

namespace {

bool Listening(int port) { return platform::TcpConnect("127.0.0.1", port, 500ms); }

// Nothing answers at port once a stop has returned. Under Wine a terminated
// program's sockets close a moment after its handle reports the end, so
// there the moment is allowed; elsewhere it must hold at once.
bool ClosedAfterStop(int port) {
  if (platform::kPathSeparator != '\\') return !Listening(port);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (Listening(port) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  return !Listening(port);
}

// Waits for cond with a deadline, polling.
template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so a change during the final sleep still counts.
  return cond();
}

// A backend folder holding the test child as the backend's executable; the
// package's plain lines are captured.
class ProcessControl : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testsupport::TempDir::Create("pc");
    ASSERT_TRUE(dir) << dir.error();
    site_ = std::move(*dir);
    std::filesystem::create_directories(Dir());
    std::filesystem::copy_file(CORVEL_TESTCHILD_BIN, Dir() + "/" + cs::detail::BackendExeName());
    port_ = testsupport::FreePort();
    cs::Init(port_, Dir());
    ASSERT_TRUE(cs::AdoptChildren(State()).adopted.empty());
    cs::detail::SetLineSink([this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    });
  }
  void TearDown() override {
    cs::UserStop();
    cs::UserStart();
    cs::detail::SetReadyTimeout(30000ms);
    cs::detail::SetHugoCommand("", {});
    cs::detail::SetLineSink(nullptr);
  }

  std::string Dir() const { return site_.Join("corveldesk"); }
  std::string State() const { return site_.Join("state"); }
  std::string Record(const std::string& name) const { return platform::JoinPath({State(), "children", name + ".json"}); }
  void Mode(const std::string& mode) { testsupport::WriteAll(Dir() + "/mode", mode + "\n"); }

  // Waits for the n-th captured line that equals want (counting from 1).
  bool WaitLine(const std::string& want, int n = 1, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mu_);
    // Counts from the start of the test and accepts lines that came before the call, so a repeated
    // event needs a higher n.
    return cv_.wait_for(lock, timeout, [&] { return std::count(lines_.begin(), lines_.end(), want) >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  testsupport::TempDir site_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Windows ends no process by a signal, but a Unix program under Wine reports Linux's.
TEST(WaitResult, Texts) {
  struct Case {
    platform::ExitStatus st;
    const char* want;
  } cases[] = {
      {{true, 0}, "<nil>"},
      {{true, 2}, "exit status 2"},
      {{false, 9}, "signal: killed"},
      {{false, 15}, "signal: terminated"},
      {{false, 2}, "signal: interrupt"},
      {{false, 99}, "signal: signal 99"},
      {{.known = false}, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cs::WaitResultText(c.st), c.want);
  }
}

TEST_F(ProcessControl, TwoStartsStatusBeforeAndAfterListeningThenStop) {
  Mode("listen " + std::to_string(port_) + " 1000");
  EXPECT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
  // Starting, not running, until the port answers.
  EXPECT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", false}, {"reason", "starting"}}));
  EXPECT_FALSE(Listening(port_));
  EXPECT_EQ(cs::GetCorvelStatus(), (cs::Json{{"running", false}, {"starting", true}}));
  EXPECT_TRUE(cs::WaitCorvelReady());
  EXPECT_TRUE(Listening(port_));
  EXPECT_EQ(cs::GetCorvelStatus(), (cs::Json{{"running", true}, {"starting", false}}));
  EXPECT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", false}, {"reason", "already_running"}}));

  EXPECT_TRUE(cs::StopCorvelServer());
  EXPECT_TRUE(ClosedAfterStop(port_)) << "the stop returns once the child is gone";
  EXPECT_TRUE(WaitLine(std::string("[corvel] exited: ") + kKilled));
  EXPECT_EQ(cs::GetCorvelStatus(), (cs::Json{{"running", false}, {"starting", false}}));
  EXPECT_FALSE(cs::StopCorvelServer());
}

TEST_F(ProcessControl, LaunchThatNeverListensIsStoppedAsATree) {
  // Under Wine the shell that starts the grandchild alone takes longer than 400 ms.
  const auto ready = platform::kPathSeparator == '\\' ? 3000ms : 400ms;
  cs::detail::SetReadyTimeout(ready);
  int grandchild_port = testsupport::FreePort();
  Mode("tree " + std::to_string(grandchild_port));  // listens, but not on the backend's port
  ASSERT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
  const int64_t pid = cs::detail::RecordedPids().corvel;
  ASSERT_TRUE(Eventually([&] { return Listening(grandchild_port); }));
  EXPECT_FALSE(cs::WaitCorvelReady());
  EXPECT_TRUE(WaitLine("[corvel] not listening after " + std::to_string(ready.count()) + " ms, stopped"));
  EXPECT_TRUE(WaitLine(std::string("[corvel] exited: ") + kKilled));
  EXPECT_EQ(cs::detail::RecordedPids().corvel, 0);
  EXPECT_FALSE(platform::IdentifyProcess(pid));
  EXPECT_TRUE(Eventually([&] { return !Listening(grandchild_port); })) << "the grandchild outlived the time-out";
  EXPECT_FALSE(std::filesystem::exists(Record("corvelserver")));
  EXPECT_EQ(cs::GetCorvelStatus(), (cs::Json{{"running", false}, {"starting", false}}));

  // The same for the auto-start's route, which holds one child at a time.
  Mode("sleep");
  platform::SpawnOptions opts{.path = Dir() + "/" + cs::detail::BackendExeName(), .work_dir = Dir()};
  auto first = cs::LaunchUnrecorded(opts);
  ASSERT_TRUE(first) << first.error();
  auto second = cs::LaunchUnrecorded(opts);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "already running as pid " + std::to_string(*first));
  EXPECT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", false}, {"reason", "starting"}}));
  EXPECT_EQ(cs::GetCorvelStatus(), (cs::Json{{"running", false}, {"starting", true}}));
  EXPECT_TRUE(std::filesystem::exists(Record("corvelserver-auto")));
  EXPECT_FALSE(cs::WaitCorvelReady());
  EXPECT_EQ(cs::UnrecordedPid(), 0);
  EXPECT_FALSE(platform::IdentifyProcess(*first));
  EXPECT_FALSE(std::filesystem::exists(Record("corvelserver-auto")));
  EXPECT_TRUE(cs::LaunchUnrecorded(opts)) << "the next one after the last has ended";
}

TEST_F(ProcessControl, ChildEndingByItselfClearsTheRecord) {
  struct Case {
    const char* mode;
    const char* line;
  } cases[] = {{"exit 3", "[corvel] exited: exit status 3"}, {"exit 0", "[corvel] exited: <nil>"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    ASSERT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
    ASSERT_TRUE(WaitLine(c.line));
    // The line is printed just before the record is cleared, but both happen under one lock, which
    // RecordedPids also takes, so it cannot see the old id.
    EXPECT_EQ(cs::detail::RecordedPids().corvel, 0);
    EXPECT_FALSE(cs::StopCorvelServer());
  }
}

TEST_F(ProcessControl, KilledFromOutsideThenLaunchedAgain) {
  Mode("sleep");
  ASSERT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
  int64_t first = cs::detail::RecordedPids().corvel;
  ASSERT_GT(first, 0);
  ASSERT_TRUE(platform::KillProcessTree(first));
  ASSERT_TRUE(WaitLine(std::string("[corvel] exited: ") + kKilled));
  EXPECT_EQ(cs::detail::RecordedPids().corvel, 0);
  EXPECT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
  EXPECT_NE(cs::detail::RecordedPids().corvel, 0);
}

TEST_F(ProcessControl, OldWatcherLeavesNewerRecordAlone) {
  Mode("sleep");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
    ASSERT_TRUE(cs::StopCorvelServer());
    ASSERT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
    int64_t newer = cs::detail::RecordedPids().corvel;
    // The first child's watcher reports after the second launch or before it;
    // either way the second child stays recorded.
    ASSERT_TRUE(WaitLine(std::string("[corvel] exited: ") + kKilled, round));
    EXPECT_EQ(cs::detail::RecordedPids().corvel, newer);
    EXPECT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", false}, {"reason", "starting"}}));
    ASSERT_TRUE(cs::StopCorvelServer());
    ASSERT_TRUE(WaitLine(std::string("[corvel] exited: ") + kKilled, 2 * round));
  }
}

TEST_F(ProcessControl, StopKillsTheWholeTree) {
  // The grandchild listens, so its end shows as a closed port.
  int grandchild_port = testsupport::FreePort();
  Mode("tree " + std::to_string(grandchild_port));
  ASSERT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
  ASSERT_TRUE(Eventually([&] { return Listening(grandchild_port); }));
  ASSERT_TRUE(cs::StopCorvelServer());
  EXPECT_TRUE(Eventually([&] { return !Listening(grandchild_port); })) << "the grandchild outlived the stop";
  EXPECT_TRUE(WaitLine(std::string("[corvel] exited: ") + kKilled));
}

TEST_F(ProcessControl, MissingExecutable) {
  std::filesystem::remove(Dir() + "/" + cs::detail::BackendExeName());
  auto r = cs::StartCorvelServer();
  EXPECT_EQ(r["started"], false);
  EXPECT_NE(r["reason"].get<std::string>().find("No such file"), std::string::npos) << r;
  EXPECT_EQ(cs::detail::RecordedPids().corvel, 0);
  // With no record the status comes from probing the port, where nothing listens.
  EXPECT_EQ(cs::GetCorvelStatus(), (cs::Json{{"running", false}, {"starting", false}}));
  EXPECT_TRUE(Lines().empty()) << "a failed backend launch prints nothing";
}

TEST_F(ProcessControl, HugoOnceStoppedWithoutBackendAndStartError) {
  cs::detail::SetHugoCommand(Dir() + "/" + cs::detail::BackendExeName(), {"sleep"});
  cs::StartHugoIfNeeded();
  cs::StartHugoIfNeeded();
  EXPECT_EQ(Lines(), std::vector<std::string>{"[hugo] started on 0.0.0.0:1313"});
  ASSERT_NE(cs::detail::RecordedPids().hugo, 0);
  EXPECT_FALSE(cs::StopCorvelServer()) << "only Hugo was recorded";
  EXPECT_EQ(cs::detail::RecordedPids().hugo, 0);
  EXPECT_TRUE(WaitLine(std::string("[hugo] exited: ") + kKilled));

  // HUGO_BIN names the program; a missing one is a start error that names it.
  cs::SetHugoProgram(site_.Join("no-such-hugo"));
  cs::StartHugoIfNeeded();
  auto lines = Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("[hugo] start error: ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("no-such-hugo"), std::string::npos) << lines.back();
  EXPECT_EQ(cs::detail::RecordedPids().hugo, 0);
}

TEST_F(ProcessControl, UserStopEndsUnrecordedBackendAndHoldsUntilUserStart) {
  Mode("listen " + std::to_string(port_) + " 0");
  platform::SpawnOptions opts{.path = Dir() + "/" + cs::detail::BackendExeName(), .work_dir = Dir()};
  auto pid = cs::LaunchUnrecorded(opts);
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(cs::UnrecordedPid(), *pid);
  ASSERT_TRUE(cs::WaitCorvelReady());
  // Unrecorded: running once it answered; the orderly stop leaves it running.
  EXPECT_EQ(cs::GetCorvelStatus(), (cs::Json{{"running", true}, {"starting", false}}));
  EXPECT_FALSE(cs::StopCorvelServer());
  EXPECT_TRUE(Listening(port_));

  EXPECT_TRUE(cs::UserStop());
  // An unrecorded backend is ended by its id; under Wine its listening
  // socket can outlive the process by a moment.
  EXPECT_TRUE(Eventually([&] { return !Listening(port_); }, 5000ms));
  EXPECT_TRUE(cs::UserStopped());
  EXPECT_EQ(cs::UnrecordedPid(), 0);
  EXPECT_FALSE(cs::UserStop()) << "nothing left to stop";
  auto refused = cs::LaunchUnrecorded(opts);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "stopped by the user");

  // The user's start lifts the mark; a recorded backend is stopped by the user too.
  Mode("sleep");
  EXPECT_EQ(cs::UserStartCorvelServer(), (cs::Json{{"started", true}}));
  EXPECT_FALSE(cs::UserStopped());
  EXPECT_TRUE(cs::UserStop());
  EXPECT_EQ(cs::detail::RecordedPids().corvel, 0);
  cs::UserStart();
  auto again = cs::LaunchUnrecorded(opts);
  EXPECT_TRUE(again) << again.error();
  EXPECT_TRUE(cs::UserStop());
}

TEST_F(ProcessControl, RecordsAreKeptWhileChildrenRun) {
  Mode("listen " + std::to_string(port_) + " 0");
  ASSERT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
  const int64_t pid = cs::detail::RecordedPids().corvel;
  auto id = platform::IdentifyProcess(pid);
  ASSERT_TRUE(id);
  auto rec = cs::Json::parse(testsupport::ReadAll(Record("corvelserver")));
  EXPECT_EQ(rec, (cs::Json{{"pid", pid}, {"start", id->start}, {"exe", id->exe}}));
#ifndef _WIN32  // an access list there, which the permission bits do not show
  EXPECT_EQ(std::filesystem::status(Record("corvelserver")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  cs::detail::SetHugoCommand(Dir() + "/" + cs::detail::BackendExeName(), {"sleep"});
  cs::StartHugoIfNeeded();
  EXPECT_TRUE(std::filesystem::exists(Record("hugo")));
  ASSERT_TRUE(cs::StopCorvelServer());
  EXPECT_FALSE(std::filesystem::exists(Record("corvelserver")));
  EXPECT_FALSE(std::filesystem::exists(Record("hugo")));

  // A child that ends by itself takes its record along.
  Mode("exit 0");
  ASSERT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", true}}));
  ASSERT_TRUE(WaitLine("[corvel] exited: <nil>"));
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(Record("corvelserver")); }));
}

TEST_F(ProcessControl, AdoptsOnlyTheVerySameProcess) {
  // Children left by an earlier run: started here, but unknown to the package.
  auto spawn = [&](const std::vector<std::string>& args) {
    auto p = platform::Process::Spawn({.path = Dir() + "/" + cs::detail::BackendExeName(), .args = args});
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : platform::Process();
  };
  platform::Process backend = spawn({"listen", std::to_string(port_), "0"});
  platform::Process stranger = spawn({"sleep"});
  auto bid = platform::IdentifyProcess(backend.pid());
  auto sid = platform::IdentifyProcess(stranger.pid());
  ASSERT_TRUE(bid && sid);
  auto record = [](const platform::ProcessIdentity& id) {
    return cs::Json{{"pid", id.pid}, {"start", id.start}, {"exe", id.exe}}.dump();
  };
  testsupport::WriteAll(Record("corvelserver"), record(*bid));
  auto other_start = *sid;
  other_start.start += "0";  // the id went to another process since
  testsupport::WriteAll(Record("hugo"), record(other_start));
  testsupport::WriteAll(Record("corvelserver-auto"), "{\"pid\": 12");

  auto a = cs::AdoptChildren(State());
  EXPECT_TRUE(a.failed.empty()) << a.failed;
  ASSERT_EQ(a.adopted.size(), 1u);
  EXPECT_EQ(a.adopted[0].name, "corvelserver");
  EXPECT_EQ(a.adopted[0].pid, backend.pid());
  ASSERT_EQ(a.stale.size(), 1u);
  EXPECT_EQ(a.stale[0].name, "hugo");
  EXPECT_EQ(a.unreadable, std::vector<std::string>{Record("corvelserver-auto")});
  EXPECT_FALSE(std::filesystem::exists(Record("hugo")));
  EXPECT_TRUE(std::filesystem::exists(Record("corvelserver-auto") + ".bad"));
  EXPECT_FALSE(stranger.WaitFor(0ms)) << "a stranger was touched";

  // The adopted backend is stopped, reported and watched like our own.
  EXPECT_TRUE(cs::WaitCorvelReady());
  EXPECT_EQ(cs::GetCorvelStatus(), (cs::Json{{"running", true}, {"starting", false}}));
  EXPECT_EQ(cs::StartCorvelServer(), (cs::Json{{"started", false}, {"reason", "already_running"}}));
  EXPECT_TRUE(cs::StopCorvelServer());
  EXPECT_TRUE(ClosedAfterStop(port_));
  auto st = backend.WaitFor(2000ms);
  ASSERT_TRUE(st);
  // Killed: by a signal, or on Windows with exit code 1 as taskkill /F does.
  EXPECT_EQ(st->exited, platform::kPathSeparator == '\\');
  EXPECT_FALSE(std::filesystem::exists(Record("corvelserver")));
  stranger.KillTree();
  stranger.Wait();
}

}  // namespace

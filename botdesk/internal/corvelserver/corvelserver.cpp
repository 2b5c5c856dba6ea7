#include "botdesk/internal/corvelserver/corvelserver.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace botdesk::corvelserver {

namespace {

using namespace std::chrono_literals;

// A launched child, shared by its slot in the package state and its watcher.
struct Child {
  platform::Process proc;
  int64_t pid = 0;
};
using ChildPtr = std::shared_ptr<Child>;

constexpr auto kStatusProbeTimeout = 2000ms;
// How long a stop waits for a killed child to be gone, so that its port is
// free when the stop returns; SIGKILL normally takes a few milliseconds.
constexpr auto kKillWait = 2000ms;

const std::vector<std::string> kHugoArgs = {"server", "--bind", "0.0.0.0", "--port", "1313", "--disableFastRender"};

// Set once by Init before any task uses the package, read without the lock.
int CorvelPort = 8016;
std::string CorvelDir;

// mu guards corvelProc, corvelReady, hugoProc, unrecorded, userStopped, the
// Hugo command and the line sink. Held for whole launches and stops; watchers
// take it only after their child has ended.
std::mutex mu;
ChildPtr corvelProc;
bool corvelReady = false;
ChildPtr hugoProc;
std::vector<ChildPtr> unrecorded;  // launched by the auto-start or the health check
bool userStopped = false;
std::string hugoPath = "hugo";
std::vector<std::string> hugoArgs = kHugoArgs;
std::function<void(const std::string&)> lineSink;  // tests only; guarded by mu

// The package's plain lines; every caller holds mu.
void PrintLine(const std::string& line) {
  if (lineSink) {
    lineSink(line);
    return;
  }
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

std::expected<ChildPtr, std::string> Launch(const platform::SpawnOptions& opts) {
  auto p = platform::Process::Spawn(opts);
  if (!p) return std::unexpected(p.error());
  auto c = std::make_shared<Child>();
  c->pid = p->pid();
  c->proc = std::move(*p);
  return c;
}

// Stands in for "taskkill /PID n /T /F": the child's process group, then the
// child itself. Runs under mu; the watcher reaps only under mu, so the id
// cannot belong to a stranger here.
void killProcessTree(const ChildPtr& c) {
  if (!c || !c->proc.valid()) return;
  (void)c->proc.KillTree();
  (void)c->proc.AwaitEndFor(kKillWait);
}

// What a watcher does under mu once it has reaped its child.
using OnExit = void (*)(const ChildPtr& c, const platform::ExitStatus& st);

void Watch(ChildPtr c, OnExit on_exit) {
  std::thread([c = std::move(c), on_exit] {
    c->proc.AwaitEnd();  // no lock while the child runs
    std::lock_guard lock(mu);
    platform::ExitStatus st = c->proc.Wait();
    on_exit(c, st);
  }).detach();
}

void CorvelExited(const ChildPtr& c, const platform::ExitStatus& st) {
  PrintLine("[corvel] exited: " + WaitResultText(st));
  if (corvelProc == c) {  // a record of a later launch is left alone
    corvelProc.reset();
    corvelReady = false;
  }
}

void HugoExited(const ChildPtr& c, const platform::ExitStatus& st) {
  PrintLine("[hugo] exited: " + WaitResultText(st));
  if (hugoProc == c) hugoProc.reset();
}

void UnrecordedExited(const ChildPtr& c, const platform::ExitStatus&) {
  std::erase(unrecorded, c);
}

// StopCorvelServer's steps; the caller holds mu.
bool StopLocked() {
  if (hugoProc) {
    killProcessTree(hugoProc);
    hugoProc.reset();
  }
  if (!corvelProc) return false;
  killProcessTree(corvelProc);
  corvelProc.reset();
  corvelReady = false;
  return true;
}

}  // namespace

void Init(int corvelPort, const std::string& corvelDir) {
  CorvelPort = corvelPort;
  CorvelDir = corvelDir;
}

Json StartCorvelServer() {
  std::lock_guard lock(mu);
  if (corvelProc) return Json{{"started", false}, {"reason", corvelReady ? "already_running" : "starting"}};
  corvelReady = false;
  platform::SpawnOptions opts{
      .path = platform::JoinPath({CorvelDir, detail::BackendExeName()}),
      .work_dir = CorvelDir,
      .out = platform::Stream::Null,
      .in = platform::Stream::Null,
  };
  auto c = Launch(opts);
  if (!c) return Json{{"started", false}, {"reason", c.error()}};
  corvelProc = *c;
  corvelReady = true;
  Watch(*c, CorvelExited);
  return Json{{"started", true}};
}

bool StopCorvelServer() {
  std::lock_guard lock(mu);
  return StopLocked();
}

void StartHugoIfNeeded() {
  std::lock_guard lock(mu);
  if (hugoProc) return;
  platform::SpawnOptions opts{
      .path = hugoPath,
      .args = hugoArgs,
      .work_dir = CorvelDir + "/..",
      .out = platform::Stream::Null,
      .in = platform::Stream::Null,
  };
  auto c = Launch(opts);
  if (!c) {
    PrintLine("[hugo] start error: " + c.error());
    return;
  }
  hugoProc = *c;
  PrintLine("[hugo] started on 0.0.0.0:1313");
  Watch(*c, HugoExited);
}

Json GetCorvelStatus() {
  bool running = false, starting = false;
  {
    std::lock_guard lock(mu);
    running = corvelProc && corvelReady;
    starting = corvelProc && !corvelReady;
  }
  if (!running && !starting) running = platform::TcpConnect("127.0.0.1", CorvelPort, kStatusProbeTimeout);
  return Json{{"running", running}, {"starting", starting}};
}

void SetCorvelReady(bool ready) {
  std::lock_guard lock(mu);
  corvelReady = ready;
}

bool UserStop() {
  std::lock_guard lock(mu);
  userStopped = true;
  bool stopped = StopLocked();
  for (const auto& c : unrecorded) {
    // One that has ended already (its watcher waits for the lock) was not stopped by us.
    if (!c->proc.AwaitEndFor(0ms)) stopped = true;
    killProcessTree(c);
  }
  unrecorded.clear();
  return stopped;
}

void UserStart() {
  std::lock_guard lock(mu);
  userStopped = false;
}

Json UserStartCorvelServer() {
  UserStart();
  return StartCorvelServer();
}

bool UserStopped() {
  std::lock_guard lock(mu);
  return userStopped;
}

std::expected<int64_t, std::string> LaunchUnrecorded(const platform::SpawnOptions& opts) {
  std::lock_guard lock(mu);
  if (userStopped) return std::unexpected(std::string("stopped by the user"));
  auto c = Launch(opts);
  if (!c) return std::unexpected(c.error());
  unrecorded.push_back(*c);
  Watch(*c, UnrecordedExited);
  return (*c)->pid;
}

int64_t UnrecordedPid() {
  std::lock_guard lock(mu);
  return unrecorded.empty() ? 0 : unrecorded.back()->pid;
}

std::string WaitResultText(const platform::ExitStatus& st) {
  if (!st.exited) return "signal: " + platform::SignalName(st.code);
  if (st.code == 0) return "<nil>";
  return "exit status " + std::to_string(st.code);
}

namespace detail {

Pids RecordedPids() {
  std::lock_guard lock(mu);
  return {corvelProc ? corvelProc->pid : 0, hugoProc ? hugoProc->pid : 0};
}

void SetHugoCommand(const std::string& path, const std::vector<std::string>& args) {
  std::lock_guard lock(mu);
  hugoPath = path.empty() ? "hugo" : path;
  hugoArgs = path.empty() ? kHugoArgs : args;
}

void SetLineSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mu);
  lineSink = std::move(sink);
}

std::string BackendExeName() { return "corvelserver" + std::string(platform::kExeSuffix); }

}  // namespace detail

}  // namespace botdesk::corvelserver

#include "botdesk/internal/corvelserver/corvelserver.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fspath.hpp"

namespace botdesk::corvelserver {

namespace {

using namespace std::chrono_literals;

// A launched or adopted child, shared by its slot in the package state, its
// watcher and its readiness check.
struct Child {
  platform::Process proc;  // empty for an adopted child: not ours to wait for
  int64_t pid = 0;
  // Known once it runs; an adopted child is checked against it before every kill.
  std::optional<platform::ProcessIdentity> id;
  std::string record;  // its record's name in the children folder, "" when none is kept
  bool ready = false;  // a backend whose port has answered; guarded by mu
};
using ChildPtr = std::shared_ptr<Child>;

constexpr auto kStatusProbeTimeout = 2000ms;
// How long a stop waits for a killed child to be gone, so that its port is
// free when the stop returns; SIGKILL normally takes a few milliseconds.
constexpr auto kKillWait = 2000ms;
// A backend's port is asked this often until it answers; each ask waits at most as long.
constexpr auto kReadyProbe = 100ms;
// How often an adopted child is looked at: it is not ours to wait for.
constexpr auto kAdoptedPoll = 250ms;
// A record holds an id, a start mark and a path.
constexpr size_t kRecordMaxBytes = 64 * 1024;

const std::vector<std::string> kHugoArgs = {"server", "--bind", "0.0.0.0", "--port", "1313", "--disableFastRender"};
const char* const kRecordCorvel = "corvelserver";
const char* const kRecordUnrecorded = "corvelserver-auto";
const char* const kRecordHugo = "hugo";

// Set once by Init before any task uses the package, read without the lock.
int CorvelPort = 8016;
std::string CorvelDir;

// mu guards corvelProc, corvelReady, hugoProc, unrecorded, userStopped,
// recordsDir, readyTimeout, the Hugo command, the line sink and every
// Child::ready. Held for whole launches and stops; watchers and readiness
// checks take it only between their waits. changed is signalled under mu
// whenever a backend becomes ready or leaves its slot.
std::mutex mu;
std::condition_variable changed;
ChildPtr corvelProc;
bool corvelReady = false;
ChildPtr hugoProc;
ChildPtr unrecorded;  // launched by the auto-start or the health check; one at a time
bool userStopped = false;
std::string recordsDir;  // STATE_DIR/children, "" until AdoptChildren
std::chrono::milliseconds readyTimeout = 30000ms;
std::string hugoPath = "hugo";
std::vector<std::string> hugoArgs = kHugoArgs;
std::function<void(const std::string&)> lineSink;  // tests only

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

std::string RecordPath(const std::string& name) { return platform::JoinPath({recordsDir, name + ".json"}); }

// Writes the child's record; a record that cannot be written only costs the
// adoption after a crash. The caller holds mu.
void WriteRecord(const ChildPtr& c, const std::string& name) {
  if (recordsDir.empty() || !c->id) return;
  Json rec = {{"pid", c->id->pid}, {"start", c->id->start}, {"exe", c->id->exe}};
  if (platform::WriteFileAtomic(RecordPath(name), rec.dump() + "\n", 0600)) c->record = name;
}

void DropRecord(const ChildPtr& c) {
  if (c->record.empty() || recordsDir.empty()) return;
  std::error_code ec;
  std::filesystem::remove(platform::FsPath(RecordPath(c->record)), ec);
  c->record.clear();
}

std::expected<ChildPtr, std::string> Launch(const platform::SpawnOptions& opts) {
  auto p = platform::Process::Spawn(opts);
  if (!p) return std::unexpected(p.error());
  auto c = std::make_shared<Child>();
  c->pid = p->pid();
  c->proc = std::move(*p);
  // The spawn returns once the program runs, so this names it, not us.
  c->id = platform::IdentifyProcess(c->pid);
  return c;
}

bool StillTheSame(const ChildPtr& c) { return c->id && platform::IdentifyProcess(c->pid) == c->id; }

// Stands in for "taskkill /PID n /T /F": the child's process group, then the
// child itself. Runs under mu. An own child is reaped only under mu, so its
// id cannot belong to a stranger here; an adopted one is looked at first.
void killProcessTree(const ChildPtr& c) {
  if (!c) return;
  if (c->proc.valid()) {
    (void)c->proc.KillTree();
    (void)c->proc.AwaitEndFor(kKillWait);
    return;
  }
  if (!StillTheSame(c)) return;
  (void)platform::KillProcessTree(c->pid);
  const auto deadline = std::chrono::steady_clock::now() + kKillWait;
  while (platform::ProcessAlive(*c->id) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
}

// What a watcher does under mu once its child has ended; the text is the
// wait result, or "unknown" for an adopted child.
using OnExit = void (*)(const ChildPtr& c, const std::string& result);

void Watch(ChildPtr c, OnExit on_exit) {
  std::thread([c = std::move(c), on_exit] {
    if (c->proc.valid()) {
      c->proc.AwaitEnd();  // no lock while the child runs
      std::lock_guard lock(mu);
      on_exit(c, WaitResultText(c->proc.Wait()));
      return;
    }
    while (platform::ProcessAlive(*c->id)) std::this_thread::sleep_for(kAdoptedPoll);
    std::lock_guard lock(mu);
    on_exit(c, "unknown (adopted)");
  }).detach();
}

void CorvelExited(const ChildPtr& c, const std::string& result) {
  PrintLine("[corvel] exited: " + result);
  if (corvelProc == c) {  // a record of a later launch is left alone
    DropRecord(c);
    corvelProc.reset();
    corvelReady = false;
    changed.notify_all();
  }
}

void HugoExited(const ChildPtr& c, const std::string& result) {
  PrintLine("[hugo] exited: " + result);
  if (hugoProc == c) {
    DropRecord(c);
    hugoProc.reset();
  }
}

void UnrecordedExited(const ChildPtr& c, const std::string&) {
  if (unrecorded == c) {
    DropRecord(c);
    unrecorded.reset();
    changed.notify_all();
  }
}

// The slot that holds c, or nullptr once it left it. The caller holds mu.
ChildPtr* SlotOf(const ChildPtr& c) {
  if (corvelProc == c) return &corvelProc;
  if (unrecorded == c) return &unrecorded;
  return nullptr;
}

// Asks the backend's port until it answers: only then does the backend count
// as ready. One that stays silent for readyTimeout is stopped as a tree, so
// no silent copy is left behind to compete for the port with the next. The
// caller holds mu.
void CheckReadiness(ChildPtr c) {
  const std::chrono::milliseconds timeout = readyTimeout;
  std::thread([c = std::move(c), timeout] {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const bool answered = platform::TcpConnect("127.0.0.1", CorvelPort, kReadyProbe);
      {
        std::lock_guard lock(mu);
        ChildPtr* slot = SlotOf(c);
        if (slot == nullptr) return;  // stopped or ended meanwhile
        if (answered) {
          c->ready = true;
          if (slot == &corvelProc) corvelReady = true;
          changed.notify_all();
          return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          PrintLine("[corvel] not listening after " + std::to_string(timeout.count()) + " ms, stopped");
          killProcessTree(c);
          DropRecord(c);
          if (slot == &corvelProc) corvelReady = false;
          slot->reset();
          changed.notify_all();
          return;
        }
      }
      std::this_thread::sleep_for(kReadyProbe);  // a refused connect returns at once
    }
  }).detach();
}

// The held backend that is starting (launched, not yet answered), or null.
// The caller holds mu.
ChildPtr Starting() {
  if (corvelProc) return corvelReady ? nullptr : corvelProc;
  return unrecorded && !unrecorded->ready ? unrecorded : nullptr;
}

// Marks c ready when its port answers now, so that a caller never reports a
// backend as starting that already serves (the readiness check asks only
// every 100 ms). Takes mu itself, but not during the probe.
void ConfirmIfAnswering(const ChildPtr& c) {
  if (!c || !platform::TcpConnect("127.0.0.1", CorvelPort, kReadyProbe)) return;
  std::lock_guard lock(mu);
  ChildPtr* slot = SlotOf(c);
  if (slot == nullptr) return;
  c->ready = true;
  if (slot == &corvelProc) corvelReady = true;
  changed.notify_all();
}

// StopCorvelServer's steps; the caller holds mu.
bool StopLocked() {
  if (hugoProc) {
    killProcessTree(hugoProc);
    DropRecord(hugoProc);
    hugoProc.reset();
  }
  if (!corvelProc) return false;
  killProcessTree(corvelProc);
  DropRecord(corvelProc);
  corvelProc.reset();
  corvelReady = false;
  changed.notify_all();
  return true;
}

}  // namespace

void Init(int corvelPort, const std::string& corvelDir) {
  CorvelPort = corvelPort;
  CorvelDir = corvelDir;
}

void SetHugoProgram(const std::string& path) {
  std::lock_guard lock(mu);
  hugoPath = path.empty() ? "hugo" : path;
  hugoArgs = kHugoArgs;
}

Json StartCorvelServer() {
  ChildPtr starting;
  {
    std::lock_guard lock(mu);
    starting = Starting();
  }
  ConfirmIfAnswering(starting);
  std::lock_guard lock(mu);
  if (corvelProc) return Json{{"started", false}, {"reason", corvelReady ? "already_running" : "starting"}};
  // The auto-start's backend is the backend too: a second copy would only
  // fight it for the port.
  if (unrecorded) return Json{{"started", false}, {"reason", unrecorded->ready ? "already_running" : "starting"}};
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
  WriteRecord(*c, kRecordCorvel);
  Watch(*c, CorvelExited);
  CheckReadiness(*c);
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
  WriteRecord(*c, kRecordHugo);
  PrintLine("[hugo] started on 0.0.0.0:1313");
  Watch(*c, HugoExited);
}

Json GetCorvelStatus() {
  bool running = false, starting = false;
  ChildPtr pending;
  {
    std::lock_guard lock(mu);
    pending = Starting();
  }
  ConfirmIfAnswering(pending);
  {
    std::lock_guard lock(mu);
    running = corvelProc && corvelReady;
    starting = (corvelProc && !corvelReady) || (!corvelProc && unrecorded && !unrecorded->ready);
  }
  if (!running && !starting) running = platform::TcpConnect("127.0.0.1", CorvelPort, kStatusProbeTimeout);
  return Json{{"running", running}, {"starting", starting}};
}

void SetCorvelReady(bool ready) {
  std::lock_guard lock(mu);
  corvelReady = ready;
}

bool WaitCorvelReady() {
  std::unique_lock lock(mu);
  // The readiness check ends every start within its time-out; the margin
  // only guards against a check that never ran.
  const auto deadline = std::chrono::steady_clock::now() + readyTimeout + 5s;
  auto starting = [] { return (corvelProc && !corvelReady) || (!corvelProc && unrecorded && !unrecorded->ready); };
  changed.wait_until(lock, deadline, [&] { return !starting(); });
  return (corvelProc && corvelReady) || (!corvelProc && unrecorded && unrecorded->ready);
}

bool UserStop() {
  std::lock_guard lock(mu);
  userStopped = true;
  bool stopped = StopLocked();
  if (unrecorded) {
    // One that has ended already (its watcher waits for the lock) was not stopped by us.
    stopped = stopped || (unrecorded->proc.valid() ? !unrecorded->proc.AwaitEndFor(0ms)
                                                   : platform::ProcessAlive(*unrecorded->id));
    killProcessTree(unrecorded);
    DropRecord(unrecorded);
    unrecorded.reset();
    changed.notify_all();
  }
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
  if (unrecorded) return std::unexpected("already running as pid " + std::to_string(unrecorded->pid));
  if (corvelProc) return std::unexpected(std::string("launched by /start"));
  auto c = Launch(opts);
  if (!c) return std::unexpected(c.error());
  unrecorded = *c;
  WriteRecord(*c, kRecordUnrecorded);
  Watch(*c, UnrecordedExited);
  CheckReadiness(*c);
  return (*c)->pid;
}

Backends HeldBackends() {
  std::lock_guard lock(mu);
  return {corvelProc != nullptr, unrecorded ? unrecorded->pid : 0, unrecorded && unrecorded->ready};
}

bool StopUnrecorded() {
  std::lock_guard lock(mu);
  if (!unrecorded) return false;
  killProcessTree(unrecorded);
  DropRecord(unrecorded);
  unrecorded.reset();
  changed.notify_all();
  return true;
}

int64_t UnrecordedPid() {
  std::lock_guard lock(mu);
  return unrecorded ? unrecorded->pid : 0;
}

Adoption AdoptChildren(const std::string& stateDir) {
  Adoption out;
  const std::string dir = platform::JoinPath({stateDir, "children"});
  // Below STATE_DIR no link is followed: a linked children folder would
  // send the records, and the adoption's reads, elsewhere.
  if (auto made = platform::MakeDirsBelow(stateDir, "children"); !made) {
    out.failed = made.error();
    return out;
  }
  auto state = platform::Dir::Open(stateDir);
  auto folder = state ? state->OpenChild("children") : std::unexpected(platform::ReadRefusal{});
  if (!folder) {
    out.failed = "open " + dir + ": " + platform::DescribeRefusal(folder.error(), 0);
    return out;
  }
  std::lock_guard lock(mu);
  recordsDir = dir;
  struct Slot {
    const char* name;
    ChildPtr* slot;
    OnExit on_exit;
    bool backend;
  } slots[] = {{kRecordCorvel, &corvelProc, CorvelExited, true},
               {kRecordUnrecorded, &unrecorded, UnrecordedExited, true},
               {kRecordHugo, &hugoProc, HugoExited, false}};
  std::string buf;
  for (const Slot& s : slots) {
    const std::string file = std::string(s.name) + ".json";
    auto text = folder->ReadFile(file, buf, kRecordMaxBytes);
    if (!text) {
      if (text.error().kind == platform::ReadRefusal::Kind::Missing) continue;
      out.unreadable.push_back(platform::JoinPath({dir, file}));
      std::error_code ec;
      std::filesystem::rename(platform::FsPath(RecordPath(s.name)), platform::FsPath(RecordPath(s.name) + ".bad"), ec);
      continue;
    }
    platform::ProcessIdentity want;
    try {
      Json rec = Json::parse(*text);
      want = {rec.at("pid").get<int64_t>(), rec.at("start").get<std::string>(), rec.at("exe").get<std::string>()};
    } catch (const std::exception&) {
      out.unreadable.push_back(platform::JoinPath({dir, file}));
      std::error_code ec;
      std::filesystem::rename(platform::FsPath(RecordPath(s.name)), platform::FsPath(RecordPath(s.name) + ".bad"), ec);
      continue;
    }
    // Only the very process that was launched: same id, same start, same
    // program. Anything else is a stranger that got the id since.
    if (platform::IdentifyProcess(want.pid) != want || *s.slot) {
      std::error_code ec;
      std::filesystem::remove(platform::FsPath(RecordPath(s.name)), ec);
      out.stale.push_back({s.name, want.pid});
      continue;
    }
    auto c = std::make_shared<Child>();
    c->pid = want.pid;
    c->id = want;
    c->record = s.name;
    *s.slot = c;
    out.adopted.push_back({s.name, want.pid});
    Watch(c, s.on_exit);
    if (s.backend) CheckReadiness(c);
  }
  return out;
}

std::string WaitResultText(const platform::ExitStatus& st) {
  if (!st.known) return "unknown";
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

void SetReadyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mu);
  readyTimeout = timeout;
}

std::string BackendExeName() { return "corvelserver" + std::string(platform::kExeSuffix); }

}  // namespace detail

}  // namespace botdesk::corvelserver

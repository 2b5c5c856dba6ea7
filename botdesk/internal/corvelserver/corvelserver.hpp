// Process control of the two children the bot launches for the user and can
// stop again: the blog's backend and Hugo's development server. One lock
// guards everything below; results come back as JSON objects.
//
// Besides the record of StartCorvelServer, the package remembers the backend
// that the auto-start or the health check launched (LaunchUnrecorded), so that
// the user's stop ends that one too, and it keeps the user's stop mark, which
// holds the health check back until the user starts again. Each child's
// record on disk lets the next run adopt what this one left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace botdesk::corvelserver {

using Json = nlohmann::json;

// Stores the backend's port and folder. Call once, before any task uses the package.
void Init(int corvelPort, const std::string& corvelDir);
// The Hugo program to launch (HUGO_BIN): a path, or a bare name looked up on
// PATH; "" keeps "hugo". Its arguments stay the fixed ones.
void SetHugoProgram(const std::string& path);

// Launches CorvelDir/corvelserver with that folder as working folder and its
// output discarded, and records it. {"started":true}, or {"started":false,
// "reason":...} with "already_running" / "starting" when one is recorded or
// the auto-start's backend runs, or the launch error's text. The backend is
// starting until its port answers; one that stays silent for 30 s is killed
// as a tree and its record cleared ("[corvel] not listening after ...").
Json StartCorvelServer();
// Kills the recorded Hugo and then the recorded backend, each as a tree, and
// clears the records. True when a recorded backend was stopped.
bool StopCorvelServer();
// Launches "hugo server --bind 0.0.0.0 --port 1313 --disableFastRender" in
// the site folder (CorvelDir + "/..") unless one is recorded; a failure is
// printed as "[hugo] start error: ..." and leaves no record.
void StartHugoIfNeeded();
// {"running":..,"starting":..}: from the record when one exists (starting
// until its port answered), else starting while the auto-start's backend has
// not answered yet, else running is whether 127.0.0.1:CorvelPort accepts a
// connection within 2 s (probed without the lock).
Json GetCorvelStatus();
// Sets the ready flag of the recorded backend.
void SetCorvelReady(bool ready);
// Waits while a backend held here is starting (at most its 30 s and a
// margin); true when one is ready then, false when none is left (its launch
// timed out, it ended or was stopped).
bool WaitCorvelReady();

// ---- the user's stop and start -------------------------------------------------

// The user's stop (chat /stop, the panel's Stop): StopCorvelServer, then the
// remembered unrecorded backend killed as a tree, then the stop mark set.
// True when either backend was stopped.
bool UserStop();
// The user's start (chat /start, the panel's Start) clears the stop mark.
void UserStart();
// UserStart, then StartCorvelServer's launch result: the panel's Start.
Json UserStartCorvelServer();
// True from a UserStop until the next UserStart; the health check then launches nothing.
bool UserStopped();

// The route of the auto-start and the health check: launches opts (which
// should share the bot's console) and remembers the child apart from the
// record above, so that it shows in no launch result and outlives the
// orderly stop, but a user's stop ends it. At most one such child at a time;
// it is starting until its port answers and is killed as a tree when it
// stays silent for 30 s. Returns the child's id, or an error: "stopped by
// the user" while the stop mark is set, "already running as pid N" while the
// last one lives, "launched by /start" while a recorded backend exists, or
// the launch error's text.
std::expected<int64_t, std::string> LaunchUnrecorded(const platform::SpawnOptions& opts);
// What the health check needs to know before it launches.
struct Backends {
  bool recorded = false;         // StartCorvelServer's backend (or an adopted one) is held
  int64_t unrecorded_pid = 0;    // the auto-start's or health check's child while it lives, else 0
  bool unrecorded_ready = false; // and its port has answered since its launch
};
Backends HeldBackends();
// Kills the unrecorded child as a tree (a backend that stopped answering)
// and forgets it; false when there was none.
bool StopUnrecorded();
// The id of the remembered unrecorded backend while it runs, else 0.
int64_t UnrecordedPid();

// ---- children that outlive a run -------------------------------------------

// Every launch above writes STATE_DIR/children/<name>.json (the child's id,
// start mark and executable; 0600) while the child is held, and removes it
// when the child ends or is stopped: "corvelserver" for StartCorvelServer's
// backend, "corvelserver-auto" for the unrecorded one, "hugo". A record left
// by an earlier run (a kill of the bot, or the auto-start's backend after an
// orderly stop) names a child that is adopted here when it is still the very
// same process: it then is stopped, reported and watched like one launched
// in this run. Call once at start, before any launch.
struct Adoption {
  struct Child {
    std::string name;
    int64_t pid = 0;
  };
  std::vector<Child> adopted;
  std::vector<Child> stale;              // the process is gone or another one has the id; record removed
  std::vector<std::string> unreadable;   // records set aside as .bad
  std::string failed;                    // the folder cannot be made or listed: no records are kept
};
Adoption AdoptChildren(const std::string& stateDir);

// The text of a wait result: "<nil>" for exit code 0, "exit status N"
// otherwise, "signal: " and the signal's name for a child ended by a signal,
// "unknown" when the status could not be read.
std::string WaitResultText(const platform::ExitStatus& st);

namespace detail {

// The ids of the recorded children (0 when none), for tests and the orderly stop's check.
struct Pids {
  int64_t corvel = 0;
  int64_t hugo = 0;
};
Pids RecordedPids();
// Replaces Hugo's executable and arguments (tests run a small child in its
// place); an empty path restores "hugo" and its fixed arguments.
void SetHugoCommand(const std::string& path, const std::vector<std::string>& args);
// Sends the plain "[corvel]"/"[hugo]" lines (without line end) to sink
// instead of standard output; nullptr restores standard output.
void SetLineSink(std::function<void(const std::string&)> sink);
// Replaces the 30 s a backend has to answer on its port (tests).
void SetReadyTimeout(std::chrono::milliseconds timeout);
// The executable's file name, "corvelserver" plus the platform's suffix.
std::string BackendExeName();

}  // namespace detail

}  // namespace botdesk::corvelserver

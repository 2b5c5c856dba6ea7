// Process control of the two children the bot launches for the user and can
// stop again: the blog's backend and Hugo's development server. One lock
// guards everything below; results come back as JSON objects.
//
// Besides the record of StartCorvelServer, the package remembers the backend
// that the auto-start or the health check launched (LaunchUnrecorded), so that
// the user's stop ends that one too, and it keeps the user's stop mark, which
// holds the health check back until the user starts again.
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

// Launches CorvelDir/corvelserver with that folder as working folder and its
// output discarded, and records it. {"started":true}, or {"started":false,
// "reason":...} with "already_running" / "starting" when one is recorded, or
// the launch error's text. Never looks at the port.
Json StartCorvelServer();
// Kills the recorded Hugo and then the recorded backend, each as a tree, and
// clears the records. True when a recorded backend was stopped.
bool StopCorvelServer();
// Launches "hugo server --bind 0.0.0.0 --port 1313 --disableFastRender" in
// the site folder (CorvelDir + "/..") unless one is recorded; a failure is
// printed as "[hugo] start error: ..." and leaves no record.
void StartHugoIfNeeded();
// {"running":..,"starting":..}: from the record when one exists, else running
// is whether 127.0.0.1:CorvelPort accepts a connection within 2 s (probed
// without the lock).
Json GetCorvelStatus();
// Sets the ready flag (the chat's /start, once the port answers).
void SetCorvelReady(bool ready);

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
// record above, so that it shows in no launch result or status and outlives
// the orderly stop, but a user's stop ends it. Returns the child's id, or the
// launch error's text. While the stop mark is set nothing is launched and the
// error is "stopped by the user".
std::expected<int64_t, std::string> LaunchUnrecorded(const platform::SpawnOptions& opts);
// The id of the remembered unrecorded backend while it runs, else 0.
int64_t UnrecordedPid();

// The text of a wait result: "<nil>" for exit code 0, "exit status N"
// otherwise, "signal: " and the signal's name for a child ended by a signal.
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
// The executable's file name, "corvelserver" plus the platform's suffix.
std::string BackendExeName();

}  // namespace detail

}  // namespace botdesk::corvelserver

// The bot program's own package: the entry and its lifecycle, the update
// poller and the command router. Declared here for the program's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "botdesk/internal/config/config.hpp"
#include "botdesk/internal/logging/logging.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"

namespace botdesk::corvelbot {

// The shared logger: text records on standard output, INFO and up, svc=corvelbot.
extern logging::Logger log;

// The entry: start-up, serving until a stop signal, orderly stop. Returns the exit code.
int Main();

// Launches the backend by the bot's own route: the first of
// ../corveldesk/corvelserver and a bare corvelserver (PATH) that exists, in
// ../corveldesk, sharing the bot's console; the outcome is only logged.
void startCorveldeskProcess();
// Launches the backend unless its port answers or one is held already
// (adopted from the last run); the check shortly after start-up.
void autoStartCorvelServer(const config::Config& cfg);

namespace detail {
struct SuperviseTiming {
  std::chrono::milliseconds autostart_delay;
  std::chrono::milliseconds health_interval;
  std::chrono::milliseconds ready_timeout;  // how long a launched backend has to answer
};
// 2 s, 30 s and 30 s, unless the tests' hidden settings shorten them.
SuperviseTiming SuperviseTimingFromEnv();
// The backend's candidate executables of startCorveldeskProcess, in order.
std::vector<std::string> BackendCandidates();
}  // namespace detail

// Arms both on the periodic tasks' thread: the first check after
// timing.autostart_delay (2 s), and the health check every
// timing.health_interval (30 s, first look one interval after start), which
// launches the backend when its port is silent, except after the user's
// stop, while /start's backend is held, or while its own last child still
// starts (one that answered and fell silent is stopped first). While
// launches keep failing, the pause between them doubles up to 10 minutes;
// an answer resets it.
void StartSupervision(const config::Config& cfg, const detail::SuperviseTiming& timing);

// Runs job at when on the one thread of the periodic tasks (started by the
// first call). Jobs run one after another, so each must be short and bounded;
// a job that throws is logged ERROR "periodic task failed". Any thread.
void RunAt(std::chrono::steady_clock::time_point when, std::function<void()> job);

// The long-polling loop; never returns.
[[noreturn]] void tgPoll(const config::Config& cfg);

namespace detail {
// The poll loop's handling of the updates it receives, without the polling:
// each update goes the message, photo or callback way and the offset is kept
// as after a poll. For the fuzz harness; cfg must outlive the handler.
class UpdateHandler {
 public:
  explicit UpdateHandler(const config::Config& cfg);
  ~UpdateHandler();
  void Handle(const tgcore::Json& update);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
}  // namespace detail

// Starts the task that removes expired recycle-bin entries, at once and then
// every hour; each removal is logged INFO "recycle purged".
void StartRecyclePurge();
// One round of it; warned holds the entry names already logged as unreadable.
void purgeRecycleBin(std::set<std::string>& warned);

// Sets up the site's history from the settings (logged) and opens the
// schedule's state; before any update is handled.
void InitHistory(const config::Config& cfg);
// Starts the schedule tick: at once, then at the start of every minute; each
// post it publishes is logged and told to the chat that set its time.
void StartScheduleTick();
// One look of the tick at now: publishes what has come due, tells the chats.
void scheduleTick(std::chrono::system_clock::time_point now);

// The names of the commands that take an argument.
const std::set<std::string>& argCommands();
// Every command the router knows, in no particular order.
std::vector<std::string> commandNames();

// A text message split the way the poller reads it.
struct ParsedText {
  std::string fullText;  // trimmed; bot name removed from a command word
  std::string slashCmd;  // lower-cased command without "/", or empty
  std::string slashArg;  // everything after the first blank, unchanged
};
ParsedText ParseText(std::string_view text);

// Routes a command to its handler; unknown commands get "❌ Unknown: /cmd".
// A handler that throws is logged as "handler panic" and the call returns normally.
void handleSlashCmd(tghandlers::Handlers& h, int64_t chatID, const std::string& cmd, const std::string& arg,
                    const std::set<std::string>& argCmds);

}  // namespace botdesk::corvelbot

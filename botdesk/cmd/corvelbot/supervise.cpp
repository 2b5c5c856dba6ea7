// Keeps the backend up without the user: one check shortly after start-up and
// one every 30 s, each launching it by the bot's own route when its port is
// silent. The process-control package remembers what this route launched, so
// that the user's stop can end it, and holds it back after that stop.
#include <filesystem>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/corvelserver/corvelserver.hpp"
#include "botdesk/internal/helpers/helpers.hpp"
#include "platform/platform.hpp"

namespace botdesk::corvelbot {

namespace {

using namespace std::chrono_literals;

// A positive integer from the environment, else fallback.
std::chrono::milliseconds MillisFromEnv(const char* key, std::chrono::milliseconds fallback) {
  auto v = platform::GetEnv(key);
  if (!v || v->empty()) return fallback;
  try {
    long long ms = std::stoll(*v);
    return ms > 0 ? std::chrono::milliseconds(ms) : fallback;
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

namespace detail {

SuperviseTiming SuperviseTimingFromEnv() {
  // Hidden test settings: the e2e tests shorten the pause before the first
  // check and the check interval; users never set them.
  return {MillisFromEnv("CORVELBOT_TEST_AUTOSTART_DELAY_MS", 2000ms),
          MillisFromEnv("CORVELBOT_TEST_HEALTH_INTERVAL_MS", 30000ms)};
}

std::vector<std::string> BackendCandidates() {
  const std::string exe = corvelserver::detail::BackendExeName();
  return {platform::JoinPath({"..", "corveldesk", exe}), exe};
}

}  // namespace detail

void startCorveldeskProcess() {
  auto candidates = detail::BackendCandidates();
  std::string exe = candidates.back();
  for (const auto& c : candidates) {
    std::error_code ec;
    (void)std::filesystem::status(c, ec);
    if (!ec) {
      exe = c;
      break;
    }
  }
  // A bare name is found on PATH only: the spawn looks a name without a
  // separator up there and never in the working folder.
  platform::SpawnOptions opts{
      .path = exe,
      .work_dir = platform::JoinPath({"..", "corveldesk"}),
      .out = platform::Stream::Inherit,
      .in = platform::Stream::Null,
  };
  auto pid = corvelserver::LaunchUnrecorded(opts);
  if (!pid) {
    log.Error("failed to start corveldesk", {{"err", pid.error()}});
    return;
  }
  log.Info("corveldesk started", {{"pid", *pid}});
}

void autoStartCorvelServer(const config::Config& cfg) {
  if (helpers::CheckPort(cfg.CorvelPort)) {
    log.Info("corveldesk already running", {{"port", cfg.CorvelPort}});
    return;
  }
  // A user's stop before the first check holds this launch back too.
  if (corvelserver::UserStopped()) return;
  log.Info("attempting to start corveldesk");
  startCorveldeskProcess();
}

void healthCheck(const config::Config& cfg) {
  // After the user's stop the silent port is what the user asked for.
  if (corvelserver::UserStopped()) return;
  if (helpers::CheckPort(cfg.CorvelPort)) return;
  log.Warn("corveldesk not responding, restarting");
  startCorveldeskProcess();
}

namespace {

// The look due at `at`, and after it the next one an interval later: on the
// ticks' own times, so a late look does not move the later ones.
void ArmHealthCheck(const config::Config& cfg, std::chrono::milliseconds interval,
                    std::chrono::steady_clock::time_point at) {
  RunAt(at, [&cfg, interval, at] {
    ArmHealthCheck(cfg, interval, at + interval);  // first: a look that throws does not end the checks
    healthCheck(cfg);
  });
}

}  // namespace

void StartSupervision(const config::Config& cfg, const detail::SuperviseTiming& timing) {
  const auto now = std::chrono::steady_clock::now();
  RunAt(now + timing.autostart_delay, [&cfg] { autoStartCorvelServer(cfg); });
  ArmHealthCheck(cfg, timing.health_interval, now + timing.health_interval);
}

}  // namespace botdesk::corvelbot

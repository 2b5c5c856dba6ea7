// Keeps the backend up without the user: one check shortly after start-up and
// one every 30 s, each launching it by the bot's own route when its port is
// silent. The process-control package remembers what this route launched, so
// that the user's stop can end it, and holds it back after that stop. One
// such child at a time: the next is launched only after the last has ended.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/corvelserver/corvelserver.hpp"
#include "botdesk/internal/helpers/helpers.hpp"
#include "platform/fspath.hpp"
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
          MillisFromEnv("CORVELBOT_TEST_HEALTH_INTERVAL_MS", 30000ms),
          MillisFromEnv("CORVELBOT_TEST_READY_TIMEOUT_MS", 30000ms)};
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
    (void)std::filesystem::status(platform::FsPath(c), ec);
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
  // A user's stop before the first check holds this launch back too, and a
  // backend adopted from the last run is still being given its time to answer.
  if (corvelserver::UserStopped()) return;
  auto held = corvelserver::HeldBackends();
  if (held.recorded || held.unrecorded_pid != 0) return;
  log.Info("attempting to start corveldesk");
  startCorveldeskProcess();
}

namespace {

// The health check's looks and what it keeps between them.
class HealthCheck {
 public:
  HealthCheck(const config::Config& cfg, std::chrono::milliseconds interval)
      : cfg_(cfg), interval_(interval), launch_wait_(interval) {}

  // The look due at tick: launches the backend when its port is silent,
  // unless something holds that back.
  void Look(std::chrono::steady_clock::time_point tick) {
    // After the user's stop the silent port is what the user asked for.
    if (corvelserver::UserStopped()) return;
    if (helpers::CheckPort(cfg_.CorvelPort)) {
      launch_wait_ = interval_;
      next_launch_ = {};
      return;
    }
    auto held = corvelserver::HeldBackends();
    // /start's backend has a time-out of its own; a copy beside it would only
    // fight it for the port.
    if (held.recorded) return;
    if (held.unrecorded_pid != 0) {
      // Still starting: process control ends it if it stays silent too long.
      if (!held.unrecorded_ready) return;
      // It answered once and is silent now: it goes before the next one comes.
      log.Warn("corveldesk stopped answering, stopping it", {{"pid", held.unrecorded_pid}});
      (void)corvelserver::StopUnrecorded();
    }
    if (tick < next_launch_) return;
    log.Warn("corveldesk not responding, restarting");
    startCorveldeskProcess();
    next_launch_ = tick + launch_wait_;
    launch_wait_ = std::min(launch_wait_ * 2, kMaxLaunchWait);
  }

  std::chrono::milliseconds interval() const { return interval_; }

 private:
  // While launches keep failing, the pause between them doubles up to this,
  // so a backend that cannot start costs a launch and a log line every few
  // minutes, not every tick.
  static constexpr std::chrono::milliseconds kMaxLaunchWait = std::chrono::minutes(10);
  const config::Config& cfg_;
  const std::chrono::milliseconds interval_;
  std::chrono::milliseconds launch_wait_;
  std::chrono::steady_clock::time_point next_launch_{};
};

// The look due at tick, and after it the next one an interval later: on the
// ticks' own times, not the clock's, so a launch due at a tick is not put off
// to the next one by the moments this one took to wake.
void ArmHealthCheck(std::shared_ptr<HealthCheck> check, std::chrono::steady_clock::time_point tick) {
  RunAt(tick, [check = std::move(check), tick] {
    ArmHealthCheck(check, tick + check->interval());  // first: a look that throws does not end the checks
    check->Look(tick);
  });
}

}  // namespace

void StartSupervision(const config::Config& cfg, const detail::SuperviseTiming& timing) {
  const auto now = std::chrono::steady_clock::now();
  RunAt(now + timing.autostart_delay, [&cfg] { autoStartCorvelServer(cfg); });
  ArmHealthCheck(std::make_shared<HealthCheck>(cfg, timing.health_interval), now + timing.health_interval);
}

}  // namespace botdesk::corvelbot

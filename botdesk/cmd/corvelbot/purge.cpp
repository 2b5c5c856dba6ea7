// The task that empties the recycle bin of expired entries: once at
// start-up, then every hour, on the periodic tasks' thread.
#include <chrono>
#include <set>
#include <memory>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "corveldesk/pkg/recycle/recycle.hpp"
#include "platform/platform.hpp"

namespace botdesk::corvelbot {

namespace {

constexpr std::chrono::milliseconds kPurgeInterval = std::chrono::hours(1);

// Hidden test setting: CORVELBOT_TEST_PURGE_INTERVAL_MS shortens the hour so an
// end-to-end test can watch a later round. Not documented for users.
std::chrono::milliseconds PurgeInterval() {
  auto v = platform::GetEnv("CORVELBOT_TEST_PURGE_INTERVAL_MS");
  if (!v || v->empty()) return kPurgeInterval;
  try {
    long long ms = std::stoll(*v);
    if (ms > 0) return std::chrono::milliseconds(ms);
  } catch (const std::exception&) {
  }
  return kPurgeInterval;
}

}  // namespace

void purgeRecycleBin(std::set<std::string>& warned) {
  const auto report = corveldesk::pkg::recycle::PurgeExpired(std::chrono::system_clock::now());
  for (const auto& e : report.Purged) log.Info("recycle purged", {{"slug", e.Slug}, {"deletedAt", e.DeletedAt}});
  // An entry that stays unreadable is named once, not every hour.
  for (const auto& p : report.Problems) {
    if (warned.insert(p.Name).second) log.Warn("recycle entry unreadable", {{"name", p.Name}, {"err", p.Cause}});
  }
  for (const auto& err : report.Errors) log.Warn("recycle purge failed", {{"err", err}});
  // Dropped drafts are kept a week, not for as long as nobody asks for them.
  for (int64_t chat : sessions::ForgetExpiredDiscarded()) log.Info("discarded draft expired", {{"chat", chat}});
}

namespace {

// A round now, the next an interval after its end.
void PurgeRound(std::chrono::milliseconds interval, std::shared_ptr<std::set<std::string>> warned) {
  try {
    purgeRecycleBin(*warned);
  } catch (const std::exception& e) {
    log.Error("recycle purge failed", {{"err", std::string(e.what())}});
  }
  RunAt(std::chrono::steady_clock::now() + interval,
        [interval, warned = std::move(warned)]() mutable { PurgeRound(interval, std::move(warned)); });
}

}  // namespace

void StartRecyclePurge() {
  const auto interval = PurgeInterval();
  auto warned = std::make_shared<std::set<std::string>>();  // this task's own
  RunAt(std::chrono::steady_clock::now(),
        [interval, warned = std::move(warned)]() mutable { PurgeRound(interval, std::move(warned)); });
}

}  // namespace botdesk::corvelbot

// The thread of the bot's periodic tasks: the backend's first check and its
// health check, the recycle bin's purge and the schedule's tick. They wake
// seldom and each run is short, so one thread serves them all instead of one
// sleeping thread each; it starts with the first task.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"

namespace botdesk::corvelbot {

namespace {

struct Timers {
  std::mutex mu;  // guards jobs and started
  std::condition_variable changed;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs;  // by due time
  bool started = false;
};

Timers& timers() {
  static auto* t = new Timers();  // lives for the process: its thread never ends
  return *t;
}

[[noreturn]] void RunTimers(Timers& t) {
  std::unique_lock lock(t.mu);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (t.jobs.empty() || t.jobs.begin()->first > now) {
      // Woken by a new task that is due earlier, else at the first one due;
      // never longer than an hour, so no wait is open-ended.
      auto until = now + std::chrono::hours(1);
      if (!t.jobs.empty()) until = std::min(until, t.jobs.begin()->first);
      t.changed.wait_until(lock, until);
      continue;
    }
    auto job = std::move(t.jobs.begin()->second);
    t.jobs.erase(t.jobs.begin());
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log.Error("periodic task failed", {{"err", std::string(e.what())}});
    }
    lock.lock();
  }
}

}  // namespace

void RunAt(std::chrono::steady_clock::time_point when, std::function<void()> job) {
  Timers& t = timers();
  std::lock_guard lock(t.mu);
  t.jobs.emplace(when, std::move(job));
  if (!t.started) {
    t.started = true;
    std::thread([&t] { RunTimers(t); }).detach();
  }
  t.changed.notify_one();
}

}  // namespace botdesk::corvelbot

// The site's history set up at start, and the tick that publishes posts
// whose time has come: once at start-up, then at the start of every minute.
#include <chrono>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/schedule/schedule.hpp"
#include "botdesk/internal/sitegit/sitegit.hpp"
#include "platform/platform.hpp"

namespace botdesk::corvelbot {

namespace {

// Hidden test setting: CORVELBOT_TEST_TICK_MS replaces the minute, so an
// end-to-end test can watch a tick. Not documented for users.
std::chrono::milliseconds TickInterval() {
  auto v = platform::GetEnv("CORVELBOT_TEST_TICK_MS");
  if (v && !v->empty()) {
    try {
      long long ms = std::stoll(*v);
      if (ms > 0) return std::chrono::milliseconds(ms);
    } catch (const std::exception&) {
    }
  }
  return std::chrono::minutes(1);
}

}  // namespace

void scheduleTick(std::chrono::system_clock::time_point now) {
  std::vector<schedule::Published> done;
  {
    std::lock_guard content(schedule::ContentLock());
    done = schedule::Tick(now);
  }
  for (const auto& p : done) {
    log.Info("scheduled post published", {{"slug", p.Slug}, {"chat", p.Chat}});
    if (!p.Failure.empty()) log.Warn("scheduled post not committed", {{"slug", p.Slug}, {"err", p.Failure}});
    if (p.Chat == 0) continue;
    (void)tgcore::SendMessage(p.Chat, "🚀 《" + tgcore::EscapeHTML(p.Title) + "》已按时发布。" +
                                          sitegit::Note(p.Failure.empty() ? std::nullopt
                                                                          : std::optional<std::string>(p.Failure)));
  }
}

void InitHistory(const config::Config& cfg) {
  const std::string site = platform::ParentDir(cfg.CorvelDir);
  sitegit::Settings s;
  s.Site = site;
  s.Mode = cfg.GitCommit;
  s.Push = cfg.GitPush;
  s.AuthorName = cfg.GitAuthorName;
  s.AuthorEmail = cfg.GitAuthorEmail;
  s.GitBin = cfg.GitBin;
  s.Private = {cfg.StateDir, cfg.RecycleDir, platform::JoinPath({site, ".env"}),
               platform::JoinPath({site, "botdesk", ".env"})};
  s.MediaDir = cfg.MediaDir;
  s.MediaURL = cfg.MediaURL;
  if (auto decided = sitegit::Init(s)) {
    log.Info("site history", {{"git", *decided}, {"push", sitegit::MaskCredentials(cfg.GitPush)}});
  } else {
    log.Warn("site history off", {{"err", decided.error()}});
  }
  sitegit::SetNotify([](int64_t chat, const std::string& text) { (void)tgcore::SendMessage(chat, text); });
  if (auto opened = schedule::Open(cfg.StateDir); !opened) {
    log.Warn("schedule state unreadable, set aside", {{"err", opened.error()}});
  }
}

namespace {

// A look now, the next at the start of the next interval, so a post set for
// 09:00 goes out at 09:00:0x.
void TickRound(std::chrono::milliseconds interval) {
  try {
    scheduleTick(std::chrono::system_clock::now());
  } catch (const std::exception& e) {
    log.Error("schedule tick failed", {{"err", std::string(e.what())}});
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch() % interval;
  RunAt(std::chrono::steady_clock::now() + (interval - since) + std::chrono::milliseconds(50),
        [interval] { TickRound(interval); });
}

}  // namespace

void StartScheduleTick() {
  const auto interval = TickInterval();
  RunAt(std::chrono::steady_clock::now(), [interval] { TickRound(interval); });
}

}  // namespace botdesk::corvelbot

// Posts that go live at a set time. The posts' own dates are the schedule:
// a published post dated in the future is not built by Hugo until then, and
// a tick (at start and every minute) finds the posts whose date has come
// since the last look, touches each so a running Hugo rebuilds, commits and
// pushes it, and names the chat that set the time. Only the moment of the
// last look and those chats are kept, in the state folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace botdesk::schedule {

using Clock = std::chrono::system_clock;

// Held by the update poller while it handles one update and by the tick
// while it publishes: the post store and the site's git repository are
// touched by one of them at a time.
std::mutex& ContentLock();

// The moment a /schedule argument names, in local time: "YYYY-MM-DD HH:MM",
// "明天 HH:MM", "今天 HH:MM" or "HH:MM" (today). Fails with the reply to send:
// the usage for a text of none of these forms or an impossible date, a
// "⏰ 这个时间已经过去了：..." for a moment not after now.
std::expected<Clock::time_point, std::string> ParseWhen(std::string_view arg, Clock::time_point now);
// "12月20日 09:00", with the year in front when it is not now's.
std::string FormatWhen(Clock::time_point t, Clock::time_point now);
// A post's date for t: local "YYYY-MM-DDTHH:MM:SS+hh:mm", which Hugo reads as that moment.
std::string DateValue(Clock::time_point t);
// The moment a stored date names: "YYYY-MM-DD" (local midnight), with
// " HH:MM[:SS]" or "THH:MM[:SS]" and an optional "Z" or "+hh:mm"; nullopt otherwise.
std::optional<Clock::time_point> ParseDate(std::string_view date);

// Takes dir as the folder of the kept moment and chats ("schedule.json",
// mode 0600) and reads them; an unreadable file is set aside as ".bad" and
// reported. "" keeps them in memory only.
std::expected<void, std::string> Open(const std::string& dir);
// Remembers that chatID set the time of the post slug.
void Record(const std::string& slug, int64_t chatID);

struct Published {
  std::string Slug, Title;
  int64_t Chat = 0;      // the chat that set the time; 0 when none is known (dated by hand)
  std::string Failure;   // why the commit was not made; empty when it was (or history is off)
};
// One look: every published post whose date lies after the last look (or,
// at the very first look, any recorded one) and not after now is touched
// (its file rewritten as it is), committed as "定时发布：<title>" and its push
// asked for; the last look becomes now (kept on disk at the first look and
// whenever a post went out). The caller holds ContentLock.
std::vector<Published> Tick(Clock::time_point now);

struct Upcoming {
  std::string Slug, Title;
  Clock::time_point At;
};
// Published posts dated after now, soonest first.
std::vector<Upcoming> ListUpcoming(Clock::time_point now);

namespace detail {
// The clock /schedule reads; tests pin it.
inline std::function<Clock::time_point()> now = [] { return Clock::now(); };
// Forgets the folder, the last look and the chats.
void ResetForTest();
}  // namespace detail

}  // namespace botdesk::schedule

#include "botdesk/internal/schedule/schedule.hpp"

#include <filesystem>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "botdesk/internal/sitegit/sitegit.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "platform/fspath.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace botdesk::schedule {

namespace {

constexpr const char* kUsage = "⏰ 用法：/schedule 2026-12-20 09:00";
constexpr int kFetchAll = 9999;
constexpr size_t kMaxStateBytes = 1 << 20;

std::mutex g_content_mu;  // see ContentLock

// The kept state; touched only under ContentLock (the handlers on the
// poller, the tick), and by Open before either runs.
struct State {
  std::string path;                        // schedule.json; empty: memory only
  std::optional<int64_t> last_look_s;      // Unix seconds of the last look
  std::map<std::string, int64_t> chats;    // slug -> chat that set its time
};
State g_state;

// Reads exactly n ASCII digits at s[i], advancing i.
std::optional<int> Digits(std::string_view s, size_t& i, size_t n) {
  if (i + n > s.size()) return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + n, v);
  if (ec != std::errc() || p != s.data() + i + n) return std::nullopt;
  i += n;
  return v;
}

bool Take(std::string_view s, size_t& i, char c) {
  if (i < s.size() && s[i] == c) return ++i, true;
  return false;
}

// "HH:MM" (one-digit hours too) as hour and minute.
std::optional<std::pair<int, int>> ClockTime(std::string_view s) {
  size_t i = 0;
  auto h = Digits(s, i, s.find(':') == 1 ? 1 : 2);
  if (!h || !Take(s, i, ':')) return std::nullopt;
  auto m = Digits(s, i, 2);
  if (!m || i != s.size() || *h > 23 || *m > 59) return std::nullopt;
  return std::pair{*h, *m};
}

// The moment of a local date and time, when that date exists.
std::optional<Clock::time_point> Local(int y, int mo, int d, int h, int mi, int s = 0) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  const platform::LocalTime lt{y, mo, d, h, mi, s, 0};
  const Clock::time_point t = platform::FromLocal(lt);
  const platform::LocalTime back = platform::ToLocal(t);
  if (back.year != y || back.month != mo || back.day != d) return std::nullopt;  // 2月30日
  return t;
}

void Save() {
  if (g_state.path.empty()) return;
  nlohmann::json j = {{"chats", g_state.chats}};
  if (g_state.last_look_s) j["last_look"] = *g_state.last_look_s;
  // A failed write loses at most the chat's notice or one look; the next tick tries again.
  (void)platform::WriteFileAtomic(g_state.path, j.dump() + "\n", 0600);
}

}  // namespace

std::mutex& ContentLock() { return g_content_mu; }

std::expected<Clock::time_point, std::string> ParseWhen(std::string_view arg, Clock::time_point now) {
  const std::string_view a = text::TrimSpace(arg);
  const platform::LocalTime today = platform::ToLocal(now);
  std::optional<Clock::time_point> when;
  const size_t blank = a.find(' ');
  if (blank == std::string_view::npos) {
    if (auto hm = ClockTime(a)) when = Local(today.year, today.month, today.day, hm->first, hm->second);
  } else {
    const std::string_view day = a.substr(0, blank);
    const auto hm = ClockTime(text::TrimSpace(a.substr(blank + 1)));
    if (hm && (day == "今天" || day == "明天")) {
      // Tomorrow's date from today's noon, a day on: no zone change moves noon off its day.
      platform::LocalTime d = today;
      if (day == "明天") {
        d = platform::ToLocal(platform::FromLocal({today.year, today.month, today.day, 12, 0, 0, 0}) +
                              std::chrono::hours(24));
      }
      when = Local(d.year, d.month, d.day, hm->first, hm->second);
    } else if (hm) {
      size_t i = 0;
      auto y = Digits(day, i, 4);
      bool ok = y && Take(day, i, '-');
      auto mo = ok ? Digits(day, i, 2) : std::nullopt;
      ok = mo && Take(day, i, '-');
      auto d = ok ? Digits(day, i, 2) : std::nullopt;
      if (d && i == day.size()) when = Local(*y, *mo, *d, hm->first, hm->second);
    }
  }
  if (!when) return std::unexpected(kUsage);
  if (*when <= now) return std::unexpected("⏰ 这个时间已经过去了：" + FormatWhen(*when, now));
  return *when;
}

std::string FormatWhen(Clock::time_point t, Clock::time_point now) {
  const platform::LocalTime lt = platform::ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d月%d日 %02d:%02d", lt.month, lt.day, lt.hour, lt.minute);
  if (lt.year == platform::ToLocal(now).year) return buf;
  return std::to_string(lt.year) + "年" + buf;
}

std::string DateValue(Clock::time_point t) {
  const platform::LocalTime lt = platform::ToLocal(t);
  const int off = lt.offset_s / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                lt.minute, lt.second, off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  return buf;
}

std::optional<Clock::time_point> ParseDate(std::string_view s) {
  s = text::TrimSpace(s);
  size_t i = 0;
  auto y = Digits(s, i, 4);
  if (!y || !Take(s, i, '-')) return std::nullopt;
  auto mo = Digits(s, i, 2);
  if (!mo || !Take(s, i, '-')) return std::nullopt;
  auto d = Digits(s, i, 2);
  if (!d) return std::nullopt;
  if (i == s.size()) return Local(*y, *mo, *d, 0, 0);
  if (!Take(s, i, 'T') && !Take(s, i, ' ')) return std::nullopt;
  auto h = Digits(s, i, 2);
  if (!h || !Take(s, i, ':')) return std::nullopt;
  auto mi = Digits(s, i, 2);
  if (!mi) return std::nullopt;
  int sec = 0;
  if (Take(s, i, ':')) {
    auto v = Digits(s, i, 2);
    if (!v) return std::nullopt;
    sec = *v;
    if (Take(s, i, '.')) {
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    }
  }
  if (i == s.size()) return Local(*y, *mo, *d, *h, *mi, sec);
  // An explicit zone: the moment is fixed whatever the local zone.
  int offset_min = 0;
  if (!Take(s, i, 'Z')) {
    const char sign = i < s.size() ? s[i] : '?';
    if (sign != '+' && sign != '-') return std::nullopt;
    ++i;
    auto oh = Digits(s, i, 2);
    Take(s, i, ':');
    auto om = oh ? Digits(s, i, 2) : std::nullopt;
    if (!om) return std::nullopt;
    offset_min = (sign == '-' ? -1 : 1) * (*oh * 60 + *om);
  }
  if (i != s.size() || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59) return std::nullopt;
  const auto days = std::chrono::sys_days(std::chrono::year(*y) / std::chrono::month(*mo) / std::chrono::day(*d));
  if (!std::chrono::year_month_day(days).ok()) return std::nullopt;
  return Clock::time_point(days) + std::chrono::hours(*h) + std::chrono::minutes(*mi) + std::chrono::seconds(sec) -
         std::chrono::minutes(offset_min);
}

std::expected<void, std::string> Open(const std::string& dir) {
  g_state = State{};
  if (dir.empty()) return {};
  if (auto made = platform::MakePrivateDir(dir); !made) return std::unexpected(made.error());
  g_state.path = platform::JoinPath({dir, "schedule.json"});
  std::string buf;
  auto raw = platform::ReadFile(g_state.path, buf, kMaxStateBytes);
  try {
    if (!raw && raw.error().kind == platform::ReadRefusal::Kind::Missing) return {};  // none yet
    if (!raw) throw std::runtime_error(platform::DescribeRefusal(raw.error(), kMaxStateBytes));
    const auto j = nlohmann::json::parse(*raw);
    if (j.contains("last_look") && j["last_look"].is_number_integer()) g_state.last_look_s = j["last_look"].get<int64_t>();
    if (j.contains("chats") && j["chats"].is_object()) {
      for (const auto& [slug, chat] : j["chats"].items()) {
        if (chat.is_number_integer()) g_state.chats[slug] = chat.get<int64_t>();
      }
    }
  } catch (const std::exception& e) {
    // Set aside, never deleted; the looks start afresh.
    g_state.last_look_s.reset();
    g_state.chats.clear();
    // Renamed, not copied: a file that is no regular file is set aside too.
    std::error_code ec;
    std::filesystem::rename(platform::FsPath(g_state.path), platform::FsPath(g_state.path + ".bad"), ec);
    return std::unexpected(g_state.path + ": " + e.what());
  }
  return {};
}

void Record(const std::string& slug, int64_t chatID) {
  g_state.chats[slug] = chatID;
  Save();
}

std::vector<Published> Tick(Clock::time_point now) {
  std::vector<Published> out;
  const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::optional<int64_t> last = g_state.last_look_s;
  const auto listing = corveldesk::pkg::posts::ListPosts("", 1, kFetchAll, false);
  for (const auto& item : listing.Items) {
    const auto at = ParseDate(item.Date);
    if (!at || *at > now) continue;
    const int64_t at_s = std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
    const auto chat = g_state.chats.find(item.Slug);
    const bool due = last ? at_s > *last : chat != g_state.chats.end();
    if (!due) continue;
    Published p{item.Slug, item.Title, chat == g_state.chats.end() ? 0 : chat->second, ""};
    auto post = corveldesk::pkg::posts::GetPost(item.Slug);
    if (post) {
      // Rewritten as it is: a running hugo server sees the file change and
      // builds the post whose time has come.
      std::string buf;
      if (auto bytes = platform::ReadFile(post->FilePath, buf, corveldesk::posts::kMaxPostFileBytes)) {
        (void)platform::WriteFileAtomic(post->FilePath, std::string(*bytes));
      }
      if (auto failed = sitegit::Commit("定时发布：" + item.Title, {post->FilePath}, /*allowEmpty=*/true)) {
        p.Failure = *failed;
      }
      sitegit::RequestPush(p.Chat);
    }
    if (chat != g_state.chats.end()) g_state.chats.erase(chat);
    out.push_back(std::move(p));
  }
  // Kept only at the first look and when a post went out: a post whose date
  // passed after the kept look was published, and that wrote a later look,
  // so a look kept older than the real one never makes a post due twice,
  // and an idle bot writes nothing. A clock set back moves no look back.
  if (!last || !out.empty()) {
    g_state.last_look_s = last ? std::max(*last, now_s) : now_s;
    Save();
  }
  return out;
}

std::vector<Upcoming> ListUpcoming(Clock::time_point now) {
  std::vector<Upcoming> out;
  const auto listing = corveldesk::pkg::posts::ListPosts("", 1, kFetchAll, false);
  for (const auto& item : listing.Items) {
    const auto at = ParseDate(item.Date);
    if (at && *at > now) out.push_back({item.Slug, item.Title, *at});
  }
  std::stable_sort(out.begin(), out.end(), [](const Upcoming& a, const Upcoming& b) { return a.At < b.At; });
  return out;
}

namespace detail {
void ResetForTest() { g_state = State{}; }
}  // namespace detail

}  // namespace botdesk::schedule

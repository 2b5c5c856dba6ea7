// The chat's discarded draft: the session a /cancel or ❌ dropped, kept a
// week so that one careless tap loses nothing. One file per chat beside the
// session files: a first line "discarded <unix seconds>", then the session
// as its own file would hold it.
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "botdesk/internal/sessions/internal.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "platform/platform.hpp"

namespace botdesk::sessions {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::string_view kHead = "discarded ";
// The session's own limit and room for the first line.
constexpr size_t kMaxDiscardedBytes = kMaxSessionFileBytes + 64;

// Taken before the session table's own lock: RestoreDiscarded calls GetSession and Persist while
// holding it, so code that holds the table's lock must not wait for this one.
std::mutex mu;  // guards inMemory and every draft file's read-modify
struct Kept {
  Clock::time_point at;
  Session s;
};
std::map<int64_t, Kept> inMemory;  // with no state folder

std::string fileFor(const std::string& dir, int64_t chatID) {
  return platform::JoinPath({dir, std::to_string(chatID) + ".discarded"});
}

// In "discarded 1700000000" the head takes 10 characters and the line ends at index 20, leaving
// the 10 digits between. The head holds no line end, so once it matches the subtraction cannot
// wrap.
std::expected<Kept, std::string> parse(std::string_view text) {
  const size_t eol = text.find('\n');
  if (!text.starts_with(kHead) || eol == std::string_view::npos) return std::unexpected(std::string("no \"discarded\" line"));
  const std::string_view secs = text.substr(kHead.size(), eol - kHead.size());
  int64_t v = 0;
  auto [p, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), v);
  if (ec != std::errc() || p != secs.data() + secs.size()) return std::unexpected(std::string("bad \"discarded\" time"));
  auto s = detail::Decode(text.substr(eol + 1));
  if (!s) return std::unexpected(s.error());
  return Kept{Clock::time_point(std::chrono::seconds(v)), std::move(*s)};
}

// A draft exactly kDiscardedKeep old still counts as kept, and so does one stamped later than now
// after the clock was set back.
bool expired(Clock::time_point at, Clock::time_point now) { return now - at > kDiscardedKeep; }

}  // namespace

// Works on a copy with the prompt fields cleared, so a restored draft comes back with no prompt
// open. A chat has one slot: a new discard replaces the one before. The live session is left as it
// is.
std::expected<void, std::string> KeepDiscarded(int64_t chatID, const Session& s, Clock::time_point now) {
  Session kept = s;
  kept.Prompt.clear();
  kept.PromptMessage = 0;
  const std::string dir = detail::StateDir();
  std::lock_guard lock(mu);
  if (dir.empty()) {
    inMemory[chatID] = Kept{now, std::move(kept)};
    return {};
  }
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return platform::WriteFileAtomic(fileFor(dir, chatID),
                                   std::string(kHead) + std::to_string(secs) + "\n" + detail::Encode(kept), 0600);
}

// Puts the draft into the chat's session, overwriting what it held, then drops the draft. A
// missing or expired draft gives the default result. With NotSaved the session in memory is
// already replaced, but the draft's file stays.
Undiscarded RestoreDiscarded(int64_t chatID, Clock::time_point now) {
  using K = Undiscarded::Kind;
  const std::string dir = detail::StateDir();
  std::lock_guard lock(mu);
  if (dir.empty()) {
    auto it = inMemory.find(chatID);
    if (it == inMemory.end()) return {};
    if (expired(it->second.at, now)) {
      inMemory.erase(it);
      return {};
    }
    *GetSession(chatID) = std::move(it->second.s);
    inMemory.erase(it);
    return {K::Restored, ""};
  }
  const std::string path = fileFor(dir, chatID);
  std::string buf;
  auto read = platform::ReadFile(path, buf, kMaxDiscardedBytes);
  if (!read && read.error().kind == platform::ReadRefusal::Kind::Missing) return {};
  std::expected<Kept, std::string> kept = std::unexpected(std::string());
  if (read) {
    kept = parse(*read);
  } else {
    kept = std::unexpected(platform::DescribeRefusal(read.error(), kMaxDiscardedBytes));
  }
  if (!kept) {
    auto moved = detail::SetAside(path);
    return {K::Unreadable, path + ": " + kept.error() + (moved ? "; kept as " + *moved : "; " + moved.error())};
  }
  std::error_code ec;
  // Checked before the session is touched, so an expired draft cannot replace the current one.
  if (expired(kept->at, now)) {
    fs::remove(path, ec);
    return {};
  }
  *GetSession(chatID) = std::move(kept->s);
  // The session's own file first: a kill in between leaves both, never neither.
  if (auto saved = Persist(chatID); !saved) return {K::NotSaved, saved.error()};
  fs::remove(path, ec);
  return {K::Restored, ""};
}

std::vector<int64_t> ForgetExpiredDiscarded(Clock::time_point now) {
  const std::string dir = detail::StateDir();
  std::vector<int64_t> gone;
  std::lock_guard lock(mu);
  if (dir.empty()) {
    for (auto it = inMemory.begin(); it != inMemory.end();) {
      if (expired(it->second.at, now)) {
        gone.push_back(it->first);
        it = inMemory.erase(it);
      } else {
        ++it;
      }
    }
    return gone;
  }
  // Ids are gathered first and files removed afterwards, so the folder is not changed here while
  // it is being walked.
  std::vector<int64_t> chats;
  platform::ForEachDirEntry(dir, [&](std::string_view name, platform::EntryKind kind) {
    if (kind != platform::EntryKind::File || !name.ends_with(".discarded")) return;
    const std::string_view id = name.substr(0, name.size() - std::string_view(".discarded").size());
    int64_t v = 0;
    auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
    // The round trip refuses other spellings: 007 parses as 7, but fileFor would then name
    // 7.discarded, a different file.
    if (!id.empty() && ec == std::errc() && p == id.data() + id.size() && std::to_string(v) == id) chats.push_back(v);
  });
  std::string buf;
  for (int64_t chat : chats) {
    const std::string path = fileFor(dir, chat);
    auto read = platform::ReadFile(path, buf, kMaxDiscardedBytes);
    // Files that cannot be read or parsed stay where they are; RestoreDiscarded is what sets them
    // aside.
    if (!read) continue;
    auto kept = parse(*read);
    if (!kept || !expired(kept->at, now)) continue;
    std::error_code ec;
    // A chat is reported only when its file was really deleted, not when the removal failed or
    // found nothing.
    if (fs::remove(path, ec)) gone.push_back(chat);
  }
  return gone;
}

void detail::ForgetDiscardedInMemory() {
  std::lock_guard lock(mu);
  inMemory.clear();
}

}  // namespace botdesk::sessions

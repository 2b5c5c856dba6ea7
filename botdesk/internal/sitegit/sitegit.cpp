#include "botdesk/internal/sitegit/sitegit.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "platform/platform.hpp"
#include "text/text.hpp"

namespace botdesk::sitegit {

namespace {

// A push over a slow link still ends well within this; a git that waits for
// a password nobody types (or a hook that hangs) is killed at it.
constexpr auto kGitTimeout = std::chrono::seconds(30);
// git's output beyond this is not needed: a log of ten lines, an error's last line.
constexpr size_t kMaxOutputBytes = 1 << 20;
constexpr size_t kMaxReasonChars = 300;
constexpr const char* kIgnoreComment = "# corvelbot: its state, its recycle bin and its settings are never committed";

// Settings and whether history is on: written by Init before any task
// starts, read-only afterwards.
Settings g_settings;
bool g_enabled = false;
// Set once the Private paths are known to be ignored; touched only by
// Commit, whose callers are serialised.
bool g_ignores_checked = false;

struct GitRun {
  bool ok = false;         // started and exited with 0
  int code = -1;           // exit code; -1 when it did not start or was killed
  std::string out, err;    // err holds the start failure when it did not start
};

GitRun Git(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::SpawnOptions o;
  o.path = g_settings.GitBin;
  o.args = std::move(args);
  o.work_dir = g_settings.Site;
  // Never a prompt on a terminal nobody watches, and the site's own
  // repository whatever the bot's environment names.
  o.env_set = {{"GIT_TERMINAL_PROMPT", "0"}};
  for (auto& kv : env) o.env_set.push_back(std::move(kv));
  o.env_unset = {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE"};
  GitRun r;
  auto ran = platform::RunCaptured(o, kGitTimeout, kMaxOutputBytes);
  if (!ran) {
    r.err = ran.error();
    return r;
  }
  if (ran->timed_out) {
    r.err = "git " + (o.args.empty() ? std::string() : o.args.front()) + ": no answer within 30 s";
    return r;
  }
  r.code = ran->status.exited ? ran->status.code : -1;
  r.ok = ran->status.exited && ran->status.code == 0;
  r.out = std::move(ran->out);
  r.err = std::move(ran->err);
  return r;
}

std::vector<std::string_view> SplitLines(std::string_view s);

// The line of git's error output that says what went wrong: its first
// "fatal:", else a push's "! [rejected] ... (why)", else its first "error:",
// else its last line that is no "hint:"; masked and cut.
std::string Reason(const GitRun& r) {
  std::string_view said, rejected, error, last;
  for (std::string_view line : SplitLines(r.err)) {
    line = text::TrimSpace(line);
    if (line.empty() || line.starts_with("hint:")) continue;
    if (line.starts_with("fatal:") && said.empty()) said = line;
    if (line.starts_with("! ") && rejected.empty()) rejected = line;
    if (line.starts_with("error:") && error.empty()) error = line;
    last = line;
  }
  if (said.empty()) said = !rejected.empty() ? rejected : !error.empty() ? error : last;
  if (said.empty()) return r.code >= 0 ? "git exit " + std::to_string(r.code) : "git failed";
  std::string masked = MaskCredentials(said);
  if (text::RuneCount(masked) > kMaxReasonChars) masked = text::FirstRunes(masked, kMaxReasonChars) + "…";
  return masked;
}

// A UTF-8 path as the standard library takes it on every system.
std::filesystem::path FsPath(std::string_view v) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(v.data()), v.size()));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(FsPath(path), ec));
}

// path relative to Site, or nullopt when it lies outside it.
std::optional<std::string> Relative(const std::string& path) {
  const std::string site = platform::CleanPath(g_settings.Site);
  std::string p = platform::CleanPath(path);
  if (!FsPath(p).is_absolute()) p = platform::JoinPath({site, p});
  if (p == site) return std::nullopt;
  if (!p.starts_with(site + platform::kPathSeparator)) return std::nullopt;
  return p.substr(site.size() + 1);
}

// Why the work tree must be left alone now, or nullopt.
std::optional<std::string> Busy() {
  GitRun dir = Git({"rev-parse", "--absolute-git-dir"});
  if (!dir.ok) return Reason(dir);
  const std::string git_dir(text::TrimSpace(dir.out));
  std::optional<std::string> busy;
  platform::ForEachDirEntry(git_dir, [&](std::string_view name, platform::EntryKind) {
    if (busy) return;
    if (name == "MERGE_HEAD") busy = "合并尚未完成（merge 进行中）";
    else if (name == "rebase-merge" || name == "rebase-apply") busy = "变基尚未完成（rebase 进行中）";
    else if (name == "CHERRY_PICK_HEAD" || name == "REVERT_HEAD") busy = "拣选或回退尚未完成";
  });
  if (busy) return busy;
  GitRun head = Git({"symbolic-ref", "-q", "HEAD"});
  if (!head.ok) return head.code == 1 ? std::optional<std::string>("HEAD 处于分离状态（detached HEAD）") : Reason(head);
  return std::nullopt;
}

// A path as a .gitignore line that matches exactly it, from the top.
std::string IgnoreLine(std::string_view rel) {
  std::string line = "/";
  for (char c : rel) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == '#' || c == '!' || c == ' ') line += '\\';
    line += c;
  }
  return line;
}

// Adds the Private paths inside the tree that git does not ignore yet to
// .gitignore, under one comment. Returns the path of .gitignore when it was
// changed and may be committed (it held no change of the owner's).
std::expected<std::optional<std::string>, std::string> EnsureIgnored() {
  if (g_ignores_checked) return std::nullopt;
  std::string lines;
  for (const std::string& p : g_settings.Private) {
    auto rel = Relative(p);
    if (!rel) continue;
    // A folder (or what is not there yet) as a folder, so that the owner's
    // "/recycle/" counts before the bin is first made.
    std::error_code ec;
    const bool file = std::filesystem::is_regular_file(std::filesystem::symlink_status(FsPath(p), ec));
    GitRun check = Git({"check-ignore", "-q", "--no-index", "--", file ? *rel : *rel + "/"});
    if (check.ok) continue;
    if (check.code != 1) return std::unexpected(Reason(check));
    lines += IgnoreLine(*rel) + "\n";
  }
  const std::string file = platform::JoinPath({g_settings.Site, ".gitignore"});
  if (lines.empty()) {
    g_ignores_checked = true;
    return std::nullopt;
  }
  GitRun status = Git({"status", "--porcelain", "--", ".gitignore"});
  if (!status.ok) return std::unexpected(Reason(status));
  const bool owners_change = !text::TrimSpace(status.out).empty();
  std::string buf, old;
  // An ignore file of more than 1 MiB is no one's hand work: left as it is.
  if (auto got = platform::ReadFile(file, buf, 1u << 20)) {
    old = *got;
  } else if (got.error().kind != platform::ReadRefusal::Kind::Missing) {
    return std::unexpected(".gitignore: " + platform::DescribeRefusal(got.error(), 1u << 20));
  }
  if (!old.empty() && !old.ends_with('\n')) old += '\n';
  if (!old.empty()) old += '\n';
  if (auto written = platform::WriteFileAtomic(file, old + kIgnoreComment + "\n" + lines); !written) {
    return std::unexpected(written.error());
  }
  g_ignores_checked = true;
  if (owners_change) return std::nullopt;  // theirs to commit, with our lines in it
  return file;
}

struct Identity {
  std::string name, email;
};

Identity Who() {
  Identity id{g_settings.AuthorName, g_settings.AuthorEmail};
  if (id.name.empty()) {
    GitRun r = Git({"config", "user.name"});
    id.name = r.ok ? std::string(text::TrimSpace(r.out)) : "";
  }
  if (id.email.empty()) {
    GitRun r = Git({"config", "user.email"});
    id.email = r.ok ? std::string(text::TrimSpace(r.out)) : "";
  }
  if (id.name.empty()) id.name = "corvelbot";
  if (id.email.empty()) id.email = "corvelbot@localhost";
  return id;
}

std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\0', start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

// ---- the pusher --------------------------------------------------------------

struct Pusher {
  std::mutex mu;  // guards every member below
  std::condition_variable wake;
  std::thread worker;     // runs while a push is asked for or a failed one waits for its retry
  bool worker_ended = true;  // it has returned (or was never started): the next request starts one
  bool stop = false;
  bool pending = false;   // a push was asked for
  bool running = false;   // a push is under way
  bool telling = false;   // its outcome is being told
  bool failing = false;   // the last push failed
  int64_t chat = 0;       // whom to tell
  size_t retries = 0;     // failed pushes in a row, for the next pause
  std::chrono::steady_clock::time_point retry_at;
  std::vector<std::chrono::milliseconds> delays = {std::chrono::minutes(1), std::chrono::minutes(5),
                                                   std::chrono::minutes(15), std::chrono::minutes(60)};
  std::function<void(int64_t, const std::string&)> notify;
  // A process that ends without a stop leaves the task to the system.
  ~Pusher() {
    if (worker.joinable()) worker.detach();
  }
};
Pusher g_push;

// "remote" pushes the current branch to its namesake, "remote/branch" to branch.
std::vector<std::string> PushArgs() {
  const std::string& p = g_settings.Push;
  const size_t slash = p.find('/');
  if (slash == std::string::npos) return {"push", "-q", "--", p, "HEAD"};
  return {"push", "-q", "--", p.substr(0, slash), "HEAD:refs/heads/" + p.substr(slash + 1)};
}

void PushLoop() {
  std::unique_lock lock(g_push.mu);
  for (;;) {
    if (g_push.stop) break;
    const bool due = g_push.failing && std::chrono::steady_clock::now() >= g_push.retry_at;
    if (!g_push.pending && !due) {
      // Nothing to push and no retry due: the task ends, and the next
      // request starts another.
      if (!g_push.failing) break;
      g_push.wake.wait_until(lock, g_push.retry_at);
      continue;
    }
    g_push.pending = false;
    g_push.running = true;
    lock.unlock();
    const GitRun r = Git(PushArgs());
    lock.lock();
    g_push.running = false;
    const int64_t chat = g_push.chat;
    std::string news;
    if (r.ok) {
      if (g_push.failing) news = "✅ 已推送到 " + text::EscapeMarkup(MaskCredentials(g_settings.Push));
      g_push.failing = false;
      g_push.retries = 0;
    } else {
      if (!g_push.failing) news = "⚠️ 推送失败：" + text::EscapeMarkup(Reason(r)) + "（已保存在本地，稍后重试）";
      g_push.failing = true;
      const auto& d = g_push.delays;
      g_push.retry_at = std::chrono::steady_clock::now() + d[std::min(g_push.retries, d.size() - 1)];
      ++g_push.retries;
    }
    auto notify = g_push.notify;
    if (!news.empty() && notify && chat != 0) {
      g_push.telling = true;
      lock.unlock();
      notify(chat, news);
      lock.lock();
      g_push.telling = false;
    }
    g_push.wake.notify_all();
  }
  g_push.worker_ended = true;
}

}  // namespace

std::expected<std::string, std::string> Init(const Settings& s) {
  g_settings = s;
  g_enabled = false;
  g_ignores_checked = false;
  if (g_settings.GitBin.empty()) g_settings.GitBin = "git";
  const std::string mode = text::ToLower(std::string(text::TrimSpace(s.Mode)));
  if (mode == "off") return "off";
  if (mode != "auto" && mode != "on" && !mode.empty()) return "off: GIT_COMMIT is none of auto, on, off";
  // Only the site's own repository: a site folder that lies somewhere inside
  // another project's tree must not commit into that project.
  GitRun top = Git({"rev-parse", "--show-prefix"});
  const bool is_top = top.ok && text::TrimSpace(top.out).empty();
  if (is_top) {
    g_enabled = true;
    return "on";
  }
  if (mode != "on") return top.code < 0 ? "off: " + MaskCredentials(top.err) : "off: not the top of a git work tree";
  GitRun init = Git({"init", "-q"});
  if (!init.ok) return std::unexpected("git init " + g_settings.Site + ": " + Reason(init));
  g_enabled = true;
  return "on, repository made";
}

bool Enabled() { return g_enabled; }

std::optional<std::string> Commit(const std::string& message, const std::vector<std::string>& paths, bool allowEmpty) {
  if (!g_enabled) return std::nullopt;
  std::vector<std::string> present, gone, all;
  for (const std::string& p : paths) {
    auto rel = Relative(p);
    if (!rel) continue;
    if (std::find(all.begin(), all.end(), *rel) != all.end()) continue;
    all.push_back(*rel);
    (Exists(platform::JoinPath({g_settings.Site, *rel})) ? present : gone).push_back(*rel);
  }
  if (all.empty()) return std::nullopt;
  if (auto busy = Busy()) return busy;

  auto ignore = EnsureIgnored();
  if (!ignore) return ignore.error();
  if (*ignore) {
    present.push_back(".gitignore");
    all.push_back(".gitignore");
  }
  if (!present.empty()) {
    // What the owner's .gitignore keeps out stays out (git add would refuse
    // the whole call); a tracked file is never reported as ignored.
    std::vector<std::string> check = {"check-ignore", "--"};
    check.insert(check.end(), present.begin(), present.end());
    GitRun ignored = Git(check);
    if (!ignored.ok && ignored.code != 1) return Reason(ignored);
    for (std::string_view line : SplitLines(ignored.out)) std::erase(present, std::string(line));
  }
  if (!present.empty()) {
    std::vector<std::string> args = {"add", "--"};
    args.insert(args.end(), present.begin(), present.end());
    if (GitRun r = Git(args); !r.ok) return Reason(r);
  }
  if (!gone.empty()) {
    std::vector<std::string> args = {"rm", "--cached", "-r", "-q", "--ignore-unmatch", "--"};
    args.insert(args.end(), gone.begin(), gone.end());
    if (GitRun r = Git(args); !r.ok) return Reason(r);
  }
  // The staged changes below our paths, as git names them: only these go
  // into the commit (--only), so whatever else the owner staged stays staged.
  std::vector<std::string> diff = {"diff", "--cached", "--name-only", "-z", "--no-renames", "--"};
  diff.insert(diff.end(), all.begin(), all.end());
  GitRun changed = Git(diff);
  if (!changed.ok) return Reason(changed);
  std::vector<std::string> names = SplitNul(changed.out);
  if (names.empty()) {
    if (!allowEmpty || present.empty()) return std::nullopt;
    names = present;  // unchanged, but committed anyway: an empty commit that a host builds on
  }
  const Identity who = Who();
  std::vector<std::string> args = {"commit", "-q", "--no-edit", "-m", message, "--only"};
  if (allowEmpty) args.push_back("--allow-empty");
  args.push_back("--");
  args.insert(args.end(), names.begin(), names.end());
  GitRun r = Git(args, {{"GIT_AUTHOR_NAME", who.name},
                        {"GIT_AUTHOR_EMAIL", who.email},
                        {"GIT_COMMITTER_NAME", who.name},
                        {"GIT_COMMITTER_EMAIL", who.email}});
  if (!r.ok) return Reason(r);
  return std::nullopt;
}

std::string Note(const std::optional<std::string>& failure) {
  if (!failure) return "";
  return "\n⚠️ 未提交到 git：" + text::EscapeMarkup(*failure);
}

std::vector<std::string> MediaFiles(std::string_view content) {
  std::vector<std::string> out;
  if (g_settings.MediaURL.empty() || g_settings.MediaDir.empty()) return out;
  const std::string prefix = g_settings.MediaURL + "/";
  for (size_t at = content.find(prefix); at != std::string_view::npos; at = content.find(prefix, at + 1)) {
    size_t end = at + prefix.size();
    while (end < content.size() && content[end] != ')' && content[end] != ' ' && content[end] != '"' &&
           content[end] != '\n')
      ++end;
    const std::string rel(content.substr(at + prefix.size(), end - at - prefix.size()));
    // Names the bot makes: year/name.ext, never "..".
    if (rel.empty() || rel.find("..") != std::string::npos || rel.starts_with('/')) continue;
    const std::string path = platform::JoinPath({g_settings.MediaDir, rel});
    if (Exists(path) && std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

void SetNotify(std::function<void(int64_t, const std::string&)> notify) {
  std::lock_guard lock(g_push.mu);
  g_push.notify = std::move(notify);
}

void RequestPush(int64_t chatID) {
  if (!g_enabled || g_settings.Push.empty()) return;
  std::lock_guard lock(g_push.mu);
  g_push.pending = true;
  if (chatID != 0) g_push.chat = chatID;
  if (g_push.worker_ended) {
    // The last task is past its last use of the lock (it returned after
    // saying so under it), so this join is immediate.
    if (g_push.worker.joinable()) g_push.worker.join();
    g_push.worker_ended = false;
    g_push.worker = std::thread(PushLoop);
  }
  g_push.wake.notify_all();
}

std::expected<std::vector<LogEntry>, std::string> History(const std::string& path, int n) {
  std::vector<std::string> args = {"log", "-n", std::to_string(n), "--date=format-local:%Y-%m-%d %H:%M",
                                   "--format=%h%x1f%ad%x1f%s%x1e"};
  if (!path.empty()) {
    auto rel = Relative(path);
    if (!rel) return std::unexpected("not inside the site: " + path);
    args.push_back("--");
    args.push_back(*rel);
  }
  GitRun r = Git(args);
  std::vector<LogEntry> out;
  if (!r.ok) {
    // A repository without commits yet has an empty history.
    if (r.code > 0 && r.err.find("does not have any commits") != std::string::npos) return out;
    return std::unexpected(Reason(r));
  }
  std::string_view rest = r.out;
  while (!rest.empty()) {
    size_t end = rest.find('\x1e');
    std::string_view rec = text::TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t a = rec.find('\x1f');
    const size_t b = a == std::string_view::npos ? a : rec.find('\x1f', a + 1);
    if (b == std::string_view::npos) continue;
    out.push_back({std::string(rec.substr(0, a)), std::string(rec.substr(a + 1, b - a - 1)),
                   std::string(rec.substr(b + 1))});
  }
  return out;
}

std::string MaskCredentials(std::string_view s) {
  // scheme://userinfo@ : whatever stands before the '@' may be a token.
  static const std::regex kUserInfo(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/@\s'"]+@)");
  return std::regex_replace(std::string(s), kUserInfo, "$1***@");
}

namespace detail {

void SetRetryDelays(std::vector<std::chrono::milliseconds> delays) {
  std::lock_guard lock(g_push.mu);
  if (!delays.empty()) g_push.delays = std::move(delays);
}

bool WaitPushIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_push.mu);
  return g_push.wake.wait_for(lock, timeout,
                              [] { return !g_push.pending && !g_push.running && !g_push.telling; });
}

bool PusherRunning() {
  std::lock_guard lock(g_push.mu);
  return !g_push.worker_ended;
}

void ResetForTest() {
  {
    std::lock_guard lock(g_push.mu);
    g_push.stop = true;
    g_push.wake.notify_all();
  }
  if (g_push.worker.joinable()) g_push.worker.join();
  std::lock_guard lock(g_push.mu);
  g_push.stop = g_push.pending = g_push.running = g_push.telling = g_push.failing = false;
  g_push.chat = 0;
  g_push.retries = 0;
  g_push.delays = {std::chrono::minutes(1), std::chrono::minutes(5), std::chrono::minutes(15), std::chrono::minutes(60)};
  g_settings = Settings{};
  g_enabled = false;
  g_ignores_checked = false;
}

}  // namespace detail

}  // namespace botdesk::sitegit

// The site's history in git: a commit for every change the bot makes to the
// site, pushed in the background, and the log for /history. The git program
// runs as a child with an argument vector, never through a shell. Commits
// come from the chat task or the schedule tick, which the caller serialises
// (one content lock); the pusher is a task of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace botdesk::sitegit {

struct Settings {
  std::string Site;                  // the site's root folder (SITE)
  std::string Mode = "auto";         // GIT_COMMIT: auto (on when Site is a work tree's top), on, off
  std::string Push;                  // GIT_PUSH: "remote" or "remote/branch"; empty pushes nothing
  std::string AuthorName, AuthorEmail;  // GIT_AUTHOR_NAME/_EMAIL; empty: the owner's git configuration
  std::string GitBin = "git";        // GIT_BIN; a bare name is looked up on PATH
  std::vector<std::string> Private;  // files and folders never committed (state, bin, .env)
  std::string MediaDir, MediaURL;    // stored photos, committed with the post that links them
};

// Decides whether history is kept and returns what was decided, for the log
// ("off", "on", "on, repository made", or "off: <why>"). Mode "on" makes a
// repository with git init when Site is none, committing nothing. Fails only
// for "on" when that cannot be done.
std::expected<std::string, std::string> Init(const Settings& s);
// True after an Init that turned history on.
bool Enabled();

// Commits paths (files or folders, absolute or below Site) with message:
// those that exist are added, those that are gone leave the index
// (git rm --cached); nothing else is staged, and what the owner staged by
// hand stays out of the commit. No change makes no commit, unless
// allowEmpty. The first commit also adds the Private paths that git does not
// ignore yet to Site/.gitignore. Returns nullopt when committed, nothing to
// commit, or history off; else why nothing was committed (a merge or rebase
// in progress, a detached HEAD, git's own error).
std::optional<std::string> Commit(const std::string& message, const std::vector<std::string>& paths,
                                  bool allowEmpty = false);
// The line an HTML reply gains when Commit did not commit: "" or "\n⚠️ 未提交到 git：<why>".
std::string Note(const std::optional<std::string>& failure);
// The stored photos that content links (MediaURL/... naming a file below MediaDir).
std::vector<std::string> MediaFiles(std::string_view content);

// Sends a chat the pusher's news; the program sets it to the Bot API client.
void SetNotify(std::function<void(int64_t chatID, const std::string& text)> notify);
// Asks the pusher to push now and to tell chatID (0: nobody) how it went.
// Nothing without GIT_PUSH or with history off. Never waits for the network.
// A failed push is tried again with the next request and after 1, 5, 15 and
// 60 minutes (then hourly); the first failure in a row is told once
// ("⚠️ 推送失败：..."), the success after it too ("✅ 已推送到 ...").
void RequestPush(int64_t chatID);

struct LogEntry {
  std::string Hash, Date, Message;  // short hash; local "YYYY-MM-DD HH:MM"; subject line
};
// The newest n commits of the site, or of those touching path. An empty
// history is an empty list; fails with git's error.
std::expected<std::vector<LogEntry>, std::string> History(const std::string& path, int n);

// Text with the credentials of every URL in it masked ("https://u:secret@h" -> "https://***@h").
std::string MaskCredentials(std::string_view text);

namespace detail {
// The pauses before the retries of a failed push (tests shorten them).
void SetRetryDelays(std::vector<std::chrono::milliseconds> delays);
// Waits until the pusher has nothing to do now and has told what its last
// push came to (a retry may still be due later).
bool WaitPushIdle(std::chrono::milliseconds timeout);
// Whether the pusher's task exists: only while a push is asked for or a failed one waits for its retry.
bool PusherRunning();
// Stops the pusher and forgets the settings.
void ResetForTest();
}  // namespace detail

}  // namespace botdesk::sitegit

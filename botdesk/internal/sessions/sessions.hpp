// Per-chat writing sessions: the post being composed in each chat. The table
// hands out shared references, so a session stays valid for a caller after
// it has been removed from the table. With a state folder opened, every
// session is also kept on disk, one file per chat, so a restart loses none.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace botdesk::sessions {

// One message's share of a block: a text, or an image with its caption.
struct Part {
  int64_t MessageID = 0;  // the chat message it came from; 0 when unknown
  std::string Image;      // the image's address; empty for a text
  std::string Text;       // Markdown: the text, or the image's caption (may be empty)
  std::string Alt;        // the image's alternative text (escaped for Markdown)
  // A file's link line "[📎 name](url)"; empty for a text or an image. Text
  // is then the file's caption.
  std::string Link;
  bool operator==(const Part&) const = default;
};

// One piece of the post: a message, a photo, an album, or the body /edit opened.
struct Block {
  std::vector<Part> Parts;  // one, or an album's photos in message order
  std::string Album;        // the album's media_group_id; empty otherwise
  // Not from a message of this session: the stored body of an /edit, or the
  // text of a session file written before blocks. /undo leaves it.
  bool Stored = false;
  bool operator==(const Block&) const = default;
};

struct Session {
  std::string Title;  // empty: no post started; saving and preview refuse
  std::string Slug;   // the post's slug: the stored post's for an edit, else the one to create
  std::vector<Block> Blocks;  // the text, in the order written; see Content
  std::vector<std::string> Categories;
  std::vector<std::string> Tags;
  std::string Author;  // empty: the post gets no author line
  bool Draft = true;
  // Opened by /edit: bound to the stored post with Slug, which saving
  // updates in place. Otherwise saving creates a post and never touches one.
  bool Editing = false;
  // "categories" or "tags" while the question of that button waits for its
  // answer (a reply to the question's message); empty otherwise.
  std::string Prompt;
  int64_t PromptMessage = 0;  // message_id of that question; 0 when unknown
  // The update_id of the last update applied to it (0: none known). Saved
  // with it, so that after a kill between its save and the offset's, the
  // update the service hands out again is not applied a second time.
  int64_t Update = 0;
};

// A block's Markdown: a text as written; an image as the line "![alt](url)"
// with its caption, when it has one, on the next line; an album's images one
// after another in the same way; a file as its link line, its caption under it.
std::string BlockMarkdown(const Block& b);
// The session's Markdown: its blocks joined with one blank line.
std::string Content(const Session& s);

// The chat's session; creates an empty one (no author, draft) when none.
// Only the commands that open a session call it.
std::shared_ptr<Session> GetSession(int64_t chatID);
// The chat's session, or null when it has none; creates nothing.
std::shared_ptr<Session> FindSession(int64_t chatID);
// True when the chat has a session; creates nothing.
bool HasSession(int64_t chatID);
// Removes the chat's session, if any, and its file in the state folder.
void ClearSession(int64_t chatID);

// Appends a block holding one message's text (Markdown).
void AppendText(Session& s, int64_t messageID, std::string markdown);
// Appends a photo: a block of its own, or, with an album id, into the block
// of that album (in message order), which is made when it is the album's first.
void AppendImage(Session& s, int64_t messageID, const std::string& album, Part image);
// Appends a file: a block of its link line (Markdown) with the caption
// (Markdown, may be empty) on the line under it.
void AppendFile(Session& s, int64_t messageID, std::string link, std::string caption);
// Replaces the text of the message's part (a photo's caption and alt: the
// image stays). False when no block holds the message.
bool EditMessage(Session& s, int64_t messageID, const std::string& markdown, const std::string& alt);
// Removes the last block a message of this session added and returns it;
// nullopt when there is none (stored blocks are never removed).
std::optional<Block> Undo(Session& s);

// Saves s as a post with the given draft flag and returns the slug it was
// saved under. An edit session updates its post in place (its author only
// when it was changed: a stored post's author is kept as it is); any other
// session creates a new post, under slug-2, slug-3, ... when its slug or
// folder is taken. Changes neither s nor the table. Fails on an empty slug,
// else with the post store's error, unchanged.
std::expected<std::string, std::string> Save(const Session& s, bool isDraft);

// ---- kept across restarts ---------------------------------------------------

// What OpenStateDir found.
struct Restored {
  int Sessions = 0;                  // sessions loaded into the table
  std::vector<std::string> SetAside; // "<file>: <cause>" for each file renamed to .bad
  std::vector<std::string> Removed;  // temporary files of writes a kill cut short, removed
};
// A session file is read only when it is a regular file of at most this size.
inline constexpr size_t kMaxSessionFileBytes = 4u << 20;
// Makes dir (mode 0700, also when it existed) the state folder and loads
// every "<chat id>.json" in it into the table. A file that cannot be read as
// a session (a link, a FIFO, a device, over kMaxSessionFileBytes, no
// session's JSON) is renamed with a ".bad" suffix (never over an older one) and
// reported, never deleted. The temporary file of a write that a kill cut
// short (".NAME.tmp-XXXXXX") is removed: the file it was to replace is
// whole. Fails only when the folder cannot be made.
std::expected<Restored, std::string> OpenStateDir(const std::string& dir);
// Makes the chat's session durable (mode 0600), or removes its file when
// the chat has no session. Does nothing without a state folder, or when the
// session is as the file has it. A file holds the whole session on its
// first line, then a line for each later write that only added blocks or
// moved the update id; any other change writes it whole (atomically), and
// so does a file that would grow past twice a whole write or past
// kMaxSessionFileBytes.
std::expected<void, std::string> Persist(int64_t chatID);
// Persist for several chats at once, together with the caller's files in
// after (written last, so they are never newer than the sessions): every
// changed file is written, then each flushed and renamed, and the folder
// flushed once. The files of after are written also without a state folder.
std::expected<void, std::string> PersistWith(const std::vector<int64_t>& chats,
                                             const std::vector<platform::FileWrite>& after);
// Sets every session's Update to 0 (the service's update ids started anew,
// so the ids they hold say nothing); their files follow with their next Persist.
void ForgetUpdates();
// Keeps sessions in memory only from now on: the state folder is not to be
// used (it lies where the site publishes it).
void KeepInMemoryOnly();
// True once per chat after KeepInMemoryOnly, for the reply that opens the
// chat's first session to say that a restart loses it.
bool TakeMemoryOnlyNotice(int64_t chatID);
// ---- the chat's discarded draft ----------------------------------------------

// How long a dropped session stays to be brought back.
inline constexpr std::chrono::hours kDiscardedKeep{24 * 7};
// Keeps s as the chat's discarded draft, in place of an earlier one: in the
// state folder as "<chat id>.discarded" (atomically, mode 0600), else in
// memory. Fails with the write's error; nothing is kept then.
std::expected<void, std::string> KeepDiscarded(int64_t chatID, const Session& s,
                                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
struct Undiscarded {
  enum class Kind { Restored, Gone, Unreadable, NotSaved } kind = Kind::Gone;
  // Unreadable: "<file>: <cause>; kept as <file>.bad"; NotSaved: the write's
  // error (the draft is then kept as it was, the session stays in memory).
  std::string detail;
};
// Makes the chat's discarded draft its session again (in place of whatever
// session it has) and durable, then forgets the draft. Gone when there is
// none or it was dropped more than kDiscardedKeep before now (then removed);
// a draft file that cannot be read is renamed with ".bad" as session files are.
Undiscarded RestoreDiscarded(int64_t chatID, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes every discarded draft dropped more than kDiscardedKeep before now
// (files that cannot be read are left for RestoreDiscarded to set aside);
// returns the chats whose draft went.
std::vector<int64_t> ForgetExpiredDiscarded(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Forgets the state folder and every session (tests).
void ResetForTest();

}  // namespace botdesk::sessions

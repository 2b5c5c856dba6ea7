// The recycle bin: a deleted post's folder moves to RECYCLE_DIR/posts/<name>
// and a JSON record of what it was goes to RECYCLE_DIR/meta/<name>.json. The
// name is the post's slug, unless that is taken by an earlier entry. Entries
// come back with RestoreFromRecycle and leave for good with PurgeExpired once
// their record's expiresAt has passed.
//
// The chat task and the purge task both reach the bin, so every operation
// below holds the bin's lock (binMu in recycle.cpp) for its whole run.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "corveldesk/internal/recycle/names.hpp"

namespace corveldesk::recycle {

// The bin's two folders, recomputed from RECYCLE_DIR by every InitRecycleBin.
inline std::string RECYCLE_POSTS_DIR;
inline std::string RECYCLE_META_DIR;

// Entry names are cut to this many bytes (at a code-point boundary), so the
// record's file name stays well inside the 255-byte limit of a file name.
inline constexpr size_t kMaxEntryNameBytes = 200;

// A record is read only when it is a regular file of at most this size.
inline constexpr size_t kMaxRecordBytes = 4u << 20;

// True when RECYCLE_DIR (links resolved) lies inside CONTENT_DIR or holds
// it: Hugo would then publish what the bin keeps, so nothing is moved in.
bool BinInsideContent();

// Sets the two folders and creates them (0755) below RECYCLE_DIR (which may
// be a link; a linked posts or meta folder is refused), then finishes or undoes what
// a killed process left of a move into or out of the bin. Throws
// std::runtime_error carrying the file system's error when a folder cannot
// be created.
void InitRecycleBin();

// Moves the post folder sourceDir into the bin and saves its record; done
// whole or not at all. An earlier entry of the same name is kept: the new
// entry is then named <slug>~YYYYMMDD-HHMMSS (the local deletion time). A bin
// on another file system is filled by a synced copy under a hidden name,
// renamed into place once whole, and the removal of the original. Fails
// before touching anything when slug is not a single path element; fails
// with the move's error (the post stays, no partial copy is left) or the
// record's save error (the folder is moved back), and when BinInsideContent.
// Throws as InitRecycleBin does.
std::expected<void, std::string> MoveToRecycle(std::string_view slug, std::string_view sourceDir,
                                               std::string_view title);

// One entry of the bin, as its record tells it.
struct Entry {
  std::string Name;                  // posts/<Name> and meta/<Name>.json
  std::string Slug, Title, OriginalPath;
  std::string DeletedAt, ExpiresAt;  // RFC 3339, as stored
  // Whole seconds: a clock of nanoseconds ends in 2262, before a hand-set expiry might.
  std::chrono::sys_seconds Deleted, Expires;
  bool HasFolder = false;            // posts/<Name> is a folder
};

// An entry whose record is missing or cannot be read: never listed as an
// entry, never restored or purged.
struct Unreadable {
  std::string Name;
  std::string Cause;
};

struct Listing {
  std::vector<Entry> Entries;         // newest deletion first
  std::vector<Unreadable> Problems;   // by name
};

// Every entry of the bin. A missing bin is an empty one. Never fails.
Listing ListRecycleBin();

struct RestoreError {
  enum class Kind {
    Unknown,     // no record of that name (or the name is no single path element)
    Unreadable,  // the record cannot be read, or the entry's folder is gone
    Outside,     // originalPath does not lie inside CONTENT_DIR
    Failed,      // the file system refused the move or the record's removal
  };
  Kind kind = Kind::Failed;
  std::string text;  // the operation and the cause
  std::string path;  // originalPath, for Outside
};

// Where a restored post landed.
struct Restored {
  Entry Was;         // the entry as the bin held it
  std::string Path;  // the post's folder now
  std::string Slug;  // its slug now
  bool Renamed = false;  // the old place or slug was taken: Path and Slug carry a "-N"
};

// Moves the entry's folder back to its record's originalPath (creating the
// year folder) and removes the record. When something stands there, or a
// post in CONTENT_DIR has the entry's slug, the post comes back beside it
// under the first N (from 2) whose folder originalPath-N is free and whose
// slug slug-N no post has; a slug in its front matter is rewritten to match
// (the one line), one taken from the folder name follows the new name.
// Refuses, changing nothing, for the kinds above; a failed removal of the
// record moves the folder back into the bin.
std::expected<Restored, RestoreError> RestoreFromRecycle(std::string_view name);

struct PurgeReport {
  std::vector<Entry> Purged;         // removed for good
  std::vector<Unreadable> Problems;  // left alone
  std::vector<std::string> Errors;   // removals the file system refused (retried next time)
};

// Removes every entry whose expiresAt is not after now: its folder first,
// then its record, so a failed removal leaves a record to retry with. Touches
// nothing but entries of the bin's two folders.
PurgeReport PurgeExpired(std::chrono::system_clock::time_point now);

namespace detail {
// The clock deletion times come from; tests pin it.
inline std::function<std::chrono::system_clock::time_point()> now = [] {
  return std::chrono::system_clock::now();
};
// The rename the bin moves folders with; a test makes it fail as it does
// across file systems.
std::error_code renamePath(const std::string& from, const std::string& to);
inline std::function<std::error_code(const std::string&, const std::string&)> rename = renamePath;
// The moment an RFC 3339 text names (seconds, optional fraction, Z or an offset).
std::optional<std::chrono::sys_seconds> parseRFC3339(std::string_view s);
// The longest prefix of s of at most max bytes that ends on a code point.
std::string cutAtCodePoint(std::string_view s, size_t max);
}  // namespace detail

}  // namespace corveldesk::recycle

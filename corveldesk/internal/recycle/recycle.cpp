#include "corveldesk/internal/recycle/recycle.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/posts/posts.hpp"
#include "platform/fspath.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace fs = std::filesystem;

namespace corveldesk::recycle {

namespace {

// RFC 3339 to the second with the zone offset, "Z" for UTC.
std::string rfc3339(const platform::LocalTime& lt) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                        lt.minute, lt.second);
  std::string out(buf, static_cast<size_t>(n));
  if (lt.offset_s == 0) return out + "Z";
  const int abs = lt.offset_s < 0 ? -lt.offset_s : lt.offset_s;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", lt.offset_s < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  return out + buf;
}

// A JSON string that is also safe inside HTML: <, >, & and the two line
// separators JavaScript rejects are escaped; invalid UTF-8 becomes \ufffd.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = [&out](char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = text::DecodeAt(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': case '>': case '&': case 0x2028: case 0x2029: u(c); break;
      default:
        if (c < 0x20 || (c == text::kReplacement && i == start + 1)) {
          u(c);
        } else {
          out.append(s, start, i - start);
        }
    }
  }
  out += '"';
}

// The record, indented by two spaces, members in key order, no final newline.
std::string recordText(std::string_view deletedAt, std::string_view expiresAt, std::string_view originalPath,
                       std::string_view slug, std::string_view title) {
  std::string out = "{\n";
  auto member = [&out](std::string_view key, std::string_view value, bool last) {
    out += "  ";
    appendJsonString(out, key);
    out += ": ";
    appendJsonString(out, value);
    out += last ? "\n" : ",\n";
  };
  member("deletedAt", deletedAt, false);
  member("expiresAt", expiresAt, false);
  member("originalPath", originalPath, false);
  member("slug", slug, false);
  member("title", title, true);
  out += "}";
  return out;
}

std::string buildRecord(std::string_view slug, std::string_view sourceDir, std::string_view title,
                        std::chrono::system_clock::time_point deleted) {
  const platform::LocalTime at = platform::ToLocal(deleted);
  platform::LocalTime due = at;
  // Calendar days at the same clock time, across month ends and zone changes.
  due.day += config::RECYCLE_DAYS;
  const platform::LocalTime expires = platform::ToLocal(platform::FromLocal(due));
  // The record is read back only up to kMaxRecordBytes: a post with a title
  // (or slug) of megabytes would otherwise be deleted into an entry that can
  // never be read, listed or restored. The record names the post; the post
  // file keeps its fields whole.
  return recordText(rfc3339(at), rfc3339(expires), sourceDir, detail::cutAtCodePoint(slug, kMaxRecordFieldBytes),
                    detail::cutAtCodePoint(title, kMaxRecordFieldBytes));
}

// The slug names a folder and a file inside the bin: one path element only.
bool singleElement(std::string_view slug) {
  return !slug.empty() && slug != "." && slug != ".." && slug.find_first_of("/\\") == std::string_view::npos;
}

// Guards the bin's folders and RECYCLE_POSTS_DIR / RECYCLE_META_DIR: the chat
// task moves posts in and out of the bin while the purge task removes from it.
std::mutex binMu;

struct BinDirs {
  std::string posts, meta;
};

BinDirs binDirs() {
  return {platform::JoinPath({config::RECYCLE_DIR, "posts"}), platform::JoinPath({config::RECYCLE_DIR, "meta"})};
}

void initLocked() {
  const BinDirs dirs = binDirs();
  RECYCLE_POSTS_DIR = dirs.posts;
  RECYCLE_META_DIR = dirs.meta;
  // Below the root no link is followed: a linked posts or meta folder
  // would fill, and purge, another tree.
  for (const char* dir : {"posts", "meta"}) {
    if (auto made = platform::MakeDirsBelow(config::RECYCLE_DIR, dir); !made) {
      throw std::runtime_error("init recycle bin: " + made.error());
    }
  }
}

// True when anything, even a dangling link, stands at path.
bool occupied(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(platform::FsPath(path), ec));
}

std::string metaPath(const BinDirs& dirs, std::string_view name) {
  return platform::JoinPath({dirs.meta, std::string(name) + ".json"});
}

// The slug when that name is free, else the slug with "~" and the local
// deletion time, so an earlier entry is never replaced.
std::string entryName(const BinDirs& dirs, std::string_view slug, std::chrono::system_clock::time_point at) {
  auto taken = [&](const std::string& name) {
    return occupied(platform::JoinPath({dirs.posts, name})) || occupied(metaPath(dirs, name));
  };
  std::string name = detail::cutAtCodePoint(slug, kMaxEntryNameBytes);
  if (!taken(name)) return name;
  const platform::LocalTime lt = platform::ToLocal(at);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "~%04d%02d%02d-%02d%02d%02d", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                lt.second);
  // Two deletions of one slug within a second still get names of their own.
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? std::string(stamp) : std::string(stamp) + "-" + std::to_string(n);
    name = detail::cutAtCodePoint(slug, kMaxEntryNameBytes - suffix.size()) + suffix;
    if (!taken(name)) return name;
  }
}

// Copies the folder from into the new folder to, every file flushed to disk
// and every folder's entries too, so the copy survives a crash before the
// original is removed.
std::expected<void, std::string> copyTree(const std::string& from, const std::string& to) {
  std::error_code ec;
  auto failed = [](const std::string& what, const std::error_code& e) {
    return std::unexpected(what + ": " + e.message());
  };
  if (!fs::create_directory(platform::FsPath(to), ec)) return failed("mkdir " + to, ec ? ec : std::make_error_code(std::errc::file_exists));
  fs::permissions(platform::FsPath(to), fs::perms(0755), ec);
  std::vector<std::string> dirs = {to};
  fs::recursive_directory_iterator it(platform::FsPath(from), ec), end;
  if (ec) return failed("read " + from, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return failed("read " + from, ec);
    const fs::path src = it->path();
    const std::string dst = platform::Utf8Path(platform::FsPath(to) / src.lexically_relative(platform::FsPath(from)));
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return failed("stat " + platform::Utf8Path(src), ec);
    if (fs::is_symlink(st)) {
      fs::copy_symlink(src, platform::FsPath(dst), ec);
      if (ec) return failed("copy " + platform::Utf8Path(src), ec);
    } else if (fs::is_directory(st)) {
      fs::create_directory(platform::FsPath(dst), ec);
      if (ec) return failed("mkdir " + dst, ec);
      fs::permissions(platform::FsPath(dst), fs::perms(0755), ec);
      dirs.push_back(dst);
    } else if (fs::is_regular_file(st)) {
      if (auto copied = platform::CopyFileSynced(platform::Utf8Path(src), dst); !copied) return std::unexpected(copied.error());
    } else {
      return std::unexpected("copy " + platform::Utf8Path(src) + ": not a file, folder or link");
    }
  }
  if (ec) return failed("read " + from, ec);
  dirs.push_back(platform::ParentDir(to));
  for (const std::string& d : dirs) {
    if (auto synced = platform::SyncDir(d); !synced) return std::unexpected(synced.error());
  }
  return {};
}

// Beside the two ends of a move across file systems: the copy grows under
// the staging name and takes its final name only when whole; the original
// takes the retired name before it is removed. A kill at any point thus
// leaves the folder whole under a name readers see, and at most hidden
// leftovers, which settleMove finishes or undoes at the next start.
std::string stagingPath(const std::string& to) {
  return platform::JoinPath({platform::ParentDir(to), "." + platform::BaseName(to) + std::string(kStagingSuffix)});
}
std::string retiredPath(const std::string& from) {
  return platform::JoinPath({platform::ParentDir(from), "." + platform::BaseName(from) + std::string(kRetiredSuffix)});
}

// Renames from to to; across file systems it copies to the staging name,
// retires the original, renames the copy into place and removes the retired
// original. A failed copy is removed again, so the folder is always whole in
// one place.
std::expected<void, std::string> moveTree(const std::string& from, const std::string& to) {
  std::error_code ec = detail::rename(from, to);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) return std::unexpected("rename " + from + " " + to + ": " + ec.message());
  const std::string staging = stagingPath(to);
  const std::string retired = retiredPath(from);
  std::error_code ignored;
  auto fail = [&](const std::string& cause) {
    fs::remove_all(platform::FsPath(staging), ignored);
    return std::unexpected("move " + from + " " + to + ": " + cause);
  };
  fs::remove_all(platform::FsPath(staging), ignored);  // a copy cut short earlier
  if (auto copied = copyTree(from, staging); !copied) return fail(copied.error());
  if (ec = detail::renamePath(from, retired); ec) return fail("rename " + from + ": " + ec.message());
  // On disk before the copy takes the final name: a crash then leaves at
  // worst both whole, never neither.
  (void)platform::SyncDir(platform::ParentDir(from));
  if (ec = detail::renamePath(staging, to); ec) {
    const std::error_code back = detail::renamePath(retired, from);
    if (back) {
      // Both whole under hidden names; the next start puts them right.
      return std::unexpected("move " + from + " " + to + ": rename " + staging + ": " + ec.message() +
                             "; the original stays at " + retired + ": " + back.message());
    }
    return fail("rename " + staging + ": " + ec.message());
  }
  (void)platform::SyncDir(platform::ParentDir(to));
  // A rest that cannot be removed now is hidden from every reader and
  // removed again at the next start.
  fs::remove_all(platform::FsPath(retired), ignored);
  return {};
}

// What a kill left of a move from from to to across file systems: a retired
// original means the copy was whole, so the move is finished; a staging copy
// alone was cut short (or never replaced the original) and goes. The
// original is removed only once its copy stands under the final name.
void settleMove(const std::string& from, const std::string& to) {
  const std::string staging = stagingPath(to);
  const std::string retired = retiredPath(from);
  std::error_code ec;
  if (!occupied(retired)) {
    if (occupied(staging)) fs::remove_all(platform::FsPath(staging), ec);
    return;
  }
  bool placed = !occupied(staging) && occupied(to);
  if (!placed && occupied(staging) && !occupied(to)) {
    placed = !detail::renamePath(staging, to);
    if (placed) (void)platform::SyncDir(platform::ParentDir(to));
  }
  if (placed) {
    fs::remove_all(platform::FsPath(retired), ec);
    return;
  }
  // The copy cannot take its place: the original goes back where it was.
  if (!occupied(from) && !detail::renamePath(retired, from)) fs::remove_all(platform::FsPath(staging), ec);
}

// The record of name, read tolerantly: anything but an object with the five
// text members and two readable times is unreadable.
std::expected<Entry, std::string> readEntry(const BinDirs& dirs, const std::string& name) {
  std::string buf;
  // A record is a few hundred bytes; a link, a FIFO or an endless device
  // in its place is refused unread.
  auto bytes = platform::ReadFile(metaPath(dirs, name), buf, kMaxRecordBytes);
  if (!bytes) return std::unexpected("record cannot be read: " + platform::DescribeRefusal(bytes.error(), kMaxRecordBytes));
  const nlohmann::json j = nlohmann::json::parse(*bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("record is no JSON object");
  for (const char* key : {"deletedAt", "expiresAt", "originalPath", "slug", "title"}) {
    if (!j.contains(key) || !j[key].is_string()) return std::unexpected(std::string("record has no text ") + key);
  }
  Entry e;
  e.Name = name;
  e.Slug = j["slug"].get<std::string>();
  e.Title = j["title"].get<std::string>();
  e.OriginalPath = j["originalPath"].get<std::string>();
  e.DeletedAt = j["deletedAt"].get<std::string>();
  e.ExpiresAt = j["expiresAt"].get<std::string>();
  auto deleted = detail::parseRFC3339(e.DeletedAt);
  auto expires = detail::parseRFC3339(e.ExpiresAt);
  if (!deleted) return std::unexpected("record has no readable deletedAt");
  if (!expires) return std::unexpected("record has no readable expiresAt");
  e.Deleted = *deleted;
  e.Expires = *expires;
  std::error_code ec;
  // A link in the bin is no folder of it: never restored or purged through.
  e.HasFolder = fs::is_directory(fs::symlink_status(platform::FsPath(platform::JoinPath({dirs.posts, name})), ec));
  return e;
}

Listing listLocked(const BinDirs& dirs) {
  std::set<std::string> names;
  std::set<std::string> records;
  platform::ForEachDirEntry(dirs.posts, [&](std::string_view name, platform::EntryKind kind) {
    // Stray files and links are not entries.
    if (kind == platform::EntryKind::Folder && !IsMoveLeftover(name)) names.emplace(name);
  });
  platform::ForEachDirEntry(dirs.meta, [&](std::string_view name, platform::EntryKind kind) {
    // A linked record is listed, so that it is reported as unreadable.
    if (kind == platform::EntryKind::Folder || !name.ends_with(".json") || name.size() == 5) return;
    std::string stem(name.substr(0, name.size() - 5));
    names.insert(stem);
    records.insert(std::move(stem));
  });
  Listing out;
  for (const std::string& name : names) {
    if (!records.contains(name)) {
      out.Problems.push_back({name, "no record"});
      continue;
    }
    auto e = readEntry(dirs, name);
    if (!e) {
      out.Problems.push_back({name, e.error()});
      continue;
    }
    out.Entries.push_back(std::move(*e));
  }
  std::sort(out.Entries.begin(), out.Entries.end(), [](const Entry& a, const Entry& b) {
    if (a.Deleted != b.Deleted) return a.Deleted > b.Deleted;
    return a.Name > b.Name;
  });
  return out;
}

// True when path lies strictly below root, after resolving "..", links of
// the parts that exist, and a relative path against the working folder.
bool inside(const std::string& path, const std::string& root) {
  std::error_code ec;
  const fs::path p = fs::weakly_canonical(fs::absolute(platform::FsPath(path.empty() ? "." : path), ec), ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(fs::absolute(platform::FsPath(root.empty() ? "." : root), ec), ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // the empty element of a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  for (; pi != p.end(); ++pi) {
    if (!pi->empty()) return true;
  }
  return false;
}

}  // namespace

namespace detail {

std::error_code renamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(platform::FsPath(from), platform::FsPath(to), ec);
  return ec;
}

std::optional<std::chrono::sys_seconds> parseRFC3339(std::string_view s) {
  auto num = [&](size_t at, size_t len) -> std::optional<int> {
    if (at + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto at = [&](size_t i, std::string_view chars) { return i < s.size() && chars.find(s[i]) != std::string_view::npos; };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || !at(4, "-") || !at(7, "-") || !at(10, "Tt ") || !at(13, ":") ||
      !at(16, ":")) {
    return std::nullopt;
  }
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                        std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  size_t i = 19;
  if (at(i, ".")) {
    ++i;
    const size_t digits = i;
    while (at(i, "0123456789")) ++i;
    if (i == digits) return std::nullopt;
  }
  int offset_s = 0;
  if (at(i, "Zz")) {
    ++i;
  } else if (at(i, "+-")) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || !at(i + 3, ":") || *oh > 23 || *om > 59) return std::nullopt;
    offset_s = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(ymd)) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*sec - offset_s);
}

std::string cutAtCodePoint(std::string_view s, size_t max) {
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    text::DecodeAt(s, i);
    if (i > max) break;
    end = i;
  }
  return std::string(s.substr(0, end));
}

}  // namespace detail

void InitRecycleBin() {
  std::lock_guard lock(binMu);
  initLocked();
  // What a kill left of a move into or out of the bin: the temporary file of
  // a record write, the hidden names of a move across file systems, and the
  // record of a move that never happened (no folder in the bin, the post
  // still where it was).
  const BinDirs dirs = binDirs();
  std::vector<std::string> names;
  platform::ForEachDirEntry(dirs.meta, [&](std::string_view name, platform::EntryKind kind) {
    if (kind != platform::EntryKind::Folder) names.emplace_back(name);
  });
  std::set<std::string> recorded;
  for (const std::string& name : names) {
    std::error_code ec;
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) {
      fs::remove(platform::FsPath(platform::JoinPath({dirs.meta, name})), ec);
      continue;
    }
    if (!name.ends_with(".json")) continue;
    const std::string entry = name.substr(0, name.size() - 5);
    recorded.insert(entry);
    auto e = readEntry(dirs, entry);
    if (!e) continue;
    const std::string folder = platform::JoinPath({dirs.posts, entry});
    settleMove(e->OriginalPath, folder);
    settleMove(folder, e->OriginalPath);
    if (occupied(folder)) continue;
    if (occupied(e->OriginalPath)) fs::remove(platform::FsPath(metaPath(dirs, entry)), ec);
  }
  // A restore removes its record last, so a retired folder without one is
  // the rest of a finished restore.
  std::vector<std::string> retired;
  platform::ForEachDirEntry(dirs.posts, [&](std::string_view name, platform::EntryKind kind) {
    if (kind != platform::EntryKind::Folder || !name.starts_with(".") || !name.ends_with(kRetiredSuffix)) return;
    const std::string_view entry = name.substr(1, name.size() - 1 - kRetiredSuffix.size());
    if (!recorded.contains(std::string(entry))) retired.emplace_back(name);
  });
  for (const std::string& name : retired) {
    std::error_code ec;
    fs::remove_all(platform::FsPath(platform::JoinPath({dirs.posts, name})), ec);
  }
}

bool BinInsideContent() {
  if (config::CONTENT_DIR.empty()) return false;  // the store then has no posts to publish
  const std::string bin = platform::ResolvePath(config::RECYCLE_DIR);
  const std::string content = platform::ResolvePath(config::CONTENT_DIR);
  return platform::PathWithin(bin, content) || platform::PathWithin(content, bin);
}

std::expected<void, std::string> MoveToRecycle(std::string_view slug, std::string_view sourceDir,
                                               std::string_view title) {
  if (!singleElement(slug)) {
    return std::unexpected("move to recycle bin: slug \"" + std::string(slug) + "\" is not a single path element");
  }
  // Hugo would publish the "deleted" post and its record.
  if (BinInsideContent()) {
    return std::unexpected("move to recycle bin: " + config::RECYCLE_DIR + " lies inside the content folder " +
                           config::CONTENT_DIR + " or holds it");
  }
  std::lock_guard lock(binMu);
  initLocked();
  // Times are taken before the move, so the record tells when it was asked for.
  const auto at = detail::now();
  const std::string record = buildRecord(slug, sourceDir, title, at);

  const BinDirs dirs = binDirs();
  const std::string name = entryName(dirs, slug, at);
  const std::string source(sourceDir);
  const std::string target = platform::JoinPath({dirs.posts, name});
  // The record first: a kill between the two steps then leaves a record of
  // a move that never happened, which the next start removes, instead of a
  // folder in the bin that nothing lists or restores.
  const std::string meta = metaPath(dirs, name);
  if (auto saved = platform::WriteFileAtomic(meta, record); !saved) return std::unexpected(saved.error());
  if (auto moved = moveTree(source, target); !moved) {
    std::error_code ec;
    fs::remove(platform::FsPath(meta), ec);
    return std::unexpected(moved.error());
  }
  return {};
}

Listing ListRecycleBin() {
  std::lock_guard lock(binMu);
  return listLocked(binDirs());
}

std::expected<Restored, RestoreError> RestoreFromRecycle(std::string_view name) {
  using Kind = RestoreError::Kind;
  auto refuse = [](Kind kind, std::string text, std::string path = "") {
    return std::unexpected(RestoreError{kind, std::move(text), std::move(path)});
  };
  std::lock_guard lock(binMu);
  const BinDirs dirs = binDirs();
  const std::string n(name);
  if (!singleElement(name) || !occupied(metaPath(dirs, n))) return refuse(Kind::Unknown, "restore " + n + ": no such entry");
  auto entry = readEntry(dirs, n);
  if (!entry) return refuse(Kind::Unreadable, "restore " + n + ": " + entry.error());
  if (!entry->HasFolder) return refuse(Kind::Unreadable, "restore " + n + ": the entry's folder is missing");
  if (!inside(entry->OriginalPath, config::CONTENT_DIR)) {
    return refuse(Kind::Outside, "restore " + n + ": " + entry->OriginalPath + " is not inside " + config::CONTENT_DIR,
                  entry->OriginalPath);
  }
  const std::string source = platform::JoinPath({dirs.posts, n});
  const std::string meta = metaPath(dirs, n);
  // A slug line in the file is rewritten on a rename; without one the slug
  // is the folder name's and follows the new name.
  const std::string slugLine = posts::SlugLineOf(source).value_or("");
  auto slugAt = [&](const std::string& dir) {
    return slugLine.empty() ? posts::detail::slugFromDir(platform::BaseName(dir)) : slugLine;
  };
  const std::string slug = slugAt(entry->OriginalPath);
  Restored done{*entry, entry->OriginalPath, slug, false};

  // A post that took the old place or the slug meanwhile stays; the one from
  // the bin comes back beside it, as /new would name a second post.
  auto slugTaken = [](const std::string& s) { return posts::GetPost(s).has_value(); };
  if (occupied(done.Path) || slugTaken(slug)) {
    const std::string parent = platform::ParentDir(entry->OriginalPath);
    const std::string base = platform::BaseName(entry->OriginalPath);
    for (int k = 2;; ++k) {
      const std::string suffix = "-" + std::to_string(k);
      const std::string dir =
          platform::JoinPath({parent, detail::cutAtCodePoint(base, kMaxEntryNameBytes - suffix.size()) + suffix});
      const std::string candidate = slugLine.empty() ? slugAt(dir) : slugLine + suffix;
      if (occupied(dir) || slugTaken(candidate)) continue;
      done = Restored{*entry, dir, candidate, true};
      break;
    }
    // The record names the new place before anything moves, so that a kill
    // in the middle of the move is settled towards it at the next start.
    Entry moved = *entry;
    moved.OriginalPath = done.Path;
    if (auto saved = platform::WriteFileAtomic(
            meta, recordText(moved.DeletedAt, moved.ExpiresAt, moved.OriginalPath, moved.Slug, moved.Title));
        !saved) {
      return refuse(Kind::Failed, saved.error());
    }
    if (auto set = slugLine.empty() ? std::expected<bool, std::string>(false) : posts::SetSlugInFolder(source, done.Slug);
        !set) {
      (void)platform::WriteFileAtomic(meta, recordText(entry->DeletedAt, entry->ExpiresAt, entry->OriginalPath,
                                                       entry->Slug, entry->Title));
      return refuse(Kind::Failed, set.error());
    } else if (!*set && !slugLine.empty()) {
      done.Slug = slugLine;  // a front matter the store cannot rewrite keeps its slug
    }
  }
  // Puts the bin's entry back as it was after a failed move.
  auto undo = [&] {
    if (!done.Renamed) return;
    if (!slugLine.empty()) (void)posts::SetSlugInFolder(source, slugLine);
    (void)platform::WriteFileAtomic(meta, recordText(entry->DeletedAt, entry->ExpiresAt, entry->OriginalPath,
                                                     entry->Slug, entry->Title));
  };

  // The year folder is made below the content folder without passing a link.
  const std::string root = platform::ResolvePath(config::CONTENT_DIR);
  const std::string parent = platform::ResolvePath(platform::ParentDir(done.Path));
  auto made = parent.size() > root.size() && platform::PathWithin(parent, root)
                  ? platform::MakeDirsBelow(root, std::string_view(parent).substr(root.size() + 1))
                  : platform::MakeDirs(parent);
  if (!made) {
    undo();
    return refuse(Kind::Failed, made.error());
  }
  if (auto moved = moveTree(source, done.Path); !moved) {
    undo();
    return refuse(Kind::Failed, moved.error());
  }
  std::error_code ec;
  fs::remove(platform::FsPath(meta), ec);
  if (ec) {
    // A record left behind would list the post as deleted while it is back.
    std::string text = "remove " + meta + ": " + ec.message();
    if (auto back = moveTree(done.Path, source); !back) text += "; moving the post back failed: " + back.error();
    else undo();
    return refuse(Kind::Failed, text);
  }
  return done;
}

PurgeReport PurgeExpired(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(binMu);
  const BinDirs dirs = binDirs();
  Listing all = listLocked(dirs);
  PurgeReport report;
  report.Problems = std::move(all.Problems);
  const auto nowS = std::chrono::floor<std::chrono::seconds>(now);
  for (Entry& e : all.Entries) {
    if (e.Expires > nowS) continue;
    std::error_code ec;
    const std::string folder = platform::JoinPath({dirs.posts, e.Name});
    // remove_all takes a link itself, never what it points to.
    if (occupied(folder)) {
      fs::remove_all(platform::FsPath(folder), ec);
      if (ec) {
        report.Errors.push_back("remove " + folder + ": " + ec.message());
        continue;
      }
    }
    const std::string record = metaPath(dirs, e.Name);
    fs::remove(platform::FsPath(record), ec);
    if (ec) {
      report.Errors.push_back("remove " + record + ": " + ec.message());
      continue;
    }
    report.Purged.push_back(std::move(e));
  }
  return report;
}

}  // namespace corveldesk::recycle

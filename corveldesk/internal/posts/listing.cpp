// The read side of the post store: the walk over the content tree and the
// in-memory index of every post's listing fields that ListPosts,
// SearchPosts, GetPost and GetPostCount share.
//
// A listing used to read and parse every index.md. Now each call stats
// every post's index.md once (no link followed, from its open year folder)
// and reads only the files whose stamp (identity, size, modification and
// status change time) moved; a year folder is listed again only when its own
// stamp moved. Nothing of it is kept on disk, so an edit by hand, a git pull
// or a removed folder shows in the very next call.
//
// A stat per post still costs a third of reading them all. Where the system
// offers change notification, a short-lived task adds a watch on each post
// folder after a listing (the adds cost more than the stats, so the listing
// itself does not wait for them); a post whose watch was in place before its
// stamp was last confirmed is trusted without a stat until an event names it.
// Each call drains the queued events first, and the system queues an event
// before the call that made the change returns, so a change made before the
// call is seen by it. A lost event (the queue overflowed) sends every post
// back to its stat; a post whose watch cannot be added keeps to stats.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/posts/posts.hpp"
#include "corveldesk/internal/recycle/names.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace corveldesk::posts {

namespace {

// Skipped post files already reported; guarded by skipMu, as is skipReport.
std::mutex skipMu;
std::set<std::string> skipReported;
std::function<void(const std::string&, const std::string&)> skipReport;

void reportSkipped(const std::string& path, const std::string& reason) {
  std::lock_guard lock(skipMu);
  if (!skipReport || !skipReported.insert(path).second) return;
  skipReport(path, reason);
}

// dir joined with one element that holds no separator and is not "." or
// "..": the same as JoinPath for a cleaned dir, without re-cleaning it for
// each of thousands of posts.
std::string joinChild(const std::string& dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out = dir;
  if (out.back() != platform::kPathSeparator) out += platform::kPathSeparator;
  out += name;
  return out;
}

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// yearRE: a name that begins with four ASCII digits.
bool isYearFolder(std::string_view name) {
  return name.size() >= 4 && isAsciiDigit(name[0]) && isAsciiDigit(name[1]) && isAsciiDigit(name[2]) &&
         isAsciiDigit(name[3]);
}

bool containsLower(std::string_view hay, const std::string& needle) {
  return text::ToLower(hay).find(needle) != std::string::npos;
}

// containsLower for a whole body, most of which is text no ASCII needle
// can meet. Lower-casing only maps two code points outside ASCII into it
// (U+0130 to "i" and a combining dot, U+212A to "k"), and leaves every
// other byte of 0x80 and above at 0x80 and above; so without those two, an
// ASCII needle is in the lower-cased body exactly when it is in the body
// with only its ASCII letters lower-cased. scratch is the caller's buffer.
bool bodyContainsLower(std::string_view body, const std::string& needle, std::string& scratch) {
  const bool asciiNeedle = std::all_of(needle.begin(), needle.end(), [](char c) { return (c & 0x80) == 0; });
  if (!asciiNeedle || body.find("\xC4\xB0") != std::string_view::npos ||
      body.find("\xE2\x84\xAA") != std::string_view::npos) {
    return containsLower(body, needle);
  }
  scratch.resize(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    scratch[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return std::string_view(scratch).find(needle) != std::string_view::npos;
}

// One post folder and what its index.md held when it was last read.
struct Entry {
  std::string name;           // the post folder's name
  platform::FileStamp stamp;  // of the index.md the fields come from (or was refused at)
  bool settled = false;       // stamp older than the settle time when taken: a later change moves it
  bool listed = false;        // read and parsed; false: missing or refused, left out of every listing
  std::string slug, title, date, author;
  bool draft = false;
  std::vector<std::string> categories, tags;
  std::chrono::sys_days day{};
  // Title, slug, categories and tags lower-cased, made by the first search
  // that needs them: lower-casing on every read would add a third to a
  // first listing.
  std::optional<std::vector<std::string>> lowered;
  int watch = -1;            // the post folder's change-notification watch; -1: none
  bool watched = false;      // watch in place before stamp was last confirmed, no event since: no stat needed
  bool unwatchable = false;  // no watch could be added: stamps only
};

struct Year {
  std::string name;
  platform::FileStamp stamp;  // of the year folder when its entries were listed
  bool settled = false;
  std::vector<Entry> posts;   // in byte order of name
};

// The index of one content folder. Walk order is years by name, then
// their posts by name: the order of the vectors.
struct Index {
  std::string root;  // the cleaned CONTENT_DIR it was built for
  uint64_t rootDevice = 0, rootInode = 0;
  std::vector<Year> years;  // in byte order of name
  // The listed entries newest first, equal days in walk order: (year, post)
  // positions in years; valid until an entry is read again or one comes or goes.
  std::vector<std::pair<uint32_t, uint32_t>> order;
  bool orderValid = false;
  // Change notification for the post folders, opened by the first watcher
  // run; watches maps each watch to its (year, post) folder names.
  std::optional<platform::FolderWatch> watch;
  bool watchUnavailable = false;  // the system offers none: stamps only
  bool watchesFull = false;       // the system's watch limit was met: the rest keep to stamps
  std::unordered_map<int, std::pair<std::string, std::string>> watches;
};

// The chat task and the schedule tick call the store under the bot's
// content lock, but nothing in the store's contract keeps another task (a
// panel endpoint, a hook after saves) from calling it too: indexMu guards
// theIndex for the whole of each call.
std::mutex indexMu;
Index theIndex;

// The task that adds watches after a listing; it ends when every post that
// can be watched is. State guarded by indexMu.
struct Watcher {
  std::thread thread;
  bool running = false;
  bool stop = false;
  std::condition_variable idle;  // notified when running turns false
  ~Watcher() {
    {
      std::lock_guard lock(indexMu);
      stop = true;
    }
    if (thread.joinable()) thread.join();
  }
};
Watcher watcher;

int64_t sinceEpochNs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A stamp taken at a time when its file's times are at least the settle
// time old: a change after that moves one of them, however coarse the file
// system's clock. A younger file is read again at every call until it is.
bool settledAt(const platform::FileStamp& s, int64_t cutoffNs) {
  return s.modified_ns < cutoffNs && s.changed_ns < cutoffNs;
}

// The sub-folder names of dir (open at path), in byte order; a link is
// reported and left out, and so is half of a move into or out of the bin.
std::vector<std::string> listFolders(const platform::Dir& dir, const std::string& path, bool years) {
  std::vector<std::string> names;
  dir.ForEach([&](std::string_view name, platform::EntryKind kind) {
    if (years && !isYearFolder(name)) return;
    if (kind == platform::EntryKind::Link) {
      reportSkipped(joinChild(path, name), "link");
      return;
    }
    if (kind != platform::EntryKind::Folder) return;
    if (!years && recycle::IsMoveLeftover(name)) return;
    names.emplace_back(name);
  });
  std::sort(names.begin(), names.end());
  return names;
}

// Rebuilds `have` to follow names (both in byte order), keeping what is
// known about every name that stays. True when the set changed.
// dropped sees each element whose name went, before it is destroyed.
template <typename T, typename Dropped>
bool mergeByName(std::vector<T>& have, const std::vector<std::string>& names, Dropped dropped) {
  std::vector<T> out;
  out.reserve(names.size());
  size_t i = 0;
  bool changed = have.size() != names.size();
  for (const std::string& n : names) {
    while (i < have.size() && have[i].name < n) dropped(have[i++]);
    if (i < have.size() && have[i].name == n) {
      out.push_back(std::move(have[i++]));
    } else {
      changed = true;
      T fresh;
      fresh.name = n;
      out.push_back(std::move(fresh));
    }
  }
  while (i < have.size()) dropped(have[i++]);
  have = std::move(out);
  return changed;
}

// Ends e's watch, if it has one; e goes back to stamps.
void dropWatch(Index& ix, Entry& e) {
  if (e.watch >= 0) {
    ix.watches.erase(e.watch);
    if (ix.watch) ix.watch->Remove(e.watch);
    e.watch = -1;
  }
  e.watched = false;
}

void dropWatches(Index& ix, Year& y) {
  for (Entry& e : y.posts) dropWatch(ix, e);
}

Entry* findEntry(Index& ix, const std::string& year, const std::string& post) {
  auto y = std::lower_bound(ix.years.begin(), ix.years.end(), year,
                            [](const Year& a, const std::string& n) { return a.name < n; });
  if (y == ix.years.end() || y->name != year) return nullptr;
  auto e = std::lower_bound(y->posts.begin(), y->posts.end(), post,
                            [](const Entry& a, const std::string& n) { return a.name < n; });
  if (e == y->posts.end() || e->name != post) return nullptr;
  return &*e;
}

// Takes in every queued event: a post whose folder reported a change to
// its index.md, or to itself, is checked by its stamp again; a watch whose
// folder moved or went is ended. A lost event untrusts every post.
void drainEvents(Index& ix) {
  if (!ix.watch) return;
  bool lost = false;
  const bool read = ix.watch->Drain([&](const platform::WatchEvent& ev) {
    if (ev.overflow) {
      lost = true;
      return;
    }
    auto it = ix.watches.find(ev.watch);
    if (it == ix.watches.end()) return;
    // Pictures and other files beside index.md change no listing field.
    if (!ev.ended && !ev.name.empty() && ev.name != "index.md") return;
    Entry* e = findEntry(ix, it->second.first, it->second.second);
    if (e && e->watch == ev.watch) {
      e->watched = false;
      if (ev.ended) dropWatch(ix, *e);
    } else if (ev.ended) {
      ix.watches.erase(it);
      ix.watch->Remove(ev.watch);
    }
  });
  if (read && !lost) return;
  for (Year& y : ix.years) {
    for (Entry& e : y.posts) e.watched = false;
  }
}

// Reports why e's index.md was refused, as the path that holds the fault:
// the post folder when it is a link, else the file.
void reportRefusal(const platform::Dir& year, const std::string& yearPath, const std::string& name) {
  const std::string dir = joinChild(yearPath, name);
  auto post = year.OpenChild(name);
  if (!post) {
    if (post.error().kind == platform::ReadRefusal::Kind::Link) reportSkipped(dir, "link");
    return;
  }
  std::string buf;
  auto read = post->ReadFile("index.md", buf, kMaxPostFileBytes);
  if (!read && read.error().kind != platform::ReadRefusal::Kind::Missing) {
    reportSkipped(joinChild(dir, "index.md"), platform::DescribeRefusal(read.error(), kMaxPostFileBytes));
  }
}

// A listing needs only the front matter, which opens the file: the first
// page of it holds that of nearly every post, and reading no more spares
// the copy of the body and the read that would only meet the file's end.
constexpr size_t kHeadBytes = 4096;

// Reads the listing fields of rel below dir into e (listed) and the read
// file's stamp into e.stamp; the refusal when the reader refused the file.
std::optional<platform::ReadRefusal> readEntry(const platform::Dir& dir, const std::string& rel, std::string& buf,
                                               Entry& e) {
  auto raw = dir.ReadFileBelow(rel, buf, kMaxPostFileBytes, &e.stamp, kHeadBytes);
  if (!raw) return raw.error();
  FrontMatter fm;
  bool closed = false;
  detail::parseFrontMatterInto(*raw, fm, detail::Fields::Listing, &closed);
  if (!closed && raw->size() < e.stamp.size) {
    // A front matter longer than the head, or none: the whole file decides.
    raw = dir.ReadFileBelow(rel, buf, kMaxPostFileBytes, &e.stamp);
    if (!raw) return raw.error();
    fm = FrontMatter{};
    detail::parseFrontMatterInto(*raw, fm, detail::Fields::Listing);
  }
  e.slug = fm.Slug.empty() ? detail::slugFromDir(e.name) : std::move(fm.Slug);
  e.title = fm.Title.empty() ? std::string("Untitled") : std::move(fm.Title);
  e.date = std::move(fm.Date);
  e.author = std::move(fm.Author);
  e.draft = fm.Draft;
  e.categories = std::move(fm.Categories);
  e.tags = std::move(fm.Tags);
  e.day = detail::parseDate(e.date);
  e.lowered.reset();
  e.listed = true;
  return std::nullopt;
}

const std::vector<std::string>& lowered(Entry& e) {
  if (!e.lowered) {
    std::vector<std::string> l;
    l.reserve(2 + e.categories.size() + e.tags.size());
    l.push_back(text::ToLower(e.title));
    l.push_back(text::ToLower(e.slug));
    for (const auto& c : e.categories) l.push_back(text::ToLower(c));
    for (const auto& t : e.tags) l.push_back(text::ToLower(t));
    e.lowered = std::move(l);
  }
  return *e.lowered;
}

bool fieldsMatch(Entry& e, const std::string& needle) {
  if (needle.empty()) return true;
  const auto& l = lowered(e);
  return std::any_of(l.begin(), l.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; });
}

// What a call does with each post's index.md.
enum class Check {
  None,   // only the folders (findPostDirs)
  Stat,   // stat it, read nothing (GetPostCount); *present counts the ones there
  Read,   // read it again when its stamp moved (every listing and lookup)
};

// The open folders of one call, beside theIndex.years (same positions).
struct Walk {
  std::vector<platform::Dir> years;
  std::vector<std::string> yearPaths;
};

// The outcome of checking some entries: how many index.md files are
// there (Check::Stat) and whether a listed entry came, went or changed.
struct Checked {
  int present = 0;
  bool changed = false;
};

// Checks one entry's index.md below its open year folder (yearPath): a
// stat when it is settled, and a read when that shows a change or when it
// is not. rel and buf are the caller's scratch space.
void checkEntry(Check check, const platform::Dir& dir, const std::string& yearPath, Entry& e, int64_t cutoff,
                std::string& rel, std::string& buf, Checked& out) {
  using Kind = platform::ReadRefusal::Kind;
  // Nothing reported since its stamp was confirmed under a watch: as it was
  // (present, since only a stamped entry is trusted so).
  if (e.watched) {
    if (check == Check::Stat) ++out.present;
    return;
  }
  rel.assign(e.name).append(1, platform::kPathSeparator).append("index.md");
  // Only a settled entry can be confirmed by a stat; any other is read at
  // once (the read's own stat gives its stamp).
  const bool known = e.settled;
  std::expected<platform::FileStamp, platform::ReadRefusal> now = std::unexpected(platform::ReadRefusal{});
  if (known || check == Check::Stat) {
    now = dir.StampOf(rel);
    if (now) ++out.present;
  }
  const bool same = known && now && *now == e.stamp;
  // A watch added before this stat reports any later change.
  if (same && e.watch >= 0) e.watched = true;
  if (check != Check::Read) return;
  // The reader decided on exactly this file before: its verdict holds.
  if (same) return;
  const bool wasListed = e.listed;
  e.listed = false;
  e.settled = false;
  e.stamp = platform::FileStamp{};
  bool stamped = false;
  if (known && !now && now.error().kind == Kind::Missing) {
    // No index.md (any more): no fault, nothing to report.
  } else if (auto refused = readEntry(dir, rel, buf, e)) {
    if (refused->kind != Kind::Missing) {
      reportRefusal(dir, yearPath, e.name);
      // Kept for the stamp it was given at, like a read: a link, a FIFO or
      // a file too large stays refused until it changes.
      auto at = dir.StampOf(rel);
      if (at) e.stamp = *at;
      stamped = at.has_value();
    }
  } else {
    stamped = true;
  }
  e.settled = stamped && settledAt(e.stamp, cutoff);
  // Read after its watch was added: whatever changes now is reported.
  e.watched = stamped && e.watch >= 0;
  if (wasListed || e.listed) out.changed = true;
}

// Below this many posts one task checks them all; above it, up to
// detail::listThreads share the stats and reads, which wait on the
// system far more than they compute.
constexpr size_t kParallelFrom = 1024;
constexpr size_t kChunk = 128;  // entries a task takes at a time

struct Job {
  const platform::Dir* dir;
  const std::string* yearPath;
  Entry* entry;
};

Checked checkAll(Check check, const std::vector<Job>& jobs, int64_t cutoff) {
  const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  const unsigned tasks = jobs.size() < kParallelFrom ? 1u : std::clamp(std::min(detail::listThreads, hw), 1u, 16u);
  std::atomic<size_t> next{0};
  std::vector<Checked> results(tasks);
  auto work = [&](Checked& out) {
    std::string rel, buf;
    for (;;) {
      const size_t from = next.fetch_add(kChunk);
      if (from >= jobs.size()) return;
      const size_t to = std::min(from + kChunk, jobs.size());
      for (size_t i = from; i < to; ++i) {
        checkEntry(check, *jobs[i].dir, *jobs[i].yearPath, *jobs[i].entry, cutoff, rel, buf, out);
      }
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < tasks; ++t) {
    try {
      helpers.emplace_back(work, std::ref(results[t]));
    } catch (const std::system_error&) {
      break;  // no thread to be had: the rest is done here
    }
  }
  work(results[0]);
  for (std::thread& h : helpers) h.join();
  Checked all;
  for (const Checked& r : results) {
    all.present += r.present;
    all.changed = all.changed || r.changed;
  }
  return all;
}

bool wantsWatch(const Entry& e) { return e.watch < 0 && !e.unwatchable && e.settled; }

// Adds watches to at most budget posts that lack one (indexMu held), each
// followed by a stat: a post whose stamp is still the one it was read at
// is trusted from then on (it is settled, so a change before the watch
// would have moved the stamp). True when more may be left.
bool addWatches(Index& ix, int budget) {
  if (!ix.watch || ix.watchesFull) return false;
  auto root = platform::Dir::Open(ix.root);
  std::optional<platform::FileStamp> rootStamp;
  if (root) rootStamp = root->Stamp();
  if (!rootStamp || rootStamp->device != ix.rootDevice || rootStamp->inode != ix.rootInode) return false;
  std::string rel;
  for (Year& y : ix.years) {
    if (std::none_of(y.posts.begin(), y.posts.end(), wantsWatch)) continue;
    auto dir = root->OpenChild(y.name);
    std::optional<platform::FileStamp> stamp;
    if (dir) stamp = dir->Stamp();
    // Not the folder the posts were listed from: the next listing sorts it out.
    if (!stamp || stamp->device != y.stamp.device || stamp->inode != y.stamp.inode) continue;
    for (Entry& e : y.posts) {
      if (!wantsWatch(e)) continue;
      if (budget-- == 0) return true;
      if (ix.watches.size() >= detail::maxWatches) {
        ix.watchesFull = true;
        return false;
      }
      auto wd = ix.watch->Add(*dir, e.name);
      if (!wd) {
        if (wd.error() == platform::FolderWatch::AddError::NoSpace) {
          ix.watchesFull = true;
          return false;
        }
        e.unwatchable = true;
        continue;
      }
      auto [at, fresh] = ix.watches.try_emplace(*wd, y.name, e.name);
      if (!fresh && at->second != std::pair(y.name, e.name)) {
        // The system hands out one watch per folder: the old holder of this
        // one is no longer that folder.
        if (Entry* other = findEntry(ix, at->second.first, at->second.second)) {
          other->watch = -1;
          other->watched = false;
        }
        at->second = {y.name, e.name};
      }
      e.watch = *wd;
      rel.assign(e.name).append(1, platform::kPathSeparator).append("index.md");
      auto now = dir->StampOf(rel);
      e.watched = now && *now == e.stamp;
    }
  }
  return false;
}

void watchLoop() {
  // A few hundred posts at a time, then a pause: a listing meanwhile waits
  // for one batch at most.
  constexpr int kBatch = 256;
  for (;;) {
    {
      std::lock_guard lock(indexMu);
      if (watcher.stop || !addWatches(theIndex, kBatch)) {
        watcher.running = false;
        watcher.idle.notify_all();
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Starts the watcher when some post wants a watch (indexMu held).
void startWatcher(Index& ix) {
  if (ix.watchUnavailable || ix.watchesFull || watcher.running || watcher.stop) return;
  const bool wanted = std::any_of(ix.years.begin(), ix.years.end(), [](const Year& y) {
    return std::any_of(y.posts.begin(), y.posts.end(), wantsWatch);
  });
  if (!wanted) return;
  if (!ix.watch) {
    ix.watch = platform::FolderWatch::Open();
    if (!ix.watch) {
      ix.watchUnavailable = true;
      return;
    }
  }
  // A finished run leaves its thread to be joined; it needs indexMu no more.
  if (watcher.thread.joinable()) watcher.thread.join();
  try {
    watcher.thread = std::thread(watchLoop);
    watcher.running = true;
  } catch (const std::system_error&) {
    // No thread to be had: stamps only, until a later call finds one.
  }
}

// Brings theIndex up to date with the tree (indexMu held). The root may be
// a link (resolved once at start); every folder below it is opened from its
// parent without following one.
Walk refresh(Check check, int* present = nullptr) {
  Index& ix = theIndex;
  Walk walk;
  // Before anything of the tree is looked at, so that no change made
  // before this call is missed.
  drainEvents(ix);
  const int64_t cutoff = sinceEpochNs(std::chrono::system_clock::now()) - detail::settleTime.count();
  // An empty root counts as missing rather than as the working folder.
  const std::string root = config::CONTENT_DIR.empty() ? std::string() : platform::CleanPath(config::CONTENT_DIR);
  std::optional<platform::Dir> rootDir;
  std::optional<platform::FileStamp> rootStamp;
  if (!root.empty()) rootDir = platform::Dir::Open(root);
  if (rootDir) rootStamp = rootDir->Stamp();
  if (!rootStamp) {
    ix = Index{};
    return walk;
  }
  // Another root, or another folder at the root's path: nothing carries over.
  if (ix.root != root || ix.rootDevice != rootStamp->device || ix.rootInode != rootStamp->inode) {
    ix = Index{root, rootStamp->device, rootStamp->inode, {}, {}, false};
  }
  if (mergeByName(ix.years, listFolders(*rootDir, root, true), [&ix](Year& gone) { dropWatches(ix, gone); })) {
    ix.orderValid = false;
  }

  for (size_t y = 0; y < ix.years.size();) {
    Year& year = ix.years[y];
    const std::string yearPath = joinChild(root, year.name);
    auto dir = rootDir->OpenChild(year.name);
    std::optional<platform::FileStamp> stamp;
    if (dir) stamp = dir->Stamp();
    if (!stamp) {
      // Turned into a link (or went) since it was listed.
      if (!dir && dir.error().kind == platform::ReadRefusal::Kind::Link) reportSkipped(yearPath, "link");
      dropWatches(ix, year);
      ix.years.erase(ix.years.begin() + static_cast<std::ptrdiff_t>(y));
      ix.orderValid = false;
      continue;
    }
    // An unchanged folder holds the same entries: adding, removing or
    // renaming one (a link put in a post folder's place too) moves its stamp.
    if (!year.settled || *stamp != year.stamp) {
      // Another folder under the year's name: post folders of the same
      // names in it are other folders, which the old watches do not see.
      if (stamp->device != year.stamp.device || stamp->inode != year.stamp.inode) dropWatches(ix, year);
      if (mergeByName(year.posts, listFolders(*dir, yearPath, false), [&ix](Entry& gone) { dropWatch(ix, gone); })) {
        ix.orderValid = false;
      }
      year.stamp = *stamp;
      year.settled = settledAt(*stamp, cutoff);
    }
    walk.years.push_back(std::move(*dir));
    walk.yearPaths.push_back(yearPath);
    ++y;
  }
  if (check != Check::None) {
    // Posts trusted through their watch need no task at all.
    std::vector<Job> jobs;
    int trusted = 0;
    for (size_t y = 0; y < ix.years.size(); ++y) {
      for (Entry& e : ix.years[y].posts) {
        if (e.watched) ++trusted;
        else jobs.push_back({&walk.years[y], &walk.yearPaths[y], &e});
      }
    }
    const Checked checked = checkAll(check, jobs, cutoff);
    if (present) *present = checked.present + (check == Check::Stat ? trusted : 0);
    if (checked.changed) ix.orderValid = false;
  }
  if (check == Check::Read && !ix.orderValid) {
    ix.order.clear();
    for (uint32_t y = 0; y < ix.years.size(); ++y) {
      for (uint32_t p = 0; p < ix.years[y].posts.size(); ++p) {
        if (ix.years[y].posts[p].listed) ix.order.emplace_back(y, p);
      }
    }
    // Newest first; equal days keep walk order so pages are repeatable.
    std::stable_sort(ix.order.begin(), ix.order.end(), [&ix](const auto& a, const auto& b) {
      return ix.years[a.first].posts[a.second].day > ix.years[b.first].posts[b.second].day;
    });
    ix.orderValid = true;
  }
  if (check != Check::None) startWatcher(ix);
  return walk;
}

Entry& entryAt(std::pair<uint32_t, uint32_t> at) { return theIndex.years[at.first].posts[at.second]; }

PostListItem itemOf(const Entry& e) {
  return PostListItem{e.slug, e.title, e.date, e.draft, e.categories, e.tags, e.author};
}

}  // namespace

PostPage ListPosts(std::string_view search, int page, int perPage, bool includeDrafts) {
  const std::string needle = search.empty() ? std::string() : text::ToLower(search);
  std::lock_guard lock(indexMu);
  refresh(Check::Read);

  const int64_t per = perPage;
  const int64_t start = (static_cast<int64_t>(page) - 1) * per;
  PostPage result;
  int64_t total = 0;
  for (const auto& at : theIndex.order) {
    Entry& e = entryAt(at);
    if (!includeDrafts && e.draft) continue;
    if (!fieldsMatch(e, needle)) continue;
    // Only the page's items are copied; the rest are counted.
    if (total >= start && total < start + per) result.Items.push_back(itemOf(e));
    ++total;
  }
  result.Total = static_cast<int>(total);
  result.TotalPages = static_cast<int>(std::max<int64_t>(1, (total + per - 1) / per));
  return result;
}

SearchResult SearchPosts(std::string_view words, int limit, bool includeDrafts) {
  SearchResult result;
  const std::string needle = text::ToLower(words);
  if (needle.empty()) return result;
  std::lock_guard lock(indexMu);
  const Walk walk = refresh(Check::Read);
  const size_t shown = static_cast<size_t>(std::max(limit, 0));
  auto add = [&](const Entry& e, bool inBody) {
    if (result.Hits.size() < shown) result.Hits.push_back(SearchHit{itemOf(e), inBody});
    ++result.Total;
  };
  std::vector<std::pair<uint32_t, uint32_t>> rest;
  for (const auto& at : theIndex.order) {
    Entry& e = entryAt(at);
    if (!includeDrafts && e.draft) continue;
    if (fieldsMatch(e, needle)) add(e, false);
    else rest.push_back(at);
  }
  // Bodies are not kept (they are most of a post's bytes): the posts the
  // fields missed are read, as any file is, and searched.
  std::string rel, buf, scratch;
  for (const auto& at : rest) {
    const Entry& e = entryAt(at);
    rel.assign(e.name).append(1, platform::kPathSeparator).append("index.md");
    auto raw = walk.years[at.first].ReadFileBelow(rel, buf, kMaxPostFileBytes);
    if (!raw) continue;
    FrontMatter fm;
    const std::string_view body = detail::parseFrontMatterInto(*raw, fm, detail::Fields::Slug);
    if (bodyContainsLower(body, needle, scratch)) add(e, true);
  }
  return result;
}

std::optional<Post> GetPost(std::string_view slug) {
  std::lock_guard lock(indexMu);
  const Walk walk = refresh(Check::Read);
  std::string rel, buf;
  for (size_t y = 0; y < theIndex.years.size(); ++y) {
    for (const Entry& e : theIndex.years[y].posts) {
      if (!e.listed || e.slug != slug) continue;
      rel.assign(e.name).append(1, platform::kPathSeparator).append("index.md");
      auto raw = walk.years[y].ReadFileBelow(rel, buf, kMaxPostFileBytes);
      if (!raw) continue;
      Post post;
      std::string_view body = detail::parseFrontMatterInto(*raw, post.FrontMatter, detail::Fields::All);
      post.Slug = post.FrontMatter.Slug.empty() ? detail::slugFromDir(e.name) : post.FrontMatter.Slug;
      // Changed since the index looked at it a moment ago: not this one.
      if (post.Slug != slug) continue;
      post.Content = std::string(text::TrimSpace(body));
      post.Body = std::string(body);
      post.Editable = detail::rewritable(*raw);
      post.DirPath = joinChild(walk.yearPaths[y], e.name);
      post.FilePath = joinChild(post.DirPath, "index.md");
      return post;
    }
  }
  return std::nullopt;
}

int GetPostCount() {
  std::lock_guard lock(indexMu);
  int n = 0;
  refresh(Check::Stat, &n);
  return n;
}

void SetSkipReport(std::function<void(const std::string& path, const std::string& reason)> report) {
  std::lock_guard lock(skipMu);
  skipReport = std::move(report);
}

namespace detail {

std::vector<std::string> findPostDirs() {
  std::lock_guard lock(indexMu);
  const Walk walk = refresh(Check::None);
  std::vector<std::string> out;
  for (size_t y = 0; y < theIndex.years.size(); ++y) {
    for (const Entry& e : theIndex.years[y].posts) out.push_back(joinChild(walk.yearPaths[y], e.name));
  }
  return out;
}

void forgetIndex() {
  std::lock_guard lock(indexMu);
  theIndex = Index{};
}

bool waitForWatches(std::chrono::milliseconds limit) {
  std::unique_lock lock(indexMu);
  return watcher.idle.wait_for(lock, limit, [] { return !watcher.running; });
}

int watchedPosts() {
  std::lock_guard lock(indexMu);
  int n = 0;
  for (const Year& y : theIndex.years) {
    for (const Entry& e : y.posts) n += e.watched ? 1 : 0;
  }
  return n;
}

}  // namespace detail

}  // namespace corveldesk::posts

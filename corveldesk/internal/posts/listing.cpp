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
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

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
};

// The chat task and the schedule tick call the store under the bot's
// content lock, but nothing in the store's contract keeps another task (a
// panel endpoint, a hook after saves) from calling it too: indexMu guards
// theIndex for the whole of each call.
std::mutex indexMu;
Index theIndex;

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
template <typename T>
bool mergeByName(std::vector<T>& have, const std::vector<std::string>& names) {
  std::vector<T> out;
  out.reserve(names.size());
  size_t i = 0;
  bool changed = have.size() != names.size();
  for (const std::string& n : names) {
    while (i < have.size() && have[i].name < n) ++i;
    if (i < have.size() && have[i].name == n) {
      out.push_back(std::move(have[i++]));
    } else {
      changed = true;
      T fresh;
      fresh.name = n;
      out.push_back(std::move(fresh));
    }
  }
  have = std::move(out);
  return changed;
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
  rel.assign(e.name).append(1, platform::kPathSeparator).append("index.md");
  // Only a settled entry can be confirmed by a stat; any other is read at
  // once (the read's own stat gives its stamp).
  const bool known = e.settled;
  std::expected<platform::FileStamp, platform::ReadRefusal> now = std::unexpected(platform::ReadRefusal{});
  if (known || check == Check::Stat) {
    now = dir.StampOf(rel);
    if (now) ++out.present;
  }
  if (check != Check::Read) return;
  // The reader decided on exactly this file before: its verdict holds.
  if (known && now && *now == e.stamp) return;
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

// Brings theIndex up to date with the tree (indexMu held). The root may be
// a link (resolved once at start); every folder below it is opened from its
// parent without following one.
Walk refresh(Check check, int* present = nullptr) {
  Index& ix = theIndex;
  Walk walk;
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
  if (mergeByName(ix.years, listFolders(*rootDir, root, true))) ix.orderValid = false;

  for (size_t y = 0; y < ix.years.size();) {
    Year& year = ix.years[y];
    const std::string yearPath = joinChild(root, year.name);
    auto dir = rootDir->OpenChild(year.name);
    std::optional<platform::FileStamp> stamp;
    if (dir) stamp = dir->Stamp();
    if (!stamp) {
      // Turned into a link (or went) since it was listed.
      if (!dir && dir.error().kind == platform::ReadRefusal::Kind::Link) reportSkipped(yearPath, "link");
      ix.years.erase(ix.years.begin() + static_cast<std::ptrdiff_t>(y));
      ix.orderValid = false;
      continue;
    }
    // An unchanged folder holds the same entries: adding, removing or
    // renaming one (a link put in a post folder's place too) moves its stamp.
    if (!year.settled || *stamp != year.stamp) {
      if (mergeByName(year.posts, listFolders(*dir, yearPath, false))) ix.orderValid = false;
      year.stamp = *stamp;
      year.settled = settledAt(*stamp, cutoff);
    }
    walk.years.push_back(std::move(*dir));
    walk.yearPaths.push_back(yearPath);
    ++y;
  }
  if (check != Check::None) {
    std::vector<Job> jobs;
    for (size_t y = 0; y < ix.years.size(); ++y) {
      for (Entry& e : ix.years[y].posts) jobs.push_back({&walk.years[y], &walk.yearPaths[y], &e});
    }
    const Checked checked = checkAll(check, jobs, cutoff);
    if (present) *present = checked.present;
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
  std::string rel, buf;
  for (const auto& at : rest) {
    const Entry& e = entryAt(at);
    rel.assign(e.name).append(1, platform::kPathSeparator).append("index.md");
    auto raw = walk.years[at.first].ReadFileBelow(rel, buf, kMaxPostFileBytes);
    if (!raw) continue;
    FrontMatter fm;
    const std::string_view body = detail::parseFrontMatterInto(*raw, fm, detail::Fields::Slug);
    if (containsLower(body, needle)) add(e, true);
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

}  // namespace detail

}  // namespace corveldesk::posts

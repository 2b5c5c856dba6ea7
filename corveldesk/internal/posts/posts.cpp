#include "corveldesk/internal/posts/posts.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/recycle/names.hpp"
#include "platform/fspath.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace fs = std::filesystem;

namespace corveldesk::posts {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// yearRE: a name that begins with four ASCII digits.
bool isYearFolder(std::string_view name) {
  return name.size() >= 4 && isAsciiDigit(name[0]) && isAsciiDigit(name[1]) && isAsciiDigit(name[2]) &&
         isAsciiDigit(name[3]);
}

// The first 10 bytes of s as a calendar date YYYY-MM-DD.
std::optional<std::chrono::year_month_day> parseDay(std::string_view s) {
  if (s.size() < 10) return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isAsciiDigit(s[i])) return std::nullopt;
  }
  if (s[4] != '-' || s[7] != '-') return std::nullopt;
  auto num = [&](size_t i, size_t n) {
    int v = 0;
    for (size_t k = i; k < i + n; ++k) v = v * 10 + (s[k] - '0');
    return v;
  };
  std::chrono::year_month_day ymd{std::chrono::year{num(0, 4)}, std::chrono::month{static_cast<unsigned>(num(5, 2))},
                                  std::chrono::day{static_cast<unsigned>(num(8, 2))}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

struct Day {
  int year, month, day;
};

// The post's day from the first 10 bytes of date, else today in local time.
Day dayOrToday(std::string_view date) {
  if (auto ymd = parseDay(date)) {
    return {static_cast<int>(ymd->year()), static_cast<int>(static_cast<unsigned>(ymd->month())),
            static_cast<int>(static_cast<unsigned>(ymd->day()))};
  }
  platform::LocalTime lt = platform::ToLocal(detail::now());
  return {lt.year, lt.month, lt.day};
}

std::string formatYear(const Day& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", d.year);
  return buf;
}

std::string formatDay(const Day& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

bool pathTaken(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(platform::FsPath(path), ec));
}

// A post folder is free for a new post when nothing stands there, or when it
// holds only what a save cut short by a kill leaves (temporary index.md
// files): those are removed, so the retried save lands at the same slug
// instead of moving on to slug-2 beside a husk.
bool folderTaken(const std::string& dir) {
  if (!pathTaken(dir)) return false;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(platform::FsPath(dir), ec))) return true;
  std::vector<fs::path> leftovers;
  for (const auto& entry : fs::directory_iterator(platform::FsPath(dir), ec)) {
    const std::string name = platform::Utf8Path(entry.path().filename());
    if (!name.starts_with(".index.md.tmp-") || !entry.is_regular_file(ec)) return true;
    leftovers.push_back(entry.path());
  }
  // An empty folder stays taken: someone may have made it for a post.
  if (ec || leftovers.empty()) return true;
  for (const fs::path& p : leftovers) fs::remove(p, ec);
  return false;
}

std::vector<std::string> textElements(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const nlohmann::json& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}


}  // namespace

namespace detail {

std::chrono::sys_days parseDate(std::string_view dateStr) {
  if (auto ymd = parseDay(dateStr)) return std::chrono::sys_days{*ymd};
  return std::chrono::sys_days::min();
}

std::string sanitizePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(ch) || c == '-' || c >= 0x80;
    out += keep ? ch : '-';
  }
  const size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return {};
  const size_t e = out.find_last_not_of('-');
  return text::ToLower(std::string_view(out).substr(b, e - b + 1));
}

std::string slugFromDir(std::string_view dirName) {
  // dateRE ^\d{4}-\d{2}-\d{2}-(.+)$ with '.' not matching a line feed.
  const bool dated = dirName.size() > 11 && isYearFolder(dirName) && dirName[4] == '-' && isAsciiDigit(dirName[5]) &&
                     isAsciiDigit(dirName[6]) && dirName[7] == '-' && isAsciiDigit(dirName[8]) &&
                     isAsciiDigit(dirName[9]) && dirName[10] == '-' &&
                     dirName.find('\n', 11) == std::string_view::npos;
  return std::string(dated ? dirName.substr(11) : dirName);
}

}  // namespace detail

namespace {

// A file-system name holds at most 255 bytes; 200 leaves room for a suffix
// and for the temporary names that editors and sync tools add.
constexpr size_t kMaxFolderBytes = 200;

std::expected<void, std::string> savePostFile(const std::string& path, std::string_view data) {
  return detail::writeFile ? detail::writeFile(path, data) : platform::WriteFileAtomic(path, data);
}

// The longest start of s within max bytes that ends at a character boundary.
std::string_view cutAtBoundary(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Where CreatePost puts a post: its day (fm.Date set to today when empty),
// its year folder and its folder name without a suffix, cut so that the
// name with suffixBytes more stays within kMaxFolderBytes.
struct Place {
  Day day;
  std::string yearDir;
  std::string datePart;
  std::string titlePart;

  std::string folder(std::string_view suffix) const {
    const size_t room = kMaxFolderBytes - datePart.size() - 1 - suffix.size();
    return platform::JoinPath({yearDir, datePart + "-" + std::string(cutAtBoundary(titlePart, room)) + std::string(suffix)});
  }
};

Place placeFor(FrontMatter& fm) {
  Place p;
  if (fm.Date.empty()) {
    platform::LocalTime lt = platform::ToLocal(detail::now());
    p.day = {lt.year, lt.month, lt.day};
    fm.Date = formatDay(p.day);
  } else {
    p.day = dayOrToday(fm.Date);
  }
  p.titlePart = detail::sanitizePath(fm.Title.empty() ? std::string_view("untitled") : fm.Title);
  if (p.titlePart.empty()) p.titlePart = "post";
  p.yearDir = platform::JoinPath({config::CONTENT_DIR, formatYear(p.day)});
  p.datePart = formatDay(p.day);
  return p;
}

// Makes dir (which is free) and saves the post file in it. On a failure the
// folders this call made are removed again while they are empty, so the
// next try does not meet "Post already exists".
std::expected<void, std::string> createIn(const std::string& yearDir, const std::string& dir, const FrontMatter& fm,
                                          std::string_view content) {
  const bool yearExisted = pathTaken(yearDir);
  auto undo = [&] {
    std::error_code ec;
    fs::remove(platform::FsPath(dir), ec);  // only an empty folder goes
    if (!yearExisted) fs::remove(platform::FsPath(yearDir), ec);
  };
  // Never through a linked year folder into another tree.
  const std::string rel = platform::JoinPath({platform::BaseName(yearDir), platform::BaseName(dir)});
  if (auto made = platform::MakeDirsBelow(config::CONTENT_DIR, rel); !made) {
    std::error_code ec;
    if (!yearExisted) fs::remove(platform::FsPath(yearDir), ec);  // only an empty folder goes
    return std::unexpected(made.error());
  }
  // Atomic: a crash mid-save must not leave an empty index.md behind.
  if (auto saved = savePostFile(platform::JoinPath({dir, "index.md"}), buildMarkdown(fm, content)); !saved) {
    undo();
    return std::unexpected(saved.error());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> CreatePost(FrontMatter fm, std::string_view content) {
  const Place place = placeFor(fm);
  const std::string dir = place.folder("");
  if (folderTaken(dir)) return std::unexpected("Post already exists at " + dir);
  if (auto made = createIn(place.yearDir, dir, fm, content); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<NewPost, std::string> CreatePostUnique(FrontMatter fm, std::string_view content) {
  const Place place = placeFor(fm);
  const std::string base = fm.Slug;
  // Far more than a day's posts with one title; a bound keeps a broken
  // folder from looping for ever.
  constexpr int kMaxSuffix = 1000;
  for (int n = 1; n <= kMaxSuffix; ++n) {
    const std::string suffix = n == 1 ? std::string() : "-" + std::to_string(n);
    const std::string slug = base.empty() ? base : base + suffix;
    if (!slug.empty() && GetPost(slug)) continue;
    const std::string dir = place.folder(suffix);
    if (folderTaken(dir)) continue;
    fm.Slug = slug;
    if (auto made = createIn(place.yearDir, dir, fm, content); !made) return std::unexpected(made.error());
    return NewPost{dir, slug};
  }
  return std::unexpected("create post " + base + ": no free slug up to -" + std::to_string(kMaxSuffix));
}

std::expected<Post, std::string> UpdatePost(std::string_view slug, const nlohmann::json& fmUpdates,
                                            std::optional<std::string> content) {
  std::optional<Post> found = GetPost(slug);
  if (!found) return std::unexpected(std::string("post not found"));
  Post& post = *found;
  if (!post.Editable) {
    return std::unexpected("edit post " + post.FilePath +
                           ": front matter cannot be rewritten (TOML, or YAML anchors or aliases)");
  }
  const FrontMatter before = post.FrontMatter;
  FrontMatter& fm = post.FrontMatter;

  std::optional<std::string> newSlug;
  if (fmUpdates.is_object()) {
    for (const auto& [key, value] : fmUpdates.items()) {
      if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (key == "title") {
          fm.Title = s;
        } else if (key == "date") {
          fm.Date = s;
        } else if (key == "slug") {
          fm.Slug = s;
          newSlug = s;
        } else if (key == "author") {
          fm.Author = s;
        } else if (key == "ai_comment") {
          fm.AiComment = s;
        }
      } else if (value.is_boolean()) {
        if (key == "draft") fm.Draft = value.get<bool>();
      } else if (value.is_array()) {
        if (key == "categories") fm.Categories = textElements(value);
        else if (key == "tags") fm.Tags = textElements(value);
      }
    }
  }
  const std::optional<std::string> newBody = content;
  if (content) post.Content = std::move(*content);

  if (newSlug && *newSlug != slug) {
    // The slug becomes a folder name under the year folder; a separator in
    // it would move the post elsewhere, even out of the content folder.
    if (newSlug->find_first_of("/\\") != std::string::npos) {
      return std::unexpected("move post " + post.DirPath + ": slug \"" + *newSlug + "\" holds a path separator");
    }
    const Day day = dayOrToday(fm.Date);
    const std::string year = formatYear(day);
    const std::string target = platform::JoinPath({config::CONTENT_DIR, year, formatDay(day) + "-" + *newSlug});
    if (pathTaken(target)) return std::unexpected("Target path already exists: " + target);
    // A linked year folder would take the post out of the tree.
    if (auto made = platform::MakeDirsBelow(config::CONTENT_DIR, year); !made) {
      return std::unexpected("move post " + post.DirPath + " to " + target + ": " + made.error());
    }
    // A failed rename surfaces as the save's error below: the target
    // folder then does not exist.
    std::error_code ec;
    fs::rename(platform::FsPath(post.DirPath), platform::FsPath(target), ec);
    post.DirPath = target;
    post.FilePath = platform::JoinPath({target, "index.md"});
    post.Slug = *newSlug;
  }

  // Rewrite the file as it stands: only the changed fields' lines move.
  std::string raw, file;
  if (auto read = platform::ReadFile(post.FilePath, raw, kMaxPostFileBytes)) {
    if (auto kept = detail::rewriteFrontMatter(*read, before, fm, newBody)) file = std::move(*kept);
    else file = buildMarkdown(fm, post.Content);  // no front matter yet: it gets one
  } else {
    file = buildMarkdown(fm, post.Content);
  }
  if (auto saved = savePostFile(post.FilePath, file); !saved) return std::unexpected(saved.error());
  return std::move(post);
}

std::optional<std::string> SlugLineOf(const std::string& dir) {
  std::string buf;
  auto raw = platform::ReadFile(platform::JoinPath({dir, "index.md"}), buf, kMaxPostFileBytes);
  if (!raw) return std::nullopt;
  FrontMatter fm;
  detail::parseFrontMatterInto(*raw, fm, detail::Fields::Slug);
  return fm.Slug;
}

std::expected<bool, std::string> SetSlugInFolder(const std::string& dir, std::string_view slug) {
  const std::string path = platform::JoinPath({dir, "index.md"});
  std::string buf;
  auto raw = platform::ReadFile(path, buf, kMaxPostFileBytes);
  if (!raw) return std::unexpected("read " + path + ": " + platform::DescribeRefusal(raw.error(), kMaxPostFileBytes));
  FrontMatter before;
  detail::parseFrontMatterInto(*raw, before, detail::Fields::All);
  // A front matter the rewriter cannot keep intact (TOML, anchors) keeps its
  // slug line; the post then comes back under the folder's new name only.
  if (before.Slug.empty() || !detail::rewritable(*raw)) return false;
  FrontMatter after = before;
  after.Slug = std::string(slug);
  auto file = detail::rewriteFrontMatter(*raw, before, after, std::nullopt);
  if (!file) return false;
  if (auto saved = savePostFile(path, *file); !saved) return std::unexpected(saved.error());
  return true;
}

void to_json(nlohmann::json& j, const FrontMatter& fm) {
  j = nlohmann::json::object();
  if (fm.Pid != 0) j["pid"] = fm.Pid;
  j["title"] = fm.Title;
  j["date"] = fm.Date;
  j["slug"] = fm.Slug;
  j["draft"] = fm.Draft;
  if (!fm.Categories.empty()) j["categories"] = fm.Categories;
  if (!fm.Tags.empty()) j["tags"] = fm.Tags;
  if (!fm.Author.empty()) j["author"] = fm.Author;
  if (!fm.Layout.empty()) j["layout"] = fm.Layout;
  if (!fm.AiComment.empty()) j["ai_comment"] = fm.AiComment;
}

void to_json(nlohmann::json& j, const Post& p) {
  j = nlohmann::json{{"slug", p.Slug}, {"frontMatter", p.FrontMatter}, {"content", p.Content}};
}

void to_json(nlohmann::json& j, const PostListItem& item) {
  j = nlohmann::json{{"slug", item.Slug},
                     {"title", item.Title},
                     {"date", item.Date},
                     {"draft", item.Draft},
                     {"categories", item.Categories},
                     {"tags", item.Tags},
                     {"author", item.Author}};
}

}  // namespace corveldesk::posts

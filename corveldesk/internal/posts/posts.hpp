// Posts as folders of Markdown files with YAML front matter:
// CONTENT_DIR/<year folder>/<post folder>/index.md. Every call walks the
// folders as they are; the listing fields of each post are kept in memory
// and read again only when a stat of its index.md shows the file changed
// (nothing is kept on disk, so hand edits show at the next call). The bot's
// chat task and its schedule tick call the store one at a time (under the
// bot's content lock); the index has a lock of its own all the same, so a
// listing or lookup from any other task is safe. Saves must still come one
// at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corveldesk::posts {

// ---- post file format --------------------------------------------------------

// The front matter of one post file.
struct FrontMatter {
  int64_t Pid = 0;                      // "pid"; 0 means none and is not written
  std::string Title, Date, Slug;        // Date as stored; empty Slug: taken from the folder name
  bool Draft = false;
  std::vector<std::string> Categories, Tags;  // in file order
  std::string Author, Layout = "post", AiComment;
  std::map<std::string, std::string> Extra;   // keys the reader does not know; never written
};

// Splits a file's text into front matter and body. Never fails: a text
// without an opening or closing "---" line is all body; unusable lines are
// skipped. The body is returned untrimmed (it normally starts with "\n").
std::pair<FrontMatter, std::string> ParseFrontMatter(std::string_view raw);
// Items of an inline list value ("[a, b]"); a value without brackets is one item.
std::vector<std::string> parseYAMLList(std::string_view firstVal);
// The whole file text for a record and a body. Extra is not written.
std::string buildMarkdown(const FrontMatter& fm, std::string_view content);
// One value as it stands after "key: " or "- ": unchanged when YAML reads it
// back as the same text, else double-quoted with \\ \" \n and controls escaped.
std::string quoteYAML(std::string_view s);

// ---- post store ----------------------------------------------------------------

// A post as the store hands it out; the caller's own copy.
struct Post {
  std::string Slug;                 // front-matter slug, else from the folder name
  posts::FrontMatter FrontMatter;
  std::string Content;              // body without white space at either end
  std::string Body;                 // body as the file holds it (an indented first line intact)
  std::string FilePath, DirPath;    // the post's index.md and its folder
  // False when UpdatePost cannot rewrite the front matter in place (TOML
  // "+++", or YAML anchors or aliases on the fields it rewrites); the post
  // is listed and shown as read, but UpdatePost refuses it.
  bool Editable = true;
};

// One row of a listing.
struct PostListItem {
  std::string Slug, Title, Date;    // Title is "Untitled" when the post has none
  bool Draft = false;
  std::vector<std::string> Categories, Tags;
  std::string Author;
};

// One page of a listing: the items on it, the number of matching posts and
// the number of pages (at least 1).
struct PostPage {
  std::vector<PostListItem> Items;
  int Total = 0;
  int TotalPages = 1;
};

// Posts whose title, slug, a category or a tag contains search (Unicode
// case-insensitive; empty matches all), newest first, undated last; drafts
// only when includeDrafts. page >= 1 and perPage >= 1. Never fails.
PostPage ListPosts(std::string_view search, int page, int perPage, bool includeDrafts);
// One post found by SearchPosts; InBody when only its body holds the words.
struct SearchHit {
  PostListItem Item;
  bool InBody = false;
};
struct SearchResult {
  std::vector<SearchHit> Hits;  // the first `limit` matches
  int Total = 0;                // every match
};
// Posts whose title, slug, a category or a tag contains words, in
// ListPosts' order, then the posts whose body alone contains them, newest
// first too (Unicode case-insensitive; drafts only when includeDrafts).
// Empty words match nothing. Reads the body of every post whose fields
// miss (bodies are not kept in memory). Never fails.
SearchResult SearchPosts(std::string_view words, int limit, bool includeDrafts);
// The first post in walk order whose slug equals slug byte for byte.
std::optional<Post> GetPost(std::string_view slug);
// Saves a new post in CONTENT_DIR/<year>/<date>-<title part>; returns the
// folder path. The title part is cut at a character boundary so that the
// folder name stays within 200 bytes. Fails when that path is taken ("Post
// already exists at ...") or the folder or file cannot be written; a folder
// made for a save that failed is removed again, so a retry can work. Sets an
// empty fm.Date to today.
std::expected<std::string, std::string> CreatePost(FrontMatter fm, std::string_view content);
// Applies fmUpdates (a JSON object: "title", "date", "slug", "author",
// "ai_comment" texts, "draft" flag, "categories"/"tags" lists; anything else is
// ignored), replaces the body when content is given and saves the post. A new
// slug moves the folder to <year>/<date>-<slug>. Fails with "post not found",
// "Target path already exists: ...", "... front matter cannot be rewritten
// ..." (Post::Editable false; nothing is written), or the file system's error.
// Only the changed fields' lines are rewritten: every other line of the
// front matter (keys the store does not know, block scalars, nested values,
// comments, their order) stays byte for byte; without content the body does too.
std::expected<Post, std::string> UpdatePost(std::string_view slug, const nlohmann::json& fmUpdates,
                                            std::optional<std::string> content);

// Where CreatePostUnique put a post.
struct NewPost {
  std::string DirPath;
  std::string Slug;  // fm.Slug, or fm.Slug + "-N" when that was taken
};
// CreatePost that never meets an existing post: takes the first N (from 1,
// then 2, 3, ...) for which neither a post with the slug fm.Slug + "-N" (no
// suffix for 1) exists nor the folder <date>-<title part>-N is taken, and
// saves the post with that slug in that folder. Fails as CreatePost does.
std::expected<NewPost, std::string> CreatePostUnique(FrontMatter fm, std::string_view content);
// The front-matter slug of dir/index.md ("" when it has none, so the slug
// is the folder name's); nullopt when the file cannot be read.
std::optional<std::string> SlugLineOf(const std::string& dir);
// Rewrites the front-matter slug line of dir/index.md to slug, every other
// byte kept. A file whose front matter has no slug key is left alone (its
// slug follows the folder name) and gives false. Error text: the read's or
// the write's.
std::expected<bool, std::string> SetSlugInFolder(const std::string& dir, std::string_view slug);
// Post folders that hold an entry named index.md; nothing is read.
int GetPostCount();

// A post file is read only when it is a regular file (not a link) of at most
// this size; any other is skipped by listings and not found by GetPost.
inline constexpr size_t kMaxPostFileBytes = 16u << 20;
// Receives each skipped post file's path and the reason, once per path for
// the life of the process (the store logs nothing itself). A missing index.md
// is no fault and is not reported.
void SetSkipReport(std::function<void(const std::string& path, const std::string& reason)> report);

// Serialised forms under the records' JSON keys (pid, categories, tags,
// author, layout, ai_comment left out when empty).
void to_json(nlohmann::json& j, const FrontMatter& fm);
void to_json(nlohmann::json& j, const Post& p);
void to_json(nlohmann::json& j, const PostListItem& item);

namespace detail {

// Which fields parseFrontMatterInto stores: a lookup needs only the slug, a
// listing only what a PostListItem shows; the rest is skipped unstored.
enum class Fields { Slug, Listing, All };
// ParseFrontMatter into fm (which the caller has defaulted), without copying
// the body: the result views raw. *closed, when given, tells whether a
// closing "---" line was met: only then do the fields not depend on the
// bytes after it, so the start of a file is enough.
std::string_view parseFrontMatterInto(std::string_view raw, FrontMatter& fm, Fields want, bool* closed = nullptr);

// Paths of all post folders in walk order: year folders (names starting with
// four ASCII digits) by name, then their sub-folders by name.
std::vector<std::string> findPostDirs();
// Midnight UTC of the day that the first 10 bytes give as YYYY-MM-DD, or
// sys_days::min() (earlier than every real date) when they do not.
std::chrono::sys_days parseDate(std::string_view dateStr);
// Folder-name part for a title: [A-Za-z0-9-] and non-ASCII bytes kept, other
// bytes '-', dashes trimmed from both ends, lower-cased.
std::string sanitizePath(std::string_view s);
// "YYYY-MM-DD-rest" gives rest; any other name is its own slug.
std::string slugFromDir(std::string_view dirName);

// raw (a whole post file) with the entries of the fields that differ
// between before and after rewritten in place, keys after lacks removed and
// new keys added at the end of the front matter; the body becomes content
// when given. nullopt when raw has no front-matter block.
std::optional<std::string> rewriteFrontMatter(std::string_view raw, const FrontMatter& before, const FrontMatter& after,
                                              const std::optional<std::string>& content);

// False for a post file whose front matter rewriteFrontMatter must not
// touch: a TOML block, or YAML anchors, aliases or merge keys on the fields
// it rewrites. A leading byte-order mark is skipped.
bool rewritable(std::string_view raw);

// Saves a whole post file (empty: the platform's atomic write); tests make
// it fail like a full disk.
inline std::function<std::expected<void, std::string>(const std::string& path, std::string_view data)> writeFile;

// A post file whose modification or status change time is younger than
// this when it is read is read again at the next call, until it is older:
// a change within the file system's clock step (2 s on FAT, a few ms on
// ext4) after the read would leave its stamp as it was. Tests shorten it.
inline std::chrono::nanoseconds settleTime = std::chrono::seconds(2);
// How many tasks share the stats and reads of a call over many posts (the
// benchmark sets 1 to show what one task costs).
inline unsigned listThreads = 4;
// Drops the in-memory listing index, so the next call reads every post
// file again (the benchmark's first listing).
void forgetIndex();
// Waits (at most limit) until the task that adds change-notification
// watches after a listing is done; false when it is still at work.
bool waitForWatches(std::chrono::milliseconds limit);
// Posts trusted through their folder's watch, without a stat (0 where the
// system offers no change notification).
int watchedPosts();
// At most this many watches are added; tests set a few to stand in for the
// system's limit.
inline size_t maxWatches = SIZE_MAX;

// The clock the store takes "today" from; tests pin it.
inline std::function<std::chrono::system_clock::time_point()> now = [] {
  return std::chrono::system_clock::now();
};

}  // namespace detail

}  // namespace corveldesk::posts

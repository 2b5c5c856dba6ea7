#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <sys/stat.h>  // mkfifo, for a FIFO in the content tree

#include "platform/fspath.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/posts/posts.hpp"
#include "platform/platform.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
namespace posts = corveldesk::posts;
namespace config = corveldesk::config;

namespace {

// Every path under root, relative and sorted, to show that nothing changed.
std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.push_back(fs::relative(e.path(), root).generic_string() + (e.is_directory() ? "/" : "=" + ReadAll(e.path())));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the page's order, so comparing the result with a vector checks the sorting too.
std::vector<std::string> Slugs(const posts::PostPage& page) {
  std::vector<std::string> out;
  for (const auto& item : page.Items) out.push_back(item.Slug);
  return out;
}

// A temp content root, a pinned zone and a pinned "now": 2025-03-15 10:00
// in Shanghai.
class Store : public testing::Test {
 protected:
  void SetUp() override {
    platform::SetTimeZone("Asia/Shanghai");
    tmp_ = fs::temp_directory_path() / ("posts-" + std::to_string(std::random_device{}()));
    root_ = tmp_ / platform::FsPath("content");
    fs::create_directories(root_);
    config::CONTENT_DIR = root_.string();
    platform::LocalTime lt;
    lt.year = 2025, lt.month = 3, lt.day = 15, lt.hour = 10;
    const auto pinned = platform::FromLocal(lt);
    posts::detail::now = [pinned] { return pinned; };
  }
  void TearDown() override {
    // The watches a listing left being added belong to this tree.
    posts::detail::waitForWatches(std::chrono::seconds(10));
    posts::detail::forgetIndex();
    posts::detail::maxWatches = SIZE_MAX;
    posts::detail::now = [] { return std::chrono::system_clock::now(); };
    config::CONTENT_DIR.clear();
    fs::remove_all(tmp_);
  }
  // A post file with the given front-matter lines.
  void Post(const std::string& rel, const std::string& frontMatter, const std::string& body = "body\n") {
    WriteAll(root_ / rel / platform::FsPath("index.md"), "---\n" + frontMatter + "---\n" + body);
  }

  // After the files are older than the settle time: one listing to settle
  // the stamps and start the watches, then until every post with an
  // index.md is watched, so that the next change can only be learnt from
  // an event. Skips where the system offers no change notification.
  void ListAndWatch(int count) {
    (void)posts::ListPosts("", 1, 100, true);
    ASSERT_TRUE(posts::detail::waitForWatches(std::chrono::seconds(10)));
    if (posts::detail::watchedPosts() == 0) GTEST_SKIP() << "this system offers no change notification";
    ASSERT_EQ(posts::detail::watchedPosts(), count);
  }

  fs::path tmp_, root_;
};

}  // namespace

TEST_F(Store, EmptyOrMissingRootIsAnEmptyStore) {
  for (std::string dir : {std::string(), (tmp_ / platform::FsPath("missing")).string(), (root_ / platform::FsPath("file")).string()}) {
    SCOPED_TRACE(dir);
    WriteAll(root_ / platform::FsPath("file"), "x");
    config::CONTENT_DIR = dir;
    auto page = posts::ListPosts("", 1, 10, true);
    EXPECT_TRUE(page.Items.empty());
    EXPECT_EQ(page.Total, 0);
    EXPECT_EQ(page.TotalPages, 1);
    EXPECT_FALSE(posts::GetPost("x"));
    EXPECT_EQ(posts::GetPostCount(), 0);
  }
}

TEST_F(Store, CreateWithEmptyRootWorksInTheWorkingFolder) {
  config::CONTENT_DIR.clear();
  const fs::path old = fs::current_path();
  fs::current_path(tmp_);
  posts::FrontMatter fm;
  fm.Title = "Hi";
  auto dir = posts::CreatePost(fm, "x");
  fs::current_path(old);
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, platform::CleanPath("2025/2025-03-15-hi"));
  EXPECT_TRUE(fs::exists(tmp_ / platform::FsPath("2025/2025-03-15-hi/index.md")));
}

TEST_F(Store, WalksYearFoldersAndTakesSlugs) {
  Post("2024/2024-05-01-hello-world", "title: a\n");
  Post("2024/notes", "title: b\n");
  Post("2024/2024-05-02-x", "title: c\nslug: custom\n");
  Post("2024-old/a", "title: d\n");
  Post("2024/2024-5-3-short", "title: e\n");
  Post("202/not-year", "title: no\n");
  Post("posts/not-year", "title: no\n");
  WriteAll(root_ / platform::FsPath("stray.md"), "---\ntitle: no\n---\n");
  WriteAll(root_ / platform::FsPath("2024/stray.md"), "---\ntitle: no\n---\n");
  fs::create_directories(root_ / platform::FsPath("2023/empty"));                // no index.md: not listed, not counted
  fs::create_directories(root_ / platform::FsPath("2023/odd/index.md"));         // unreadable: counted, not listed
  WriteAll(root_ / platform::FsPath("2023/odd/index.md/x"), "");

  const std::string r = root_.string();
  EXPECT_EQ(posts::detail::findPostDirs(),
            (std::vector<std::string>{platform::CleanPath(r + "/2023/empty"), platform::CleanPath(r + "/2023/odd"), platform::CleanPath(r + "/2024/2024-05-01-hello-world"),
                                      platform::CleanPath(r + "/2024/2024-05-02-x"), platform::CleanPath(r + "/2024/2024-5-3-short"), platform::CleanPath(r + "/2024/notes"),
                                      platform::CleanPath(r + "/2024-old/a")}));
  // All undated: the listing keeps walk order.
  EXPECT_EQ(Slugs(posts::ListPosts("", 1, 50, true)),
            (std::vector<std::string>{"hello-world", "custom", "2024-5-3-short", "notes", "a"}));
  EXPECT_EQ(posts::GetPostCount(), 6);

  auto post = posts::GetPost("hello-world");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->DirPath, platform::CleanPath(r + "/2024/2024-05-01-hello-world"));
  EXPECT_EQ(post->FilePath, platform::CleanPath(r + "/2024/2024-05-01-hello-world/index.md"));
  EXPECT_EQ(post->Content, "body");
  EXPECT_FALSE(posts::GetPost("x"));  // the folder's slug loses to the front matter's
  EXPECT_TRUE(posts::GetPost("custom"));
}

TEST_F(Store, RootIsCleanedLexically) {
  Post("2024/p", "title: a\n");
  config::CONTENT_DIR = root_.string() + "//./";
  auto post = posts::GetPost("p");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->DirPath, platform::CleanPath(root_.string() + "/2024/p"));
}

TEST_F(Store, SameSlugFirstInWalkOrderWins) {
  Post("2024/a", "title: later year\nslug: dup\n");
  Post("2023/z", "title: earlier year\nslug: dup\n");
  Post("2023/b", "title: earlier folder\nslug: dup\ndraft: true\n");
  // Year folders are walked first by name, then their sub-folders: 2023/b, 2023/z, 2024/a. The
  // winner is 2023/b, although it was written last and is a draft.
  auto post = posts::GetPost("dup");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->FrontMatter.Title, "earlier folder");  // drafts are found too
}

TEST_F(Store, SearchesTitleSlugCategoriesAndTags) {
  Post("2024/2024-01-01-p1", "title: hello\n");
  Post("2024/2024-01-01-p2", "title: x\ntags: [Hello]\n");
  Post("2024/2024-01-01-say-hello-there", "title: y\n");
  // Has no title, so it is listed as "Untitled", and the search for "untitled" below must match
  // that shown text.
  Post("2024/2024-01-01-p4", "date: 2024-01-01\n");
  // The author is not searched, so this post is in no "HELLO" result; the body text of p9 is not
  // searched either.
  Post("2024/2024-01-01-p5", "title: z\nauthor: hello\n");
  Post("2024/2024-01-01-p6", "title: w\ncategories:\n  - HeLLo world\n");
  Post("2024/2024-01-01-p7", "title: ÉCOLE Ünïcode\n");
  Post("2024/2024-01-01-p8", "title: hello draft\ndraft: true\n");
  Post("2024/2024-01-01-p9", "title: plain\n", "hello in the body\n");
  struct Case {
    std::string search;
    bool drafts;
    std::vector<std::string> want;
  } cases[] = {
      {"HELLO", true, {"p1", "p2", "say-hello-there", "p6", "p8"}},
      {"HELLO", false, {"p1", "p2", "say-hello-there", "p6"}},
      {"untitled", true, {"p4"}},
      {"école ü", true, {"p7"}},
      {"nothing", true, {}},
      {"", false, {"p1", "p2", "say-hello-there", "p4", "p5", "p6", "p7", "p9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search + (c.drafts ? " +drafts" : ""));
    auto page = posts::ListPosts(c.search, 1, 100, c.drafts);
    std::vector<std::string> got = Slugs(page);
    // Order does not matter here, so both sides are sorted. p4, the one post with a date in its
    // front matter, would otherwise lead the listing.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(page.Total, static_cast<int>(want.size()));
  }
  auto page = posts::ListPosts("untitled", 1, 10, true);
  ASSERT_EQ(page.Items.size(), 1u);
  EXPECT_EQ(page.Items[0].Title, "Untitled");
}

TEST_F(Store, SearchRanksBodyHitsAfterFieldHits) {
  Post("2024/2024-01-01-old-title", "title: Tea notes\ndate: 2024-01-01\n", "tea in the body too\n");
  Post("2024/2024-03-01-new-tag", "title: x\ndate: 2024-03-01\ntags: [tea]\n");
  Post("2024/2024-02-01-old-body", "title: y\ndate: 2024-02-01\n", "我喝了一杯 Green TEA。\n");
  Post("2024/2024-04-01-new-body", "title: z\ndate: 2024-04-01\n", "First line\n\nthen TeA\n");
  Post("2024/2024-05-01-front-only", "title: w\ndate: 2024-05-01\nauthor: tea lover\n", "nothing here\n");
  Post("2024/2024-06-01-draft-body", "title: d\ndate: 2024-06-01\ndraft: true\n", "tea\n");

  auto found = posts::SearchPosts("TEA", 10, false);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& h : found.Hits) got.emplace_back(h.Item.Slug, h.InBody);
  // Field hits newest first, then body-only hits newest first; a post whose
  // title matches is a field hit even when its body matches too; front
  // matter (the author) is not body.
  std::vector<std::pair<std::string, bool>> want = {
      {"new-tag", false}, {"old-title", false}, {"new-body", true}, {"old-body", true}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(found.Total, 4);

  auto withDrafts = posts::SearchPosts("tea", 2, true);
  EXPECT_EQ(withDrafts.Total, 5);
  ASSERT_EQ(withDrafts.Hits.size(), 2u);
  EXPECT_EQ(withDrafts.Hits[1].Item.Slug, "old-title");
  EXPECT_EQ(posts::SearchPosts("", 10, true).Total, 0);
  EXPECT_EQ(posts::SearchPosts("tea", 10, true).Hits.back().Item.Slug, "old-body");
}

// A body matches when its lower-cased text holds the lower-cased words,
// whatever the script, including the letters outside ASCII that lower-case
// into it.
TEST_F(Store, BodySearchLowerCasesEveryScript) {
  struct Case {
    const char* body;
    const char* words;
    bool found;
  } cases[] = {
      {"Written with HUGO.", "hugo", true},
      {"Written with HUGO.", "HuGo", true},
      {"Written with Hugo.", "hugo!", false},
      {"Temperature 300 \u212A", "300 k", true},            // KELVIN SIGN lower-cases to k
      {"\u0130stanbul", "i", true},                         // İ lower-cases to i and a dot
      {"\u0130stanbul", "istanbul", false},                 // ... so the dot stands between
      {"\u0130stanbul", "\u0130STANBUL", true},
      {"ΣΟΦΙΑ и МОСКВА", "σοφια", true},
      {"ΣΟΦΙΑ и МОСКВА", "москва", true},
      {"我喝了一杯 Green TEA。", "green tea", true},
      {"我喝了一杯 Green TEA。", "一杯 green", true},
      {"\xff\xfe broken bytes, then ABC", "abc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " / " + c.words);
    fs::remove_all(root_);
    Post("2024/2024-01-01-p", "title: x\ndate: 2024-01-01\n", std::string(c.body) + "\n");
    EXPECT_EQ(posts::SearchPosts(c.words, 10, true).Total, c.found ? 1 : 0);
  }
}

TEST_F(Store, SortsNewestFirstWithUndatedLast) {
  // February 30 does not exist, so this post ranks as undated and is not moved to March 1.
  Post("2024/a-bad-day", "date: 2024-02-30\n");
  Post("2024/b-with-time", "date: 2024-05-01T10:00:00+08:00\n");
  Post("2024/c-slashes", "date: 2024/02/01\n");
  Post("2024/d-newest", "date: 2024-05-02\n");
  Post("2024/e-none", "title: t\n");
  Post("2024/f-old", "date: 2023-12-31\n");
  Post("2024/g-same-day", "date: 2024-05-01\n");
  // The leading letters make the walk order a to g, which differs from the expected date order, so
  // a listing that was not sorted would fail.
  auto items = Slugs(posts::ListPosts("", 1, 50, true));
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0], "d-newest");
  // b and g share a day: either order.
  EXPECT_EQ((std::set<std::string>{items[1], items[2]}), (std::set<std::string>{"b-with-time", "g-same-day"}));
  // The oldest real date still comes before the undated posts. The unusable dates of a and c share
  // the last places with e, which has none.
  EXPECT_EQ(items[3], "f-old");
  EXPECT_EQ((std::set<std::string>(items.begin() + 4, items.end())),
            (std::set<std::string>{"a-bad-day", "c-slashes", "e-none"}));
}

TEST_F(Store, PagesThroughTheListing) {
  for (int i = 0; i < 10; ++i) {
    char date[16];
    // The two-digit day matters: "2024-01-1" would not parse as a date and the post would sort as
    // undated. The text takes 10 characters and a terminator of the 16 bytes.
    std::snprintf(date, sizeof date, "2024-01-%02d", i + 1);
    Post("2024/p" + std::to_string(i), std::string("date: ") + date + "\n");
  }
  const std::vector<std::string> all = {"p9", "p8", "p7", "p6", "p5", "p4", "p3", "p2", "p1", "p0"};
  struct Case {
    int page, perPage;
    std::vector<std::string> want;
    int totalPages;
  } cases[] = {
      {1, 3, {"p9", "p8", "p7"}, 4}, {4, 3, {"p0"}, 4}, {5, 3, {}, 4},
      {1, 10, all, 1},               {2, 10, {}, 1},    {1, 100, all, 1},
  };
  // Ten posts at three a page need four pages, the last holding only p0. A page past the end is
  // empty but still reports the full Total and TotalPages.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.perPage));
    auto page = posts::ListPosts("", c.page, c.perPage, true);
    EXPECT_EQ(page.Total, 10);
    EXPECT_EQ(page.TotalPages, c.totalPages);
    EXPECT_EQ(Slugs(page), c.want);
  }
}

TEST(StoreHelpers, ParseDate) {
  using namespace std::chrono;
  struct Case {
    std::string in;
    sys_days want;
  } cases[] = {
      {"2024-05-01", sys_days{2024y / 5 / 1}},
      {"2024-05-01T23:59:59-10:00", sys_days{2024y / 5 / 1}},
      {"2024-02-29", sys_days{2024y / 2 / 29}},
      {"2023-02-29", sys_days::min()},
      {"2024-02-30", sys_days::min()},
      {"2024-13-01", sys_days::min()},
      {"2024-00-10", sys_days::min()},
      {"2024/02/01", sys_days::min()},
      {"2024-1-5", sys_days::min()},
      {"2024-01-0", sys_days::min()},
      {"", sys_days::min()},
      {"２０２４-01-01", sys_days::min()},  // full-width digits are not ASCII
  };
  // The day is taken as written, with no zone conversion: "2024-05-01T23:59:59-10:00" stays May 1,
  // although it is already May 2 in UTC. Days are checked against the calendar, so February 29
  // passes in 2024 and fails in 2023.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(posts::detail::parseDate(c.in), c.want);
  }
  // Year 0 parses as a real date, so it must still be later than the value that stands for no
  // date. The listing relies on this to put undated posts last.
  EXPECT_LT(posts::detail::parseDate("bad"), posts::detail::parseDate("0000-01-01"));
}

TEST(StoreHelpers, FolderNamesAndSlugs) {
  struct Case {
    std::string in, want;
  } sanitize[] = {
      {"Hello, World!", "hello--world"}, {"你好 世界", "你好-世界"}, {"Tom & Jerry_2", "tom---jerry-2"},
      {"!!!", ""},                        {"ÉCOLE Été", "école-été"}, {"--a.b--", "a-b"},
      {"emoji 🎉!", "emoji-🎉"},
  };
  // Each replaced byte gives its own dash and runs are not merged: in "Hello, World!" the comma
  // and the space give "--", while the dash from "!" is trimmed off the end. Lower-casing covers
  // non-ASCII letters too, as "école-été" shows.
  for (const auto& c : sanitize) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(posts::detail::sanitizePath(c.in), c.want);
  }
  Case slugs[] = {
      {"2024-05-01-hello-world", "hello-world"}, {"notes", "notes"},       {"2024-05-01-", "2024-05-01-"},
      {"2024-5-01-x", "2024-5-01-x"},            {"2024-05-01x", "2024-05-01x"}, {"2024-05-01-你好", "你好"},
      {"2024-05-01-a\nb", "2024-05-01-a\nb"},
  };
  // When the part after the date is empty or holds a line break, the whole folder name is the
  // slug, so a slug is not empty even for "2024-05-01-".
  for (const auto& c : slugs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(posts::detail::slugFromDir(c.in), c.want);
  }
}

TEST_F(Store, CreatePlacesPostsByDateAndTitle) {
  struct Case {
    std::string title, date, wantDir, wantDate;
  } cases[] = {
      {"Hello, World!", "2024-05-01", "2024/2024-05-01-hello--world", "2024-05-01"},
      {"", "2024-05-01", "2024/2024-05-01-untitled", "2024-05-01"},
      {"!!!", "2024-05-01", "2024/2024-05-01-post", "2024-05-01"},
      {"你好 世界", "2024-05-01T10:00:00+08:00", "2024/2024-05-01-你好-世界", "2024-05-01T10:00:00+08:00"},
      {"short date", "2024-1-5", "2025/2025-03-15-short-date", "2024-1-5"},
      {"no date", "", "2025/2025-03-15-no-date", "2025-03-15"},
      {"old", "0042-07-04", "0042/0042-07-04-old", "0042-07-04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title + " " + c.date);
    posts::FrontMatter fm;
    fm.Title = c.title, fm.Date = c.date, fm.Slug = "ignored-for-the-folder", fm.Tags = {"t"};
    auto dir = posts::CreatePost(fm, "body");
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, platform::CleanPath((root_ / platform::FsPath(c.wantDir)).string()));
    fm.Date = c.wantDate;
    EXPECT_EQ(ReadAll(root_ / platform::FsPath(c.wantDir) / platform::FsPath("index.md")), posts::buildMarkdown(fm, "body"));
    // The atomic save leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(platform::FsPath(*dir)), fs::directory_iterator()), 1);
  }
  posts::FrontMatter again;
  again.Title = "Hello, World!", again.Date = "2024-05-01";
  auto dup = posts::CreatePost(again, "other");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "Post already exists at " + platform::CleanPath((root_ / platform::FsPath("2024/2024-05-01-hello--world")).string()));
  EXPECT_TRUE(ReadAll(root_ / platform::FsPath("2024/2024-05-01-hello--world/index.md")).ends_with("---\nbody\n"));
}

TEST_F(Store, CreateReportsFileSystemErrors) {
  WriteAll(root_ / platform::FsPath("2024"), "a file where the year folder goes");
  posts::FrontMatter fm;
  fm.Title = "x", fm.Date = "2024-05-01";
  auto dir = posts::CreatePost(fm, "");
  ASSERT_FALSE(dir);
  EXPECT_NE(dir.error().find("2024"), std::string::npos) << dir.error();
}

TEST_F(Store, UpdateKeepsOrReplacesTheBody) {
  Post("2024/2024-05-01-p", "title: t\ndate: 2024-05-01\nlayout: page\npid: 7\nweight: 3\n", "\n\n  old body  \n\n");
  auto kept = posts::UpdatePost("p", {{"title", "new"}}, std::nullopt);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->Content, "old body");
  const fs::path file = root_ / platform::FsPath("2024/2024-05-01-p/index.md");
  // Only the title line changes; the unknown key and the body's bytes stay.
  EXPECT_EQ(ReadAll(file),
            "---\ntitle: new\ndate: 2024-05-01\nlayout: page\npid: 7\nweight: 3\n---\n\n\n  old body  \n\n");
  auto emptied = posts::UpdatePost("p", nlohmann::json::object(), std::string());
  ASSERT_TRUE(emptied);
  EXPECT_EQ(emptied->Content, "");
  EXPECT_EQ(ReadAll(file), "---\ntitle: new\ndate: 2024-05-01\nlayout: page\npid: 7\nweight: 3\n---\n\n");
  EXPECT_EQ(posts::GetPostCount(), 1);

  auto missing = posts::UpdatePost("nope", {{"title", "x"}}, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "post not found");
}

TEST_F(Store, UpdateAppliesOnlyKnownKeysOfTheRightKind) {
  Post("2024/2024-05-01-p", "title: t\ndate: 2024-05-01\ncategories: [old]\ntags: [x, y]\n");
  nlohmann::json updates = {
      {"categories", {"a", 1, true, nullptr, {"nested"}, "b"}},
      {"tags", nlohmann::json::array()},
      {"draft", true},
      {"author", "作者"},
      {"ai_comment", "fine: really"},
      {"title", 5},            // wrong kind: ignored
      {"date", false},         // wrong kind: ignored
      {"layout", "page"},      // not changeable
      {"pid", 3},              // not changeable
      {"unknown", "x"},
  };
  auto post = posts::UpdatePost("p", updates, std::nullopt);
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(post->FrontMatter.Categories, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(post->FrontMatter.Tags.empty());
  EXPECT_EQ(ReadAll(root_ / platform::FsPath("2024/2024-05-01-p/index.md")),
            "---\ntitle: t\ndate: 2024-05-01\ndraft: true\ncategories:\n  - a\n  - b\n"
            "author: 作者\nai_comment: \"fine: really\"\n---\nbody\n");
}

TEST_F(Store, SlugChangeMovesTheFolder) {
  Post("2023/2023-01-01-old-name", "title: t\ndate: 2024-05-01T08:00:00Z\n");
  auto moved = posts::UpdatePost("old-name", {{"slug", "新-slug"}, {"title", "T2"}}, std::nullopt);
  ASSERT_TRUE(moved) << moved.error();
  const fs::path target = root_ / platform::FsPath("2024/2024-05-01-新-slug");
  EXPECT_EQ(moved->DirPath, platform::CleanPath(target.string()));
  EXPECT_EQ(moved->FilePath, platform::CleanPath((target / platform::FsPath("index.md")).string()));
  EXPECT_EQ(moved->Slug, "新-slug");
  EXPECT_FALSE(fs::exists(root_ / platform::FsPath("2023/2023-01-01-old-name")));
  EXPECT_EQ(posts::GetPost("新-slug")->FrontMatter.Title, "T2");

  // The same slug again moves nothing but is stored.
  auto same = posts::UpdatePost("新-slug", {{"slug", "新-slug"}}, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->DirPath, platform::CleanPath(target.string()));

  // A date too short to read puts the folder under today.
  Post("2024/notes", "title: n\ndate: 2024-5\n");
  auto today = posts::UpdatePost("notes", {{"slug", "n2"}}, std::nullopt);
  ASSERT_TRUE(today);
  EXPECT_TRUE(fs::exists(root_ / platform::FsPath("2025/2025-03-15-n2/index.md")));
}

TEST_F(Store, SlugChangeThatCannotLandChangesNothing) {
  Post("2024/2024-05-01-a", "title: a\ndate: 2024-05-01\n");
  Post("2024/2024-05-01-b", "title: b\ndate: 2024-05-01\n");
  Post("2023/2023-01-01-c", "title: c\ndate: 2031-01-01\n");
  WriteAll(root_ / platform::FsPath("2031"), "a file where the year folder goes");
  const auto before = Snapshot(root_);

  auto taken = posts::UpdatePost("a", {{"slug", "b"}}, std::string("new body"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "Target path already exists: " + platform::CleanPath((root_ / platform::FsPath("2024/2024-05-01-b")).string()));

  for (const char* bad : {"../../escape", "x/y", "x\\y"}) {
    SCOPED_TRACE(bad);
    auto sep = posts::UpdatePost("a", {{"slug", bad}}, std::nullopt);
    EXPECT_FALSE(sep);
  }

  // The year folder cannot be made, so the rename fails and the save reports it.
  auto blocked = posts::UpdatePost("c", {{"slug", "c2"}}, std::string("new body"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("2031-01-01-c2"), std::string::npos) << blocked.error();

  EXPECT_EQ(Snapshot(root_), before);
}

// A damaged folder must not block, exhaust or leak: only regular files of at
// most 16 MiB are read; the rest are skipped, not found, and reported once.
TEST_F(Store, PostFilesThatAreNoRegularFilesAreSkipped) {
#ifdef _WIN32
  // Checked: mkfifo does not exist there, and std::filesystem's symlinks
  // fail with "Function not implemented" under Wine; the reader's refusals
  // of reparse points are covered by the platform tests.
  GTEST_SKIP() << "Windows has no FIFOs, and Wine makes no symbolic links";
#else
  std::vector<std::pair<std::string, std::string>> reported;
  posts::SetSkipReport([&](const std::string& path, const std::string& reason) { reported.emplace_back(path, reason); });
  Post("2024/2024-01-01-good", "title: good\ndate: 2024-01-01\n");
  WriteAll(tmp_ / platform::FsPath("outside.md"), "---\ntitle: secret\nslug: leak\n---\nroot:x:0:0\n");
  const std::string head = "---\ntitle: big\nslug: big\ndate: 2024-01-02\n---\n";
  struct Case {
    const char* folder;  // under 2024/
    std::function<void(const fs::path& index)> make;
    const char* slug;    // what the folder would give
    const char* reason;  // empty: read as usual
  } cases[] = {
      {"2024-02-01-fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, "fifo",
       "not a regular file (fifo)"},
      {"2024-02-02-zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "zero", "link"},
      {"2024-02-03-out", [&](const fs::path& p) { fs::create_symlink(tmp_ / platform::FsPath("outside.md"), p); }, "leak", "link"},
      {"2024-02-04-huge", [&](const fs::path& p) { WriteAll(p, head + std::string(17u << 20, 'x')); }, "big",
       "larger than 16 MiB"},
      {"2024-02-05-limit",
       [&](const fs::path& p) { WriteAll(p, head + std::string(posts::kMaxPostFileBytes - head.size(), 'x')); },
       "big", ""},
  };
  for (const auto& c : cases) {
    fs::create_directories(root_ / platform::FsPath("2024") / platform::FsPath(c.folder));
    c.make(root_ / platform::FsPath("2024") / platform::FsPath(c.folder) / platform::FsPath("index.md"));
  }
  for (int round = 0; round < 2; ++round) {  // reported on the first round only
    auto page = posts::ListPosts("", 1, 100, true);
    EXPECT_EQ(Slugs(page), (std::vector<std::string>{"big", "good"}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string path = (root_ / platform::FsPath("2024") / platform::FsPath(c.folder) / platform::FsPath("index.md")).string();
    auto found = posts::GetPost(c.slug);
    if (*c.reason) {
      EXPECT_TRUE(!found || found->FilePath != path);
      std::vector<std::pair<std::string, std::string>> want{{path, c.reason}};
      std::vector<std::pair<std::string, std::string>> got;
      for (const auto& r : reported) {
        if (r.first == path) got.push_back(r);
      }
      EXPECT_EQ(got, want);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->FilePath, path);
    }
  }
  EXPECT_FALSE(posts::GetPost("leak"));
  EXPECT_EQ(reported.size(), 4u);
  posts::SetSkipReport(nullptr);
#endif
}

TEST_F(Store, LongTitlesAreCutToAFolderNameOf200Bytes) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::string title;
    bool takeFirst;       // the unsuffixed folder is taken, so "-2" must fit too
    std::string wantPart;  // the title part of the folder name
  } cases[] = {
      {"82 CJK characters", repeat("汉", 82), false, repeat("汉", 63)},  // 11 + 189 bytes
      {"63 CJK characters fit whole", repeat("字", 63), false, repeat("字", 63)},
      {"ASCII", repeat("a", 300), false, repeat("a", 189)},
      {"cut inside a 3-byte character", "a" + repeat("文", 80), false, "a" + repeat("文", 62)},
      {"4-byte emoji", repeat("😀", 60), false, repeat("😀", 47)},
      {"room for the suffix", repeat("长", 82), true, repeat("长", 62)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    posts::FrontMatter fm;
    fm.Title = c.title, fm.Date = "2024-05-01", fm.Slug = "2024-05-01-" + c.title;
    if (c.takeFirst) {
      ASSERT_TRUE(posts::CreatePostUnique(fm, "first"));
    }
    auto made = posts::CreatePostUnique(fm, "body");
    ASSERT_TRUE(made) << made.error();
    const std::string name = platform::FsPath(made->DirPath).filename().string();
    EXPECT_EQ(name, "2024-05-01-" + c.wantPart + (c.takeFirst ? "-2" : ""));
    EXPECT_LE(name.size(), 200u);
    // The slug stays whole.
    EXPECT_EQ(made->Slug, fm.Slug + (c.takeFirst ? "-2" : ""));
    auto post = posts::GetPost(made->Slug);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->DirPath, made->DirPath);
    EXPECT_EQ(post->FrontMatter.Title, c.title);
  }
}

// Unmounts on the way out, whatever happened.
struct Mount {
  std::string dir;
  // Runs when the test body is left, also through a failed ASSERT, and so before TearDown deletes
  // the tree. An empty dir means that nothing was mounted.
  ~Mount() {
    if (!dir.empty()) (void)std::system(("umount '" + dir + "'").c_str());
  }
};

TEST_F(Store, FullDiskLeavesNoFolderAndTheRetryWorks) {
  // A real full disk where this test may mount a small one (as root), else a
  // write that fails the way a full disk makes it fail.
  Mount mount;
  const bool real =
      std::system(("mount -t tmpfs -o size=64k tmpfs '" + root_.string() + "' 2>/dev/null").c_str()) == 0;
  if (real) {
    mount.dir = root_.string();
    std::ofstream fill(root_ / platform::FsPath("filler"), std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 64 && fill; ++i) fill.write(block.data(), block.size()), fill.flush();
  } else {
    posts::detail::writeFile = [](const std::string& path, std::string_view) -> std::expected<void, std::string> {
      return std::unexpected("write " + path + ": No space left on device");
    };
  }
  const auto before = Snapshot(root_);
  posts::FrontMatter fm;
  fm.Title = "满了", fm.Date = "2024-05-01", fm.Slug = "full";
  const std::string body(20000, 'b');  // more than a page, so a nearly full disk cannot take it either
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string err;
    if (round == 0) {
      auto made = posts::CreatePost(fm, body);
      ASSERT_FALSE(made);
      err = made.error();
    } else {
      auto made = posts::CreatePostUnique(fm, body);
      ASSERT_FALSE(made);
      err = made.error();
    }
    EXPECT_TRUE(err.ends_with("No space left on device")) << err;
    EXPECT_EQ(Snapshot(root_), before);  // neither the post folder nor its year folder stays
  }

  // Space again: the same post saves at its own folder and slug.
  if (real) {
    fs::remove(root_ / platform::FsPath("filler"));
  } else {
    posts::detail::writeFile = nullptr;
  }
  auto made = posts::CreatePostUnique(fm, body);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->DirPath, platform::CleanPath((root_ / platform::FsPath("2024/2024-05-01-满了")).string()));
  EXPECT_EQ(made->Slug, "full");
  EXPECT_EQ(ReadAll(root_ / platform::FsPath("2024/2024-05-01-满了/index.md")), posts::buildMarkdown(fm, body));
  std::cerr << (real ? "full disk: a 64 KiB tmpfs\n" : "full disk: injected write failure\n");
}

// A kill between making the post folder and renaming index.md into it
// leaves the folder with only the temporary file: the retried save reuses it
// (same slug, no husk beside slug-2); an empty or otherwise filled folder
// stays taken.
TEST_F(Store, RetryAfterACutSaveReusesTheFolder) {
  posts::FrontMatter fm;
  fm.Title = "cut", fm.Date = "2024-05-01", fm.Slug = "cut";
  WriteAll(root_ / platform::FsPath("2024/2024-05-01-cut/.index.md.tmp-AbC123"), "---\ntitle: cu");
  auto made = posts::CreatePostUnique(fm, "body");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->Slug, "cut");
  EXPECT_EQ(made->DirPath, platform::CleanPath((root_ / platform::FsPath("2024/2024-05-01-cut")).string()));
  EXPECT_FALSE(fs::exists(root_ / platform::FsPath("2024/2024-05-01-cut/.index.md.tmp-AbC123")));

  fm.Title = "kept", fm.Slug = "kept";
  fs::create_directories(root_ / platform::FsPath("2024/2024-05-01-kept"));
  WriteAll(root_ / platform::FsPath("2024/2024-05-01-other/notes.txt"), "mine");
  WriteAll(root_ / platform::FsPath("2024/2024-05-01-other/.index.md.tmp-x"), "");
  made = posts::CreatePostUnique(fm, "body");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->Slug, "kept-2");
  fm.Title = "other", fm.Slug = "other";
  made = posts::CreatePostUnique(fm, "body");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->Slug, "other-2");
  EXPECT_TRUE(fs::exists(root_ / platform::FsPath("2024/2024-05-01-other/.index.md.tmp-x")));
}

TEST_F(Store, UpdateKeepsEveryLineItDoesNotChange) {
  // A post written by hand in an editor, in the YAML forms Hugo users write.
  const std::vector<std::string> lines = {
      "# Written by hand; the bot must keep this comment",
      "title: 'Hand: written'",
      "date: 2024-03-01T09:30:00+08:00",
      "description: \"A post with every form\"",
      "cover:",
      "  image: /img/cover.png",
      "  alt: \"Cover: alt\"",
      "  caption: >",
      "    folded caption",
      "    over two lines",
      "aliases:",
      "  - /old/path/",
      "  - /older/",
      "weight: 10  # order in lists",
      "toc: true",
      "summary: |",
      "  First line of the summary.",
      "",
      "  title: not a key, inside the block",
      "resources:",
      "  - src: photo.jpg",
      "    title: Photo title",
      "    params:",
      "      credits: someone",
      "tags: [a, b]",
      "categories:",
      "- 旧分类",
      "",
      "draft: true",
      "keywords: [\"x\", 'y']",
      "series: ~",
      "# a closing comment",
  };
  struct Case {
    const char* name;
    std::string eol;
  } cases[] = {{"LF", "\n"}, {"CRLF", "\r\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto join = [&](const std::vector<std::string>& ls) {
      std::string out;
      for (const auto& l : ls) out += l + c.eol;
      return out;
    };
    const std::string original = "---" + c.eol + join(lines) + "---" + c.eol + c.eol + "Old body." + c.eol;
    fs::remove_all(root_ / platform::FsPath("2024"));
    WriteAll(root_ / platform::FsPath("2024/2024-03-01-hand/index.md"), original);
    auto found = posts::GetPost("hand");
    ASSERT_TRUE(found);
    // Nested and block lines are not the post's own keys.
    EXPECT_EQ(found->FrontMatter.Title, "Hand: written");
    EXPECT_EQ(found->FrontMatter.Tags, (std::vector<std::string>{"a", "b"}));

    // What saving an edit session sends: the tags, unchanged, stay as written.
    nlohmann::json updates = {{"title", "新标题"},
                              {"draft", false},
                              {"categories", {"技术", "生活"}},
                              {"tags", found->FrontMatter.Tags},
                              {"author", "Ann"}};
    auto updated = posts::UpdatePost("hand", updates, std::string("New body.\n"));
    ASSERT_TRUE(updated) << updated.error();
    std::vector<std::string> want = lines;
    want[1] = "title: 新标题";
    want[25] = "categories:" + c.eol + "  - 技术" + c.eol + "  - 生活";
    want.erase(want.begin() + 26);      // the old item; the blank line after the list stays
    want[24] += c.eol + "author: Ann";  // a key the post lacked goes after the one before it
    want[27] = "draft: false";
    EXPECT_EQ(ReadAll(root_ / platform::FsPath("2024/2024-03-01-hand/index.md")),
              "---" + c.eol + join(want) + "---" + c.eol + "New body.\n");
    auto again = posts::GetPost("hand");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->FrontMatter.Title, "新标题");
    EXPECT_EQ(again->FrontMatter.Categories, (std::vector<std::string>{"技术", "生活"}));
    EXPECT_EQ(again->FrontMatter.Author, "Ann");
    EXPECT_FALSE(again->FrontMatter.Draft);
    EXPECT_EQ(again->Content, "New body.");
  }
}

// A linked year or post folder leads out of the tree: it is skipped and
// reported once, and nothing is read, written or moved through it.
TEST_F(Store, LinkedYearAndPostFoldersAreNeverFollowed) {
  {
    std::error_code ec;
    fs::create_directory_symlink(tmp_, tmp_ / "link-probe", ec);
    if (ec) GTEST_SKIP() << "this system makes no symbolic links (Wine: " << ec.message() << ")";
    fs::remove(tmp_ / "link-probe");
  }
  std::vector<std::pair<std::string, std::string>> reported;
  posts::SetSkipReport([&](const std::string& path, const std::string& reason) { reported.emplace_back(path, reason); });
  const fs::path other = tmp_ / platform::FsPath("other");
  WriteAll(other / platform::FsPath("2024/2024-01-01-secret/index.md"), "---\ntitle: secret\ndate: 2024-01-01\n---\nx\n");
  WriteAll(other / platform::FsPath("loose/index.md"), "---\ntitle: loose\nslug: loose\ndate: 2024-01-01\n---\nx\n");
  Post("2024/2024-01-03-good", "title: good\ndate: 2024-01-03\n");
  fs::create_directory_symlink(other / platform::FsPath("2024"), root_ / platform::FsPath("2023"));
  fs::create_directory_symlink(other / platform::FsPath("loose"), root_ / platform::FsPath("2024/2024-01-02-linked"));
  const auto before = Snapshot(other);

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Slugs(posts::ListPosts("", 1, 100, true)), (std::vector<std::string>{"good"}));
    EXPECT_FALSE(posts::GetPost("secret"));
    EXPECT_FALSE(posts::GetPost("loose"));
  }
  EXPECT_EQ(posts::GetPostCount(), 1);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::string>>{
                          {(root_ / platform::FsPath("2023")).string(), "link"}, {(root_ / platform::FsPath("2024/2024-01-02-linked")).string(), "link"}}));

  // Nothing is created or moved into the linked year folder.
  posts::FrontMatter fm;
  fm.Title = "new";
  fm.Date = "2023-06-01";
  auto created = posts::CreatePost(fm, "body");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "mkdir " + platform::CleanPath((root_ / platform::FsPath("2023")).string()) + ": is a link");
  auto moved = posts::UpdatePost("good", {{"date", "2023-06-01"}, {"slug", "moved"}}, std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_NE(moved.error().find("is a link"), std::string::npos) << moved.error();
  EXPECT_TRUE(posts::GetPost("good"));
  EXPECT_EQ(Snapshot(other), before);
  posts::SetSkipReport(nullptr);
}

// Front matter the store cannot rewrite in place is shown as read but never
// written; a byte-order mark is read past and kept.
TEST_F(Store, UpdateRefusesFrontMatterItCannotRewrite) {
  struct Case {
    const char* folder;
    std::string text;
    bool editable;
  } cases[] = {
      {"2024-01-01-toml", "+++\ntitle = \"TOML\"\ndate = 2024-01-01\n+++\nbody\n", false},
      {"2024-01-02-anchor", "---\ntitle: &t Anchored\nog_title: *t\n---\nbody\n", false},
      {"2024-01-03-alias", "---\ntitle: a\ntags:\n  - *common\n---\nbody\n", false},
      {"2024-01-04-merge", "---\n<<: *defaults\ntitle: m\n---\nbody\n", false},
      {"2024-01-05-bomtoml", "\xEF\xBB\xBF+++\ntitle = \"x\"\n+++\nbody\n", false},
      {"2024-01-06-other", "---\ntitle: other\nparams: &p\n  x: 1\nmore: *p\n---\nbody\n", true},
      {"2024-01-07-bom", "\xEF\xBB\xBF---\ntitle: bom\ndate: 2024-01-07\n---\nbody\n", true},
  };
  for (const auto& c : cases) WriteAll(root_ / platform::FsPath("2024") / platform::FsPath(c.folder) / platform::FsPath("index.md"), c.text);
  EXPECT_EQ(posts::ListPosts("", 1, 100, true).Total, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string slug = posts::detail::slugFromDir(c.folder);
    auto found = posts::GetPost(slug);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Editable, c.editable);
    auto updated = posts::UpdatePost(slug, {{"title", "changed"}}, std::string("new body\n"));
    const std::string now = ReadAll(root_ / platform::FsPath("2024") / platform::FsPath(c.folder) / platform::FsPath("index.md"));
    if (!c.editable) {
      ASSERT_FALSE(updated);
      EXPECT_NE(updated.error().find("front matter cannot be rewritten"), std::string::npos) << updated.error();
      EXPECT_EQ(now, c.text);
      continue;
    }
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_NE(now.find("title: changed\n"), std::string::npos) << now;
    EXPECT_EQ(now.find("---", 4), now.rfind("---"));  // one block, not a second on top
  }
  EXPECT_EQ(ReadAll(root_ / platform::FsPath("2024/2024-01-07-bom/index.md")),
            "\xEF\xBB\xBF---\ntitle: changed\ndate: 2024-01-07\n---\nnew body\n");
  EXPECT_EQ(posts::GetPost("bom")->FrontMatter.Title, "changed");
}

namespace {

std::vector<std::string> SlugsAndTitles(const posts::PostPage& page) {
  std::vector<std::string> out;
  for (const auto& item : page.Items) out.push_back(item.Slug + ":" + item.Title);
  return out;
}

// Puts detail::settleTime back when a test has shortened it.
struct SettleFor {
  explicit SettleFor(std::chrono::milliseconds t) : saved(posts::detail::settleTime) { posts::detail::settleTime = t; }
  ~SettleFor() { posts::detail::settleTime = saved; }
  // Until every file made so far is older than the settle time, so that
  // the next listing trusts their stamps.
  void wait() const { std::this_thread::sleep_for(posts::detail::settleTime + std::chrono::milliseconds(10)); }
  std::chrono::nanoseconds saved;
};

}  // namespace

// How the store learns of hand edits: by stamps alone (as where the system
// offers no change notification, or its watches ran out), or by its watches.
enum class Follow { Stamps, Watches };

class HandChanges : public Store, public testing::WithParamInterface<Follow> {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (GetParam() == Follow::Stamps) posts::detail::maxWatches = 0;
  }
  void Trust(int count) {
    if (GetParam() == Follow::Stamps) (void)posts::ListPosts("", 1, 100, true);
    else ListAndWatch(count);
  }
};

INSTANTIATE_TEST_SUITE_P(Posts, HandChanges, testing::Values(Follow::Stamps, Follow::Watches),
                         [](const auto& info) { return info.param == Follow::Stamps ? "Stamps" : "Watches"; });

// Whatever is changed by hand (an editor, git) shows in the very next call,
// though the listing before it trusted every post: the file's identity,
// size and times, and the year folder's, are checked at each call, or the
// events of the post folders' watches drained first.
TEST_P(HandChanges, ShowInTheNextListing) {
  SettleFor settle(std::chrono::milliseconds(30));
  std::vector<std::pair<std::string, std::string>> reported;
  posts::SetSkipReport([&](const std::string& path, const std::string& reason) { reported.emplace_back(path, reason); });
  Post("2024/2024-01-01-edit", "title: edit old\ndate: 2024-01-01\n");
  Post("2024/2024-01-02-mtime", "title: mtime old\ndate: 2024-01-02\n");
  Post("2024/2024-01-03-replace", "title: replace old\ndate: 2024-01-03\n");
  Post("2024/2024-01-04-remove", "title: remove\ndate: 2024-01-04\n");
  Post("2024/2024-01-05-swap", "title: swap\ndate: 2024-01-05\n");
  Post("2024/2024-01-06-filelink", "title: filelink\ndate: 2024-01-06\n");
  const fs::path y = root_ / "2024";
  // The same number of bytes, so that only the times or the identity tell.
  auto rewriteInPlace = [](const fs::path& p, const std::string& from, const std::string& to) {
    std::string text = ReadAll(p);
    text.replace(text.find(from), from.size(), to);
    std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << text;  // same inode
  };
  // A post made outside the content folder, to be moved in.
  auto outside = [&](const std::string& rel, const std::string& frontMatter) {
    WriteAll(tmp_ / rel / "index.md", "---\n" + frontMatter + "---\nbody\n");
  };
  struct Case {
    const char* change;
    std::function<void()> apply;
    std::vector<std::string> listing;  // slug:title, newest first
    int count;
  } cases[] = {
      {"same-size edit in place", [&] { rewriteInPlace(y / "2024-01-01-edit/index.md", "edit old", "edit new"); },
       {"filelink:filelink", "swap:swap", "remove:remove", "replace:replace old", "mtime:mtime old", "edit:edit new"}, 6},
      {"same-size edit, old modification time put back",
       [&] {
         const fs::path p = y / "2024-01-02-mtime/index.md";
         const auto old = fs::last_write_time(p);
         rewriteInPlace(p, "mtime old", "mtime new");
         fs::last_write_time(p, old);
       },
       {"filelink:filelink", "swap:swap", "remove:remove", "replace:replace old", "mtime:mtime new", "edit:edit new"}, 6},
      {"file replaced by a rename (new inode)",
       [&] {
         WriteAll(y / "2024-01-03-replace/.index.md.tmp", "---\ntitle: replace new\ndate: 2024-01-03\n---\nbody\n");
         fs::rename(y / "2024-01-03-replace/.index.md.tmp", y / "2024-01-03-replace/index.md");
       },
       {"filelink:filelink", "swap:swap", "remove:remove", "replace:replace new", "mtime:mtime new", "edit:edit new"}, 6},
      {"post folder added", [&] { Post("2024/2024-01-07-added", "title: added\ndate: 2024-01-07\n"); },
       {"added:added", "filelink:filelink", "swap:swap", "remove:remove", "replace:replace new", "mtime:mtime new",
        "edit:edit new"},
       7},
      {"post folder renamed", [&] { fs::rename(y / "2024-01-07-added", y / "2024-01-07-renamed"); },
       {"renamed:added", "filelink:filelink", "swap:swap", "remove:remove", "replace:replace new", "mtime:mtime new",
        "edit:edit new"},
       7},
      {"year folder added", [&] { Post("2025/2025-01-01-year", "title: year\ndate: 2025-01-01\n"); },
       {"year:year", "renamed:added", "filelink:filelink", "swap:swap", "remove:remove", "replace:replace new",
        "mtime:mtime new", "edit:edit new"},
       8},
      {"post folder removed", [&] { fs::remove_all(y / "2024-01-04-remove"); },
       {"year:year", "renamed:added", "filelink:filelink", "swap:swap", "replace:replace new", "mtime:mtime new",
        "edit:edit new"},
       7},
      {"index.md removed, its folder kept", [&] { fs::remove(y / "2024-01-03-replace/index.md"); },
       {"year:year", "renamed:added", "filelink:filelink", "swap:swap", "mtime:mtime new", "edit:edit new"}, 6},
      {"post folder swapped for another folder of its name",
       [&] {
         outside("other-edit", "title: edit other\ndate: 2024-01-01\n");
         fs::rename(y / "2024-01-01-edit", tmp_ / "old-edit");
         fs::rename(tmp_ / "other-edit", y / "2024-01-01-edit");
       },
       {"year:year", "renamed:added", "filelink:filelink", "swap:swap", "mtime:mtime new", "edit:edit other"}, 6},
      {"the swapped-in folder's post edited in place",
       [&] { rewriteInPlace(y / "2024-01-01-edit/index.md", "edit other", "edit again"); },
       {"year:year", "renamed:added", "filelink:filelink", "swap:swap", "mtime:mtime new", "edit:edit again"}, 6},
      {"year folder moved in",
       [&] {
         outside("2023/2023-05-01-moved", "title: moved\ndate: 2023-05-01\n");
         fs::rename(tmp_ / "2023", root_ / "2023");
       },
       {"year:year", "renamed:added", "filelink:filelink", "swap:swap", "mtime:mtime new", "edit:edit again",
        "moved:moved"},
       7},
      {"year folder swapped for another of its name, with a post folder of the same name",
       [&] {
         outside("2025/2025-01-01-year", "title: other year\ndate: 2025-01-01\n");
         fs::rename(root_ / "2025", tmp_ / "old-2025");
         fs::rename(tmp_ / "2025", root_ / "2025");
       },
       {"year:other year", "renamed:added", "filelink:filelink", "swap:swap", "mtime:mtime new", "edit:edit again",
        "moved:moved"},
       7},
      {"post folder swapped for a link to it",
       [&] {
         fs::rename(y / "2024-01-05-swap", tmp_ / "swap");
         fs::create_directory_symlink(tmp_ / "swap", y / "2024-01-05-swap");
       },
       {"year:other year", "renamed:added", "filelink:filelink", "mtime:mtime new", "edit:edit again", "moved:moved"},
       6},
      {"index.md swapped for a link to it",
       [&] {
         fs::rename(y / "2024-01-06-filelink/index.md", tmp_ / "filelink.md");
         fs::create_symlink(tmp_ / "filelink.md", y / "2024-01-06-filelink/index.md");
       },
       {"year:other year", "renamed:added", "mtime:mtime new", "edit:edit again", "moved:moved"}, 6},
      {"the linked-to post edited (no event reaches the store, and none is needed)",
       [&] { rewriteInPlace(tmp_ / "swap/index.md", "title: swap", "title: swop"); },
       {"year:other year", "renamed:added", "mtime:mtime new", "edit:edit again", "moved:moved"}, 6},
  };
  std::error_code link_error;
  fs::create_directory_symlink(tmp_, tmp_ / "link-probe", link_error);
  fs::remove(tmp_ / "link-probe");
  settle.wait();
  ASSERT_EQ(posts::ListPosts("", 1, 100, true).Total, 6);
  int count = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    if (link_error && std::string_view(c.change).find("link") != std::string_view::npos) {
      GTEST_SKIP() << "the link cases: this system makes no symbolic links (" << link_error.message() << ")";
    }
    settle.wait();  // the change meets stamps the store trusts
    Trust(count);
    if (HasFatalFailure() || IsSkipped()) return;
    c.apply();
    EXPECT_EQ(SlugsAndTitles(posts::ListPosts("", 1, 100, true)), c.listing);
    EXPECT_EQ(posts::GetPostCount(), c.count);
    count = c.count;
  }
  EXPECT_FALSE(posts::GetPost("swap"));
  EXPECT_FALSE(posts::GetPost("filelink"));
  EXPECT_FALSE(posts::GetPost("replace"));
  EXPECT_EQ(posts::GetPost("edit")->FrontMatter.Title, "edit again");
  EXPECT_EQ(posts::GetPost("year")->FrontMatter.Title, "other year");
  EXPECT_EQ(posts::SearchPosts("new", 10, true).Total, 1);
  EXPECT_EQ(posts::SearchPosts("other", 10, true).Total, 1);
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::string>>{
                          {(y / "2024-01-05-swap").string(), "link"},
                          {(y / "2024-01-06-filelink/index.md").string(), "link"}}));
  posts::SetSkipReport(nullptr);
}

// Events the system could not queue are lost: every post is checked by its
// stamp again (and trusted through its watch once that shows no change), and
// a post the store could not watch keeps to stamps beside watched ones.
TEST_F(Store, LostEventsAndMissingWatchesFallBackToStamps) {
  SettleFor settle(std::chrono::milliseconds(30));
  for (const char* p : {"a", "b", "c", "d"}) {
    Post(std::string("2024/2024-01-0") + (p[0] == 'a' ? "1" : p[0] == 'b' ? "2" : p[0] == 'c' ? "3" : "4") + "-" + p,
         std::string("title: ") + p + " old\n");
  }
  const fs::path y = root_ / "2024";
  auto edit = [&](const std::string& folder, const std::string& from, const std::string& to) {
    const fs::path p = y / folder / "index.md";
    std::string text = ReadAll(p);
    text.replace(text.find(from), from.size(), to);
    std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << text;
  };
  auto titles = [] {
    std::vector<std::string> out;
    for (const auto& item : posts::ListPosts("", 1, 10, true).Items) out.push_back(item.Title);
    std::sort(out.begin(), out.end());
    return out;
  };
  settle.wait();
  ListAndWatch(4);
  if (HasFatalFailure() || IsSkipped()) return;

  // Fill the queue with events the store ignores (files beside index.md),
  // each unlike the one before so that none are merged, then edit: that
  // edit's event is lost.
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit <= 0 || limit > 1'000'000) GTEST_SKIP() << "no queue limit to reach";
  WriteAll(y / "2024-01-01-a/x.jpg", "x");
  WriteAll(y / "2024-01-01-a/y.jpg", "y");
  const auto t = fs::last_write_time(y / "2024-01-01-a/x.jpg");
  for (long i = 0; i <= limit / 2 + 10; ++i) {
    fs::last_write_time(y / "2024-01-01-a/x.jpg", t);
    fs::last_write_time(y / "2024-01-01-a/y.jpg", t);
  }
  edit("2024-01-02-b", "b old", "b new");
  EXPECT_EQ(titles(), (std::vector<std::string>{"a old", "b new", "c old", "d old"}));
  // Back on watches after that check, and their events heard again.
  settle.wait();
  ListAndWatch(4);
  if (HasFatalFailure()) return;
  edit("2024-01-03-c", "c old", "c new");
  EXPECT_EQ(titles(), (std::vector<std::string>{"a old", "b new", "c new", "d old"}));

  // Two watches only: the other two posts are checked by their stamps.
  posts::detail::maxWatches = 2;
  posts::detail::forgetIndex();
  (void)posts::ListPosts("", 1, 10, true);
  ASSERT_TRUE(posts::detail::waitForWatches(std::chrono::seconds(10)));
  EXPECT_EQ(posts::detail::watchedPosts(), 2);
  settle.wait();
  for (const char* p : {"2024-01-01-a", "2024-01-02-b", "2024-01-03-c", "2024-01-04-d"}) {
    const std::string name(p + 11);
    edit(p, "title: " + name, "title: " + name + "!");
  }
  EXPECT_EQ(titles(), (std::vector<std::string>{"a! old", "b! new", "c! new", "d! old"}));
}

// A same-size edit right after a read can keep the file's modification time
// (and its status change time) within one step of the file system's clock;
// a file younger than the settle time is therefore read again, not trusted.
TEST_F(Store, AnEditWithinTheClockStepIsNotMissed) {
  Post("2024/2024-01-01-a", "title: first\ndate: 2024-01-01\n");
  const fs::path p = root_ / "2024/2024-01-01-a/index.md";
  const auto mtime = fs::last_write_time(p);
  EXPECT_EQ(SlugsAndTitles(posts::ListPosts("", 1, 10, true)), (std::vector<std::string>{"a:first"}));
  std::string text = ReadAll(p);
  text.replace(text.find("first"), 5, "again");
  std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << text;
  fs::last_write_time(p, mtime);
  EXPECT_EQ(SlugsAndTitles(posts::ListPosts("", 1, 10, true)), (std::vector<std::string>{"a:again"}));
}

// Over many posts the stats and reads are shared between tasks; the listing
// is the one a single task makes, before and after an edit.
TEST_F(Store, ManyPostsListAlikeWithOneTaskOrSeveral) {
  SettleFor settle(std::chrono::milliseconds(30));
  const unsigned tasks = posts::detail::listThreads;
  for (int i = 0; i < 1500; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "%d/%d-%02d-%02d-p%04d", 2020 + i % 3, 2020 + i % 3, 1 + i % 12, 1 + i % 28, i);
    Post(name, "title: t" + std::to_string(i) + "\ndate: " + std::string(name + 5, 10) + "\n" +
                   (i % 7 == 0 ? "draft: true\n" : ""));
  }
  settle.wait();
  auto listWith = [](unsigned n) {
    posts::detail::listThreads = n;
    posts::detail::forgetIndex();
    auto all = SlugsAndTitles(posts::ListPosts("", 1, 9999, true));
    auto again = SlugsAndTitles(posts::ListPosts("", 1, 9999, true));  // from the index
    EXPECT_EQ(again, all);
    return all;
  };
  const auto one = listWith(1);
  ASSERT_EQ(one.size(), 1500u);
  EXPECT_EQ(listWith(4), one);
  Post("2021/2021-02-02-p0001", "title: changed\ndate: 2021-02-02\n");
  auto edited = SlugsAndTitles(posts::ListPosts("", 1, 9999, true));
  EXPECT_NE(std::find(edited.begin(), edited.end(), "p0001:changed"), edited.end());
  EXPECT_EQ(posts::GetPostCount(), 1500);
  EXPECT_EQ(posts::ListPosts("", 1, 10, false).Total, 1500 - 215);
  posts::detail::listThreads = tasks;
}

// The index is shared by every task that calls the store: listings, counts
// and lookups from two tasks while folders come and go see whole posts only.
TEST_F(Store, TasksListingAtOnceShareTheIndexSafely) {
  // Short enough that posts settle and get watches while folders come and go.
  SettleFor settle(std::chrono::milliseconds(5));
  for (int i = 0; i < 40; ++i) Post("2024/2024-01-01-keep" + std::to_string(i), "title: keep\ndate: 2024-01-01\n");
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  auto reader = [&] {
    while (!done) {
      const auto page = posts::ListPosts("", 1, 9999, true);
      if (page.Total < 40 || page.Total > 60 || static_cast<int>(page.Items.size()) != page.Total) ++bad;
      for (const auto& item : page.Items) {
        if (item.Title != "keep" && item.Title != "come") ++bad;
      }
      const int count = posts::GetPostCount();
      if (count < 40 || count > 60) ++bad;
      if (!posts::GetPost("keep7")) ++bad;
    }
  };
  std::thread a(reader), b(reader);
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 20; ++i) {
      // Whole files only, as the store's own saves and editors' renames give.
      const fs::path dir = root_ / "2025" / ("2025-01-01-come" + std::to_string(i));
      fs::create_directories(dir);
      auto saved = platform::WriteFileAtomic((dir / "index.md").string(), "---\ntitle: come\ndate: 2025-01-01\n---\n");
      EXPECT_TRUE(saved) << saved.error();
    }
    // A folder whose file a reader holds open cannot go at once where a
    // delete waits for the last handle (Windows before POSIX deletes, Wine):
    // tried again, bounded. One remove per name, since a whole-tree remove
    // of the standard library spun without end under Wine on such a folder.
    const fs::path year = root_ / "2025";
    std::error_code gone;
    for (int attempt = 0; attempt < 200 && fs::exists(year, gone); ++attempt) {
      std::error_code ignored;
      for (int i = 0; i < 20; ++i) {
        const fs::path dir = year / ("2025-01-01-come" + std::to_string(i));
        fs::remove(dir / "index.md", ignored);
        fs::remove(dir, ignored);
      }
      fs::remove(year, ignored);
      if (fs::exists(year, gone)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(fs::exists(year, gone)) << "the 2025 folder is still there";
  }
  done = true;
  a.join();
  b.join();
  EXPECT_EQ(bad, 0);
  // What stays is watched in the end, where the system offers watches.
  settle.wait();
  (void)posts::ListPosts("", 1, 9999, true);
  ASSERT_TRUE(posts::detail::waitForWatches(std::chrono::seconds(10)));
  if (platform::FolderWatch::Open()) {
    EXPECT_EQ(posts::detail::watchedPosts(), 40);
  }
}

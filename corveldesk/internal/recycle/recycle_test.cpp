#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/recycle/recycle.hpp"
#include "platform/platform.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
namespace recycle = corveldesk::recycle;
namespace config = corveldesk::config;

namespace {

std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Pins the zone and the clock to a local wall time in that zone.
void PinClock(const std::string& zone, int y, int mo, int d, int h, int mi, int s) {
  platform::SetTimeZone(zone);
  platform::LocalTime lt;
  lt.year = y, lt.month = mo, lt.day = d, lt.hour = h, lt.minute = mi, lt.second = s;
  const auto at = platform::FromLocal(lt);
  recycle::detail::now = [at] { return at; };
}

class RecycleBin : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("recycle-" + std::to_string(std::random_device{}()));
    fs::create_directories(tmp_ / "content");
    config::RECYCLE_DIR = (tmp_ / "bin").string();
    config::RECYCLE_DAYS = 30;
    PinClock("Asia/Shanghai", 2024, 1, 31, 10, 0, 0);
  }
  void TearDown() override {
    recycle::detail::now = [] { return std::chrono::system_clock::now(); };
    config::RECYCLE_DIR.clear();
    config::RECYCLE_DAYS = 30;
    fs::remove_all(tmp_);
  }
  std::string MakePost(const std::string& name, const std::string& file) {
    fs::path dir = tmp_ / "content/2024" / name;
    WriteAll(dir / "index.md", file);
    return dir.string();
  }
  fs::path tmp_;
};

}  // namespace

TEST_F(RecycleBin, MovesThePostAndWritesTheExactRecord) {
  const std::string src = MakePost("2024-01-02-tom", "---\ntitle: x\n---\n");
  WriteAll(fs::path(src) / "img/a.png", "png");
  auto moved = recycle::MoveToRecycle("tom", src, "Tom & Jerry <3> \"quoted\" \\ 你好 🎉\u2028");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadAll(tmp_ / "bin/posts/tom/index.md"), "---\ntitle: x\n---\n");
  EXPECT_EQ(ReadAll(tmp_ / "bin/posts/tom/img/a.png"), "png");
  EXPECT_EQ(ReadAll(tmp_ / "bin/meta/tom.json"),
            "{\n"
            "  \"deletedAt\": \"2024-01-31T10:00:00+08:00\",\n"
            "  \"expiresAt\": \"2024-03-01T10:00:00+08:00\",\n"
            "  \"originalPath\": \"" + src + "\",\n"
            "  \"slug\": \"tom\",\n"
            "  \"title\": \"Tom \\u0026 Jerry \\u003c3\\u003e \\\"quoted\\\" \\\\ 你好 🎉\\u2028\"\n"
            "}");
  EXPECT_EQ(recycle::RECYCLE_POSTS_DIR, (tmp_ / "bin/posts").string());
  EXPECT_EQ(recycle::RECYCLE_META_DIR, (tmp_ / "bin/meta").string());
}

TEST_F(RecycleBin, ExpiryCountsCalendarDaysInTheLocalZone) {
  struct Case {
    std::string zone;
    int y, mo, d, h, days;
    std::string deleted, expires;
  } cases[] = {
      {"Asia/Shanghai", 2023, 1, 31, 10, 30, "2023-01-31T10:00:00+08:00", "2023-03-02T10:00:00+08:00"},
      {"Asia/Shanghai", 2024, 12, 15, 23, 30, "2024-12-15T23:00:00+08:00", "2025-01-14T23:00:00+08:00"},
      {"UTC", 2024, 1, 31, 10, 7, "2024-01-31T10:00:00Z", "2024-02-07T10:00:00Z"},
      // Across the spring change the clock time stays and the offset moves.
      {"America/New_York", 2024, 3, 1, 10, 30, "2024-03-01T10:00:00-05:00", "2024-03-31T10:00:00-04:00"},
      {"Asia/Kolkata", 2024, 1, 1, 0, 0, "2024-01-01T00:00:00+05:30", "2024-01-01T00:00:00+05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.deleted);
    PinClock(c.zone, c.y, c.mo, c.d, c.h, 0, 0);
    config::RECYCLE_DAYS = c.days;
    const std::string src = MakePost("p", "x");
    ASSERT_TRUE(recycle::MoveToRecycle("p", src, "t"));
    const std::string rec = ReadAll(tmp_ / "bin/meta/p.json");
    EXPECT_NE(rec.find("\"deletedAt\": \"" + c.deleted + "\","), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"expiresAt\": \"" + c.expires + "\","), std::string::npos) << rec;
  }
}

TEST_F(RecycleBin, ReplacesEarlierEntryOfSameSlug) {
  const std::string first = MakePost("2024-01-01-a", "first");
  WriteAll(fs::path(first) / "only-in-first.txt", "1");
  ASSERT_TRUE(recycle::MoveToRecycle("same", first, "First"));
  const std::string second = MakePost("2024-02-02-b", "second");
  ASSERT_TRUE(recycle::MoveToRecycle("same", second, "Second"));

  EXPECT_EQ(ReadAll(tmp_ / "bin/posts/same/index.md"), "second");
  EXPECT_FALSE(fs::exists(tmp_ / "bin/posts/same/only-in-first.txt"));
  const std::string rec = ReadAll(tmp_ / "bin/meta/same.json");
  EXPECT_NE(rec.find("\"title\": \"Second\""), std::string::npos);
  EXPECT_NE(rec.find(second), std::string::npos);
  EXPECT_EQ(Snapshot(tmp_ / "bin"),
            (std::vector<std::string>{"meta", "meta/same.json", "posts", "posts/same", "posts/same/index.md"}));
}

TEST_F(RecycleBin, RejectsSlugsThatAreNotOnePathElement) {
  const std::string src = MakePost("2024-01-01-a", "keep");
  // An earlier entry that a traversal could reach.
  WriteAll(tmp_ / "victim/index.md", "v");
  const auto before = Snapshot(tmp_);
  for (const char* slug : {"", ".", "..", "../victim", "a/b", "a\\b", "/abs"}) {
    SCOPED_TRACE(slug);
    auto r = recycle::MoveToRecycle(slug, src, "t");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("slug"), std::string::npos) << r.error();
  }
  EXPECT_EQ(Snapshot(tmp_), before);  // not even the bin folders were made
}

TEST_F(RecycleBin, FailedRenameSavesNoRecord) {
  auto r = recycle::MoveToRecycle("gone", (tmp_ / "content/missing").string(), "t");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(tmp_ / "bin/meta/gone.json"));
  EXPECT_TRUE(fs::is_directory(tmp_ / "bin/posts"));
}

TEST_F(RecycleBin, FolderThatCannotBeCreatedThrows) {
  WriteAll(tmp_ / "blocker", "a file");
  config::RECYCLE_DIR = (tmp_ / "blocker/bin").string();
  const std::string src = MakePost("2024-01-01-a", "keep");
  try {
    (void)recycle::MoveToRecycle("a", src, "t");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadAll(fs::path(src) / "index.md"), "keep");
  EXPECT_THROW(recycle::InitRecycleBin(), std::runtime_error);
}

TEST_F(RecycleBin, EmptyDirMeansTheWorkingFolder) {
  config::RECYCLE_DIR.clear();
  const std::string src = MakePost("2024-01-01-a", "x");
  const fs::path old = fs::current_path();
  fs::current_path(tmp_);
  auto r = recycle::MoveToRecycle("a", src, "t");
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(recycle::RECYCLE_POSTS_DIR, "posts");
  EXPECT_TRUE(fs::exists(tmp_ / "posts/a/index.md"));
  EXPECT_TRUE(fs::exists(tmp_ / "meta/a.json"));
}

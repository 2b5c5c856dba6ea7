/*
 * Exercises the recycle bin on real folders below a random temp directory and checks the outcome
 * by reading files, records and folder listings back. The usual path is that MakePost writes a
 * post, MoveToRecycle puts its folder under bin/posts and a JSON record under bin/meta, and then
 * listing, purging, restoring or a fresh InitRecycleBin works on that pair. The config globals and
 * the clock and rename hooks in recycle::detail are shared by the whole process: SetUp fills the
 * paths and pins the clock, TearDown resets them, so the fixture's tests must not run at the same
 * time in one process. Failures are provoked with a small tmpfs, a replaced rename or permission
 * bits, and a test skips itself where the system allows none of these.
 */
#include <gtest/gtest.h>

#include <map>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <sys/stat.h>  // mkfifo, for a FIFO as a record

#include <nlohmann/json.hpp>

#include "platform/fspath.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/posts/posts.hpp"
#include "corveldesk/internal/recycle/recycle.hpp"
#include "platform/platform.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
namespace recycle = corveldesk::recycle;
namespace config = corveldesk::config;

namespace {

// Lists files and folders alike, as paths relative to root. Sorting is needed because directory
// iteration has no fixed order, and generic_string gives forward slashes so expectations can be
// written one way. A link to a folder shows up as one name and is not entered. Only names are
// compared, so a changed file content has to be checked with ReadAll.
std::vector<std::string> Snapshot(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Pins the zone and the clock to a local wall time in that zone.
// Wine makes no symbolic links; the tests that need one are skipped there.
bool LinksWork() {
  // The target "x" need not exist, since a symbolic link may dangle. The random suffix keeps two
  // test processes from probing the same name.
  const fs::path probe = fs::temp_directory_path() / ("link-probe-" + std::to_string(std::random_device{}()));
  std::error_code ec;
  fs::create_symlink("x", probe, ec);
  // Taken before the removal, because fs::remove reuses ec and would overwrite the answer.
  const bool made = !ec;
  fs::remove(probe, ec);
  return made;
}

// False when the system cannot pin that zone (Windows pins only a few).
bool PinClock(const std::string& zone, int y, int mo, int d, int h, int mi, int s) {
  // The zone goes first because the wall time below is meant in it. On failure the clock hook is
  // left as it was.
  if (!platform::SetTimeZone(zone)) return false;
  platform::LocalTime lt;
  lt.year = y, lt.month = mo, lt.day = d, lt.hour = h, lt.minute = mi, lt.second = s;
  const auto at = platform::FromLocal(lt);
  // The lambda holds a copy of the instant, so it stays valid after this function returns. Time
  // then stands still until the next PinClock or TearDown, which is what lets tests predict name
  // suffixes such as ~20240131-100000.
  recycle::detail::now = [at] { return at; };
  return true;
}

// A tmpfs mounted for one test, where the process may mount (root);
// Mounted() tells. Unmounted when it goes, before the temp folder is removed.
class Tmpfs {
 public:
  // The mount point has to exist before mount is run. A refused mount is no test failure here:
  // mounted_ stays false and the test picks another way to provoke its error.
  Tmpfs(const fs::path& dir, const std::string& options) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = Run("mount", {"-t", "tmpfs", "-o", options, "tmpfs", dir.string()});
  }
  ~Tmpfs() {
    // A destructor can return nothing, so a failed umount is reported as a non-fatal failure. The
    // object is a local of the test body and so is destroyed before TearDown calls remove_all on
    // the folder around it.
    if (mounted_ && !Run("umount", {dir_.string()})) ADD_FAILURE() << "umount " << dir_;
  }
  bool Mounted() const { return mounted_; }

 private:
  // True only for a program that started, ended by itself and returned 0. A program that is not
  // installed, one killed by a signal and one without the right to mount all count as false.
  static bool Run(const std::string& program, std::vector<std::string> args) {
    platform::SpawnOptions opts;
    opts.path = program;
    opts.args = std::move(args);
    opts.out = platform::Stream::Null;
    auto proc = platform::Process::Spawn(opts);
    if (!proc) return false;
    const auto st = proc->Wait();
    return st.exited && st.code == 0;
  }
  fs::path dir_;
  bool mounted_ = false;
};

// A record as a hand or an older version might have written it.
std::string Record(const std::string& slug, const std::string& original, const std::string& deleted,
                   const std::string& expires) {
  // Dates and path are taken as plain strings without a check, so a test can store an expiry like
  // "soon" or a path outside the posts. The title is built from the slug: "far" gives "T far".
  return nlohmann::json{{"deletedAt", deleted}, {"expiresAt", expires}, {"originalPath", original},
                        {"slug", slug}, {"title", "T " + slug}}
      .dump(2);
}

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. A bad literal
// marks the test as failed and goes on with the epoch.
std::chrono::sys_seconds At(const std::string& rfc3339) {
  auto t = recycle::detail::parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(std::chrono::sys_seconds{});
}

// Keeps content and bin side by side under one temp folder, so a plain rename between them
// normally works and one remove_all clears both.
class RecycleBin : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("recycle-" + std::to_string(std::random_device{}()));
    fs::create_directories(tmp_ / platform::FsPath("content"));
    // Only the path is set; the bin folder itself is not made. Tests that check what a call
    // creates, or that it creates nothing, depend on that.
    config::RECYCLE_DIR = (tmp_ / platform::FsPath("bin")).string();
    config::RECYCLE_DAYS = 30;
    // The base time for names and dates in the tests. 2024 is a leap year, so 31 January plus 30
    // days is 1 March. A failed ASSERT here keeps the test body from running.
    ASSERT_TRUE(PinClock("Asia/Shanghai", 2024, 1, 31, 10, 0, 0));
  }
  void TearDown() override {
    // Both hooks go back to the real clock and the real rename, since they are globals and would
    // otherwise carry over into the next test.
    recycle::detail::now = [] { return std::chrono::system_clock::now(); };
    recycle::detail::rename = recycle::detail::renamePath;
    config::RECYCLE_DIR.clear();
    // Left empty between tests, so a test that restores posts or reads them through the posts
    // module sets it itself.
    config::CONTENT_DIR.clear();
    config::RECYCLE_DAYS = 30;
    fs::remove_all(tmp_);
  }
  // Returns the post's folder, not the index.md in it, because the folder is what MoveToRecycle
  // takes as its source. The year folder is 2024 whatever date the name carries.
  std::string MakePost(const std::string& name, const std::string& file) {
    fs::path dir = tmp_ / platform::FsPath("content/2024") / name;
    WriteAll(dir / platform::FsPath("index.md"), file);
    return dir.string();
  }
  fs::path tmp_;
};

}  // namespace

// The title mixes characters that plain JSON must escape with some it need not, to fix the
// record's text byte for byte.
TEST_F(RecycleBin, MovesThePostAndWritesTheExactRecord) {
  const std::string src = MakePost("2024-01-02-tom", "---\ntitle: x\n---\n");
  WriteAll(fs::path(src) / platform::FsPath("img/a.png"), "png");
  auto moved = recycle::MoveToRecycle("tom", src, "Tom & Jerry <3> \"quoted\" \\ 你好 🎉\u2028");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/posts/tom/index.md")), "---\ntitle: x\n---\n");
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/posts/tom/img/a.png")), "png");
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/meta/tom.json")),
            "{\n"
            "  \"deletedAt\": \"2024-01-31T10:00:00+08:00\",\n"
            "  \"expiresAt\": \"2024-03-01T10:00:00+08:00\",\n"
            "  \"originalPath\": " + nlohmann::json(src).dump() + ",\n"
            "  \"slug\": \"tom\",\n"
            "  \"title\": \"Tom \\u0026 Jerry \\u003c3\\u003e \\\"quoted\\\" \\\\ 你好 🎉\\u2028\"\n"
            "}");
  // The two folder variables are expected to follow the configured directory in cleaned form once
  // a move has run.
  EXPECT_EQ(recycle::RECYCLE_POSTS_DIR, platform::CleanPath((tmp_ / platform::FsPath("bin/posts")).string()));
  EXPECT_EQ(recycle::RECYCLE_META_DIR, platform::CleanPath((tmp_ / platform::FsPath("bin/meta")).string()));
}

// Days are counted on the calendar, not as blocks of 24 hours. In the New York row, 30 times 24
// hours after 10:00 -05:00 would be 11:00 -04:00 on 31 March, yet 10:00 is expected. The first row
// crosses a February of 28 days, so 31 January plus 30 lands on 2 March. With 0 days the expiry
// equals the deletion time.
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
  // Collects the zones that could not be pinned, so the other rows are still checked before the
  // test reports itself as skipped at the end.
  std::string unpinned;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.deleted);
    if (!PinClock(c.zone, c.y, c.mo, c.d, c.h, 0, 0)) {
      unpinned += " " + c.zone;
      continue;
    }
    config::RECYCLE_DAYS = c.days;
    // Clears the previous row's entry. Without this the slug p would be taken from the second row
    // on, the new entry would get a suffixed name, and meta/p.json would still show the old dates.
    fs::remove_all(tmp_ / platform::FsPath("bin"));
    const std::string src = MakePost("p", "x");
    ASSERT_TRUE(recycle::MoveToRecycle("p", src, "t"));
    const std::string rec = ReadAll(tmp_ / platform::FsPath("bin/meta/p.json"));
    EXPECT_NE(rec.find("\"deletedAt\": \"" + c.deleted + "\","), std::string::npos) << rec;
    EXPECT_NE(rec.find("\"expiresAt\": \"" + c.expires + "\","), std::string::npos) << rec;
  }
  if (!unpinned.empty()) GTEST_SKIP() << "rows of zones this system cannot pin (no daylight rules):" << unpinned;
}

// An entry takes the slug as its name if that is free, then slug~date-time, then the same with a
// counter from -2 on. With the clock pinned to 10:00:00 the second and third deletion share a
// stamp, which forces the counter.
TEST_F(RecycleBin, KeepsEarlierEntriesOfTheSameSlug) {
  const std::string first = MakePost("2024-01-01-a", "first");
  // A file the later posts lack: finding it under posts/same proves the first folder was neither
  // replaced nor merged with a later one.
  WriteAll(platform::FsPath(first) / platform::FsPath("only-in-first.txt"), "1");
  ASSERT_TRUE(recycle::MoveToRecycle("same", first, "First"));
  const std::string second = MakePost("2024-02-02-b", "second");
  ASSERT_TRUE(recycle::MoveToRecycle("same", second, "Second"));
  // A third within the same second still gets a name of its own.
  const std::string third = MakePost("2024-03-03-c", "third");
  ASSERT_TRUE(recycle::MoveToRecycle("same", third, "Third"));

  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/posts/same/only-in-first.txt")), "1");
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/posts/same~20240131-100000/index.md")), "second");
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/posts/same~20240131-100000-2/index.md")), "third");
  EXPECT_NE(ReadAll(tmp_ / platform::FsPath("bin/meta/same.json")).find("\"title\": \"First\""), std::string::npos);
  const std::string rec = ReadAll(tmp_ / platform::FsPath("bin/meta/same~20240131-100000.json"));
  // The suffix belongs to the entry's name alone. The record keeps the plain slug, along with the
  // title and original path of its own post.
  EXPECT_NE(rec.find("\"slug\": \"same\","), std::string::npos) << rec;
  EXPECT_NE(rec.find("\"title\": \"Second\""), std::string::npos) << rec;
  EXPECT_NE(rec.find(nlohmann::json(second).dump()), std::string::npos) << rec;

  auto listing = recycle::ListRecycleBin();
  EXPECT_TRUE(listing.Problems.empty());
  // Joins name and title so that one comparison covers the order and also that each folder was
  // paired with its own record.
  std::vector<std::string> names;
  for (const auto& e : listing.Entries) names.push_back(e.Name + "=" + e.Title);
  // Equal deletion times: the later name first.
  EXPECT_EQ(names, (std::vector<std::string>{"same~20240131-100000-2=Third", "same~20240131-100000=Second",
                                             "same=First"}));
}

// Entry names are limited to 200 bytes and may not split a character. Each of the 80 characters
// takes 3 bytes, so 66 of them, 198 bytes, are kept. The record holds the full slug, which is why
// a shortened folder name loses nothing.
TEST_F(RecycleBin, LongSlugsAreCutAtACodePointAndKeptWholeInTheRecord) {
  std::string slug;
  for (int i = 0; i < 80; ++i) slug += "中";  // 240 bytes
  const std::string cut = slug.substr(0, 198);   // 66 characters, the most that fit 200 bytes
  const std::string src = MakePost("2024-01-01-long", "long");
  auto moved = recycle::MoveToRecycle(slug, src, "Long");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/posts") / platform::FsPath(cut) / platform::FsPath("index.md")), "long");
  const std::string rec = ReadAll(tmp_ / platform::FsPath("bin/meta") / platform::FsPath((cut + ".json")));
  EXPECT_NE(rec.find("\"slug\": \"" + slug + "\","), std::string::npos) << rec;

  // The suffix counts towards the limit, so the base is cut again to make room. The suffix takes
  // 16 bytes and leaves 184, into which 61 characters of 3 bytes fit.
  const std::string again = MakePost("2024-01-02-long", "again");
  ASSERT_TRUE(recycle::MoveToRecycle(slug, again, "Again"));
  const std::string name = slug.substr(0, 183) + "~20240131-100000";  // 61 characters and the suffix: 199 bytes
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/posts") / platform::FsPath(name) / platform::FsPath("index.md")), "again");
  EXPECT_TRUE(fs::exists(tmp_ / platform::FsPath("bin/meta") / platform::FsPath((name + ".json"))));
  // Byte 4 falls inside the three-byte character that starts at byte 2, so the cut moves back to
  // 2.
  EXPECT_EQ(recycle::detail::cutAtCodePoint("ab中", 4), "ab");
  // A byte that is not valid UTF-8 stands for itself and is kept, so the cut stays at 3. The
  // literal is written in two pieces because "\xffc" would be read as one longer hex escape.
  EXPECT_EQ(recycle::detail::cutAtCodePoint("ab\xff" "c", 3), "ab\xff");
}

TEST_F(RecycleBin, RejectsSlugsThatAreNotOnePathElement) {
  const std::string src = MakePost("2024-01-01-a", "keep");
  // An earlier entry that a traversal could reach.
  WriteAll(tmp_ / platform::FsPath("victim/index.md"), "v");
  const auto before = Snapshot(tmp_);
  // The backslash is refused on each platform, not just where it separates folders. The empty slug
  // and the dot names are in the list because joined to bin/posts they would name that folder
  // itself or its parent.
  for (const char* slug : {"", ".", "..", "../victim", "a/b", "a\\b", "/abs"}) {
    SCOPED_TRACE(slug);
    auto r = recycle::MoveToRecycle(slug, src, "t");
    ASSERT_FALSE(r);
    // The message has to say that the slug was the cause, so that a failure for some other reason
    // does not pass.
    EXPECT_NE(r.error().find("slug"), std::string::npos) << r.error();
  }
  EXPECT_EQ(Snapshot(tmp_), before);  // not even the bin folders were made
}

// The source does not exist, so the move itself fails after the bin's folders were set up. No
// record may remain, because it would describe an entry that has no post.
TEST_F(RecycleBin, FailedRenameSavesNoRecord) {
  auto r = recycle::MoveToRecycle("gone", (tmp_ / platform::FsPath("content/missing")).string(), "t");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("rename"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(tmp_ / platform::FsPath("bin/meta/gone.json")));
  EXPECT_TRUE(fs::is_directory(tmp_ / platform::FsPath("bin/posts")));
}

// A regular file in the place of a parent folder stops the creation even for root, which
// permission bits would not. Trouble with the bin's own folders comes as an exception, while a
// refused or failed move comes back as an error value; callers have to handle both.
TEST_F(RecycleBin, FolderThatCannotBeCreatedThrows) {
  WriteAll(tmp_ / platform::FsPath("blocker"), "a file");
  config::RECYCLE_DIR = (tmp_ / platform::FsPath("blocker/bin")).string();
  const std::string src = MakePost("2024-01-01-a", "keep");
  try {
    (void)recycle::MoveToRecycle("a", src, "t");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("blocker"), std::string::npos) << e.what();
  }
  // The folders are needed before the post is touched, so the source must still be in place after
  // the throw.
  EXPECT_EQ(ReadAll(fs::path(src) / platform::FsPath("index.md")), "keep");
  EXPECT_THROW(recycle::InitRecycleBin(), std::runtime_error);
}

TEST_F(RecycleBin, EmptyDirMeansTheWorkingFolder) {
  config::RECYCLE_DIR.clear();
  const std::string src = MakePost("2024-01-01-a", "x");
  const fs::path old = fs::current_path();
  // Relative bin paths depend on the working folder, so it is pointed at the temp folder for the
  // one call.
  fs::current_path(tmp_);
  auto r = recycle::MoveToRecycle("a", src, "t");
  // Put back before the first ASSERT, since a failed one leaves the function at once and TearDown
  // would then remove the folder the process is standing in.
  fs::current_path(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(recycle::RECYCLE_POSTS_DIR, "posts");
  EXPECT_TRUE(fs::exists(tmp_ / platform::FsPath("posts/a/index.md")));
  EXPECT_TRUE(fs::exists(tmp_ / platform::FsPath("meta/a.json")));
}

TEST_F(RecycleBin, MovesAcrossFileSystemsAndLeavesNothingBehindOnFailure) {
  if (!LinksWork()) GTEST_SKIP() << "this system makes no symbolic links (Wine: \"Function not implemented\")";
  // Mounted inside the temp folder but a file system of its own, so a real rename from content
  // into it fails and the move has to copy. The small size is used further down to make a copy run
  // out of room.
  Tmpfs disk(tmp_ / platform::FsPath("disk"), "size=512k");
  if (disk.Mounted()) {
    config::RECYCLE_DIR = (tmp_ / platform::FsPath("disk/bin")).string();
  } else {
    // No right to mount here: the rename fails the way it does across file systems.
    recycle::detail::rename = [](const std::string&, const std::string&) {
      return std::make_error_code(std::errc::cross_device_link);
    };
  }
  // Both branches go on with this path, so the checks below are the same for a real mount and for
  // the replaced rename.
  const fs::path bin = config::RECYCLE_DIR;
  config::CONTENT_DIR = (tmp_ / platform::FsPath("content")).string();
  const std::string src = MakePost("2024-01-01-small", "small");
  WriteAll(fs::path(src) / platform::FsPath("img/a.png"), "png");
  // A relative link inside the post. It has to arrive as a link with the same target text, not as
  // a copy of the file it points to.
  fs::create_symlink("img/a.png", fs::path(src) / platform::FsPath("cover"));
  auto moved = recycle::MoveToRecycle("small", src, "Small");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(ReadAll(bin / platform::FsPath("posts/small/index.md")), "small");
  EXPECT_EQ(ReadAll(bin / platform::FsPath("posts/small/img/a.png")), "png");
  EXPECT_EQ(fs::read_symlink(bin / platform::FsPath("posts/small/cover")), "img/a.png");
  EXPECT_TRUE(fs::exists(bin / platform::FsPath("meta/small.json")));

  // Back the same way.
  auto back = recycle::RestoreFromRecycle("small");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(ReadAll(fs::path(src) / platform::FsPath("img/a.png")), "png");
  // Just the two empty folders may be left: no record, and no hidden .partial or .moving name from
  // the copy.
  EXPECT_EQ(Snapshot(bin), (std::vector<std::string>{"meta", "posts"}));

  // A copy that cannot finish: more than the disk holds, or a file that cannot be read.
  const std::string big = MakePost("2024-01-02-big", "big");
  std::string cause = "No space left on device";
  if (disk.Mounted()) {
    // One MiB against a disk of 512 KiB. The file lies on the content side, outside the small
    // disk, so writing it here works and the later copy does not.
    WriteAll(fs::path(big) / platform::FsPath("video.bin"), std::string(1 << 20, 'v'));
  } else {
    WriteAll(fs::path(big) / platform::FsPath("secret"), "s");
    fs::permissions(fs::path(big) / platform::FsPath("secret"), fs::perms::none);
    cause = "Permission denied";
    // Root reads a file whatever its mode says, so the setup is tried out first. If the content
    // comes back, the copy would succeed and there would be no failure to look at.
    if (ReadAll(fs::path(big) / platform::FsPath("secret")) == "s") GTEST_SKIP() << "neither a mount nor an unreadable file is possible";
  }
  const auto before = Snapshot(tmp_ / platform::FsPath("content"));
  auto failed = recycle::MoveToRecycle("big", big, "Big");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find(cause), std::string::npos) << failed.error();
  // A copy that breaks off must leave the source as it was and take its own half-made folder away,
  // along with the record.
  EXPECT_EQ(Snapshot(tmp_ / platform::FsPath("content")), before);
  EXPECT_EQ(Snapshot(bin), (std::vector<std::string>{"meta", "posts"}));
}

TEST_F(RecycleBin, ARecordThatCannotBeSavedMovesThePostBack) {
  // A file system out of inodes still renames, but makes no new file for the record.
  Tmpfs disk(tmp_ / platform::FsPath("disk"), "size=1m,nr_inodes=32");
  // With the mount, post and bin are both put on the small disk, so the move between them is a
  // plain rename that needs no new inode for the post's files.
  const fs::path root = disk.Mounted() ? tmp_ / platform::FsPath("disk") : tmp_;
  config::RECYCLE_DIR = (root / platform::FsPath("bin")).string();
  const fs::path src = root / platform::FsPath("content/2024/2024-01-01-p");
  WriteAll(src / platform::FsPath("index.md"), "keep");
  // Makes bin/posts and bin/meta while there are still inodes for them. Run after the filling
  // below, it would fail itself, and the test would not get as far as the record.
  recycle::InitRecycleBin();
  if (disk.Mounted()) {
    // The file system has 32 inodes, some used already, so 64 attempts are more than enough. The
    // loop stops at the first file that cannot be made.
    for (int i = 0; i < 64; ++i) {
      std::ofstream fill(root / ("fill" + std::to_string(i)));
      if (!fill) break;
    }
  } else {
    // The replacement without a mount: a folder that can be read but not written makes saving the
    // record fail. Root is not held back by the mode, which the probe file finds out.
    fs::permissions(root / platform::FsPath("bin/meta"), fs::perms(0555));
    std::ofstream probe(root / platform::FsPath("bin/meta/probe"));
    if (probe) GTEST_SKIP() << "neither a mount nor a read-only folder is possible";
  }
  auto r = recycle::MoveToRecycle("p", src.string(), "P");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("write"), std::string::npos) << r.error();
  EXPECT_EQ(ReadAll(src / platform::FsPath("index.md")), "keep");
  // The post must be back in the content folder and gone from the bin, with no half-written record
  // or temp file in bin/meta.
  EXPECT_TRUE(fs::is_empty(root / platform::FsPath("bin/posts")));
  EXPECT_TRUE(fs::is_empty(root / platform::FsPath("bin/meta")));
  // Gives write permission back, so the cleanup after the test meets an ordinary folder.
  if (!disk.Mounted()) fs::permissions(root / platform::FsPath("bin/meta"), fs::perms(0755));
}

// A kill between the record and the move, or inside the record's write: the
// next start removes what belongs to no move, and keeps whole entries.
TEST_F(RecycleBin, StartRemovesWhatAKillLeftOfAMove) {
  const std::string cut = MakePost("2024-01-03-cut", "---\ntitle: cut\n---\n");
  const std::string done = MakePost("2024-01-04-done", "---\ntitle: done\n---\n");
  ASSERT_TRUE(recycle::MoveToRecycle("done", done, "done"));
  // The record of "cut" was written, then the process died before the move.
  ASSERT_TRUE(recycle::MoveToRecycle("cut", cut, "cut"));
  // Undoes just the folder's half of the finished move. What is left is a record in bin/meta, no
  // folder in bin/posts and the post at its original path, the state that marks the record as
  // stale.
  fs::rename(tmp_ / platform::FsPath("bin/posts/cut"), cut);
  // The name and the broken-off JSON imitate a record whose temp file was not yet renamed into
  // place.
  WriteAll(tmp_ / platform::FsPath("bin/meta/.other.json.tmp-Ab12Cd"), "{\"slug\": \"oth");
  // A record whose post is gone from both places stays, for the person to see.
  WriteAll(tmp_ / platform::FsPath("bin/meta/lost.json"), ReadAll(tmp_ / platform::FsPath("bin/meta/done.json")));
  // Plays the next start of the program; the cleanup is part of InitRecycleBin. It has to tell
  // apart the stale record, the leftover temp file, a complete entry and a record whose post is in
  // neither place.
  recycle::InitRecycleBin();
  std::vector<std::string> meta;
  for (const auto& e : fs::directory_iterator(tmp_ / platform::FsPath("bin/meta"))) meta.push_back(e.path().filename().string());
  std::sort(meta.begin(), meta.end());
  // done.json is whole; lost.json names done's original path, which is free.
  EXPECT_EQ(meta, (std::vector<std::string>{"done.json", "lost.json"}));
  EXPECT_EQ(ReadAll(fs::path(cut) / platform::FsPath("index.md")), "---\ntitle: cut\n---\n");
  // Shows why the stale record has to go: while cut.json exists the name counts as taken, and the
  // new deletion would get a suffixed one.
  auto again = recycle::MoveToRecycle("cut", cut, "cut");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(fs::exists(tmp_ / platform::FsPath("bin/meta/cut.json")));  // the slug's own name, not a suffixed one
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("bin/posts/cut/index.md")), "---\ntitle: cut\n---\n");
}

// A move across file systems killed at each of its steps, in both
// directions: the next start leaves the post whole in exactly one place, and
// no hidden name behind.
TEST_F(RecycleBin, StartSettlesAMoveAcrossFileSystemsCutAtAnyStep) {
  // The side on which the complete post must end up after the restart.
  enum class Where { Content, Bin };
  // The rows follow the steps of a copying move. The copy grows under .name.partial at the
  // destination; when it is whole, the source is renamed to .name.moving; the copy then takes its
  // real name and the retired source is deleted. So without a .moving name the source still counts
  // and the partial copy is dropped, while with one the copy counts and the retired source is
  // dropped, even if half of it is already gone.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> folders;  // path below tmp_, whole (else half a copy)
    // Whether bin/meta/p.json exists. Just the last row has none: there the post is already back
    // in place and the retired bin folder is all that remains to clear.
    bool record;
    Where expect;
  } cases[] = {
      {"delete: copy cut short", {{"content/2024/2024-01-05-p", true}, {"bin/posts/.p.partial", false}}, true,
       Where::Content},
      {"delete: copy whole, original retired",
       {{"content/2024/.2024-01-05-p.moving", true}, {"bin/posts/.p.partial", true}}, true, Where::Bin},
      {"delete: copy in place, original half removed",
       {{"content/2024/.2024-01-05-p.moving", false}, {"bin/posts/p", true}}, true, Where::Bin},
      {"restore: copy cut short", {{"bin/posts/p", true}, {"content/2024/.2024-01-05-p.partial", false}}, true,
       Where::Bin},
      {"restore: copy whole, bin folder retired",
       {{"bin/posts/.p.moving", true}, {"content/2024/.2024-01-05-p.partial", true}}, true, Where::Content},
      {"restore: copy in place, bin folder half removed",
       {{"bin/posts/.p.moving", false}, {"content/2024/2024-01-05-p", true}}, true, Where::Content},
      {"restore: record removed, bin folder left", {{"bin/posts/.p.moving", true}, {"content/2024/2024-01-05-p", true}},
       false, Where::Content},
  };
  const fs::path original = tmp_ / platform::FsPath("content/2024/2024-01-05-p");
  // A half copy gets index.md but no img/a.png. Finding these three names therefore proves that
  // the complete folder was kept and not the broken one.
  const std::vector<std::string> whole = {"img", "img/a.png", "index.md"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_ / platform::FsPath("bin"));
    fs::remove_all(tmp_ / platform::FsPath("content"));
    // Creates the empty bin folders so the row's state can be laid out in them. The second call
    // below is the restart that is being checked.
    recycle::InitRecycleBin();
    for (const auto& [path, complete] : c.folders) {
      WriteAll(tmp_ / path / platform::FsPath("index.md"), "---\ntitle: p\n---\n");
      // Leaving the image out is what makes a folder half a copy. It stands both for a copy cut
      // short and for a retired source that was partly deleted.
      if (complete) WriteAll(tmp_ / path / platform::FsPath("img/a.png"), "png");
    }
    if (c.record) WriteAll(tmp_ / platform::FsPath("bin/meta/p.json"), Record("p", original.string(), "2024-01-31T10:00:00+08:00",
                                                           "2024-03-01T10:00:00+08:00"));
    recycle::InitRecycleBin();
    if (c.expect == Where::Content) {
      EXPECT_EQ(Snapshot(original), whole);
      EXPECT_EQ(Snapshot(tmp_ / platform::FsPath("bin")), (std::vector<std::string>{"meta", "posts"}));
    } else {
      EXPECT_EQ(Snapshot(tmp_ / platform::FsPath("bin/posts")), (std::vector<std::string>{"p", "p/img", "p/img/a.png", "p/index.md"}));
      EXPECT_TRUE(fs::exists(tmp_ / platform::FsPath("bin/meta/p.json")));
      // Nothing but the year folder may be left in content, so the hidden .moving name must be
      // gone as well.
      EXPECT_EQ(Snapshot(tmp_ / platform::FsPath("content")), (std::vector<std::string>{"2024"}));
    }
  }
}

// The hidden names of a move in progress are no post and no bin entry.
TEST_F(RecycleBin, ReadersSkipTheHiddenNamesOfAMove) {
  // The posts module searches this folder, so it has to be set before the listing and the lookup
  // below.
  config::CONTENT_DIR = (tmp_ / platform::FsPath("content")).string();
  MakePost("2024-01-06-kept", "---\ntitle: kept\nslug: kept\n---\n");
  MakePost(".2024-01-07-gone.moving", "---\ntitle: gone\nslug: gone\n---\n");
  MakePost(".2024-01-08-new.partial", "---\ntitle: new\nslug: new\n---\n");
  recycle::InitRecycleBin();
  // A visible folder without a record would be reported as a problem, as "orphan" is in the purge
  // test. The hidden name must appear neither as an entry nor as a problem.
  WriteAll(tmp_ / platform::FsPath("bin/posts/.x.partial/index.md"), "x");
  std::vector<std::string> slugs;
  for (const auto& p : corveldesk::posts::ListPosts("", 1, 10, true).Items) slugs.push_back(p.Slug);
  EXPECT_EQ(slugs, std::vector<std::string>{"kept"});
  // The retired post is complete and carries its own slug line, so a lookup by slug has to pass
  // over it by its folder name.
  EXPECT_FALSE(corveldesk::posts::GetPost("gone"));
  const recycle::Listing bin = recycle::ListRecycleBin();
  EXPECT_TRUE(bin.Entries.empty());
  EXPECT_TRUE(bin.Problems.empty());
}

// Builds one entry for each state the purge has to tell apart. Entries with a readable expiry in
// the past go; those with an unreadable record, an unreadable date or no record stay and are
// reported; files that do not have the form of an entry are left alone without a report.
TEST_F(RecycleBin, PurgeRemovesExpiredEntriesAndNothingElse) {
  if (!LinksWork()) GTEST_SKIP() << "this system makes no symbolic links (Wine: \"Function not implemented\")";
  const fs::path bin = tmp_ / platform::FsPath("bin");
  // Deleted 31 January 10:00 +08:00: expires 1 March 10:00 +08:00, 02:00 UTC.
  ASSERT_TRUE(recycle::MoveToRecycle("old", MakePost("2024-01-01-old", "old"), "Old"));
  ASSERT_TRUE(PinClock("Asia/Shanghai", 2024, 2, 15, 10, 0, 0));
  // Deleted on 15 February, so it expires on 16 March and must outlive both purges below.
  ASSERT_TRUE(recycle::MoveToRecycle("new", MakePost("2024-01-02-new", "new"), "New"));
  WriteAll(bin / platform::FsPath("posts/broken/index.md"), "b");
  WriteAll(bin / platform::FsPath("meta/broken.json"), "{\"slug\": ");
  WriteAll(bin / platform::FsPath("posts/undated/index.md"), "u");
  WriteAll(bin / platform::FsPath("meta/undated.json"), Record("undated", "/x", "2024-01-01T00:00:00Z", "soon"));
  WriteAll(bin / platform::FsPath("posts/orphan/index.md"), "o");
  // An expired record with no folder is purged like a normal entry and is not a problem, because
  // nothing is left to keep.
  WriteAll(bin / platform::FsPath("meta/gone.json"), Record("gone", "/x", "2023-01-01T00:00:00Z", "2023-02-01T00:00:00Z"));
  WriteAll(bin / platform::FsPath("posts/far/index.md"), "f");
  WriteAll(bin / platform::FsPath("meta/far.json"), Record("far", "/x", "2023-01-01T00:00:00Z", "2999-01-01T00:00:00Z"));
  WriteAll(bin / platform::FsPath("posts/stray.txt"), "s");
  WriteAll(bin / platform::FsPath("meta/notes.txt"), "n");
  WriteAll(bin / platform::FsPath("README"), "r");
  // An expired entry whose folder is a link to posts elsewhere: only the link may go.
  WriteAll(tmp_ / platform::FsPath("outside/keep.md"), "k");
  // Deleting this entry must remove the link and not walk into its target; outside/keep.md is
  // checked at the end for that reason.
  fs::create_directory_symlink(tmp_ / platform::FsPath("outside"), bin / platform::FsPath("posts/linked"));
  WriteAll(bin / platform::FsPath("meta/linked.json"), Record("linked", "/x", "2023-01-01T00:00:00Z", "2023-02-01T00:00:00+08:00"));

  // Generic because purged entries and problems are different types that both have a Name. Sorting
  // takes the order of the result out of the comparison.
  auto names = [](const auto& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // One second before the entry "old" expires, so it must still be there. The two entries with
  // expiries in 2023 go in this run.
  auto early = recycle::PurgeExpired(At("2024-03-01T01:59:59Z"));
  EXPECT_EQ(names(early.Purged), (std::vector<std::string>{"gone", "linked"}));
  EXPECT_EQ(names(early.Problems), (std::vector<std::string>{"broken", "orphan", "undated"}));
  EXPECT_TRUE(early.Errors.empty());
  EXPECT_TRUE(fs::exists(bin / platform::FsPath("posts/old/index.md")));

  // Written with +08:00 this is 02:00 UTC, the exact expiry. An entry is therefore due at that
  // instant and not a second later.
  auto due = recycle::PurgeExpired(At("2024-03-01T10:00:00+08:00"));
  ASSERT_EQ(names(due.Purged), (std::vector<std::string>{"old"}));
  EXPECT_EQ(due.Purged[0].Slug, "old");
  EXPECT_EQ(due.Purged[0].DeletedAt, "2024-01-31T10:00:00+08:00");
  // The same three as in the first run: reporting a problem neither removes the entry nor silences
  // it the next time.
  EXPECT_EQ(names(due.Problems), (std::vector<std::string>{"broken", "orphan", "undated"}));
  EXPECT_EQ(Snapshot(bin), (std::vector<std::string>{"README", "meta", "meta/broken.json", "meta/far.json",
                                                     "meta/new.json", "meta/notes.txt", "meta/undated.json", "posts",
                                                     "posts/broken", "posts/broken/index.md", "posts/far",
                                                     "posts/far/index.md", "posts/new", "posts/new/index.md",
                                                     "posts/orphan", "posts/orphan/index.md", "posts/stray.txt",
                                                     "posts/undated", "posts/undated/index.md"}));
  EXPECT_EQ(ReadAll(tmp_ / platform::FsPath("outside/keep.md")), "k");
  // A missing bin is an empty one.
  config::RECYCLE_DIR = (tmp_ / platform::FsPath("nothing")).string();
  // Purging must cope with a bin that does not exist yet and must not create it, unlike
  // InitRecycleBin.
  auto none = recycle::PurgeExpired(At("2099-01-01T00:00:00Z"));
  EXPECT_TRUE(none.Purged.empty() && none.Problems.empty() && none.Errors.empty());
  EXPECT_FALSE(fs::exists(tmp_ / platform::FsPath("nothing")));
}

TEST_F(RecycleBin, RestorePutsThePostBackOrRefusesChangingNothing) {
  if (!LinksWork()) GTEST_SKIP() << "this system makes no symbolic links (Wine: \"Function not implemented\")";
  config::CONTENT_DIR = (tmp_ / platform::FsPath("content")).string();
  const fs::path bin = tmp_ / platform::FsPath("bin");
  const std::string src = MakePost("2024-01-01-hello", "---\ntitle: Hello\n---\nbody");
  ASSERT_TRUE(recycle::MoveToRecycle("hello", src, "Hello"));
  EXPECT_FALSE(corveldesk::posts::GetPost("hello"));
  // Kept so that the genuine record can be written back after each forged one.
  const std::string record = ReadAll(bin / platform::FsPath("meta/hello.json"));
  using Kind = recycle::RestoreError::Kind;

  // Gives the forged paths an existing folder to point to, so a refusal comes from the place and
  // not from a missing parent.
  WriteAll(tmp_ / platform::FsPath("elsewhere/.keep"), "");
  WriteAll(bin / platform::FsPath("meta/broken.json"), "not json");
  auto before = Snapshot(tmp_);
  // Names that match no entry, among them "hello.json", since an entry is addressed without the
  // extension, and a path that would reach a real record by a detour. All five are answered as
  // unknown.
  for (const char* name : {"nope", "", "..", "../meta/hello", "hello.json"}) {
    SCOPED_TRACE(name);
    auto r = recycle::RestoreFromRecycle(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Unknown);
  }
  EXPECT_EQ(recycle::RestoreFromRecycle("broken").error().kind, Kind::Unreadable);
  // Hand-edited records that point outside the posts.
  const std::string c = config::CONTENT_DIR;
  // The cases are another folder, a way out through "..", the content folder itself in two
  // spellings, a relative path, and a sibling whose name merely begins with "content". The last
  // one would pass a plain comparison of string prefixes.
  for (const std::string& path : {(tmp_ / platform::FsPath("elsewhere/x")).string(), c + "/../elsewhere/x", c, c + "/.",
                                  std::string("relative/x"), (tmp_ / platform::FsPath("content-other/x")).string()}) {
    SCOPED_TRACE(path);
    WriteAll(bin / platform::FsPath("meta/hello.json"), Record("hello", path, "2024-01-31T10:00:00+08:00", "2024-03-01T10:00:00+08:00"));
    auto r = recycle::RestoreFromRecycle("hello");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Outside) << r.error().text;
    WriteAll(bin / platform::FsPath("meta/hello.json"), record);
    // Compares names only, so rewriting the record does not disturb it. It shows that a refusal
    // creates no folders, such as content-other.
    EXPECT_EQ(Snapshot(tmp_), before);
  }
  // A link inside the posts that leads out counts as outside too.
  fs::create_directory_symlink(tmp_ / platform::FsPath("elsewhere"), tmp_ / platform::FsPath("content/2023"));
  // As text this path lies inside the content folder; only following the link 2023 shows that it
  // leads to elsewhere. The check therefore has to resolve links before it compares.
  WriteAll(bin / platform::FsPath("meta/hello.json"), Record("hello", c + "/2023/x", "2024-01-31T10:00:00+08:00", "2024-03-01T10:00:00+08:00"));
  EXPECT_EQ(recycle::RestoreFromRecycle("hello").error().kind, Kind::Outside);
  // Removes the link itself and leaves its target. It has to go before the successful restore
  // below.
  fs::remove(tmp_ / platform::FsPath("content/2023"));
  WriteAll(bin / platform::FsPath("meta/hello.json"), record);

  // The year folder went away meanwhile: it is made again.
  fs::remove_all(tmp_ / platform::FsPath("content/2024"));
  auto restored = recycle::RestoreFromRecycle("hello");
  ASSERT_TRUE(restored) << restored.error().text;
  EXPECT_EQ(restored->Was.Title, "Hello");
  EXPECT_EQ(restored->Was.OriginalPath, src);
  EXPECT_EQ(restored->Path, src);
  EXPECT_EQ(restored->Slug, "hello");
  EXPECT_FALSE(restored->Renamed);
  auto post = corveldesk::posts::GetPost("hello");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->DirPath, src);
  EXPECT_EQ(corveldesk::posts::ListPosts("", 1, 10, true).Total, 1);
  EXPECT_FALSE(fs::exists(bin / platform::FsPath("posts/hello")));
  EXPECT_FALSE(fs::exists(bin / platform::FsPath("meta/hello.json")));
  // A restore uses the entry up, so asking for it again is the same as asking for a name that was
  // never there.
  EXPECT_EQ(recycle::RestoreFromRecycle("hello").error().kind, Kind::Unknown);
}

// When the folder or the slug is in use, the restored post gets a number on both, even if just one
// of them clashes. The number is the first that is free for both, from 2 on: with hello and
// hello-2 present it becomes 3.
TEST_F(RecycleBin, RestoreComesBackBesideAPostThatTookItsPlaceOrSlug) {
  config::CONTENT_DIR = (tmp_ / platform::FsPath("content")).string();
  const std::string c = config::CONTENT_DIR + "/2024/";
  const std::string withLine = "---\ntitle: Hello\nslug: hello\ntags: [a]\n---\nbody\n";
  struct Case {
    std::string name;
    std::string file;                       // the deleted post's index.md
    std::vector<std::string> squatters;     // folder:file of posts that came after it
    std::string wantFolder, wantSlug;
  } cases[] = {
      {"folder taken", withLine, {"2024-01-01-hello:---\nslug: other\n---\n"}, "2024-01-01-hello-2", "hello-2"},
      {"slug taken elsewhere", withLine, {"2024-05-05-new:---\nslug: hello\n---\n"}, "2024-01-01-hello-2", "hello-2"},
      {"folder and -2 taken", withLine,
       {"2024-01-01-hello:---\nslug: a\n---\n", "2024-01-01-hello-2:---\nslug: b\n---\n"}, "2024-01-01-hello-3",
       "hello-3"},
      {"slug from the folder", "---\ntitle: Hello\n---\nbody\n", {"2024-01-01-hello:---\ntitle: x\n---\n"},
       "2024-01-01-hello-2", "hello-2"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Clears the previous row's posts and bin together. The configured paths remain valid as text,
    // and the folders are created again when something is written to them.
    fs::remove_all(tmp_);
    const std::string src = MakePost("2024-01-01-hello", k.file);
    ASSERT_TRUE(recycle::MoveToRecycle("hello", src, "Hello"));
    std::map<std::string, std::string> others;
    for (const std::string& sq : k.squatters) {
      // Splits at the first colon. The folder names contain none, while the file text after it
      // does, as in "slug: other".
      const size_t colon = sq.find(':');
      MakePost(sq.substr(0, colon), sq.substr(colon + 1));
      others[sq.substr(0, colon)] = sq.substr(colon + 1);
    }

    auto r = recycle::RestoreFromRecycle("hello");
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r->Renamed);
    EXPECT_EQ(r->Path, platform::CleanPath(c + k.wantFolder));
    EXPECT_EQ(r->Slug, k.wantSlug);
    auto post = corveldesk::posts::GetPost(k.wantSlug);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->DirPath, platform::CleanPath(c + k.wantFolder));
    // Only the slug line changed; the posts that came later are untouched.
    std::string want = k.file;
    // Eleven is the length of "slug: hello". In the last row the file has no slug line, so nothing
    // is replaced and the file must come back unchanged: its slug hello-2 follows from the new
    // folder name alone.
    if (size_t at = want.find("slug: hello"); at != std::string::npos) want.replace(at, 11, "slug: " + k.wantSlug);
    EXPECT_EQ(ReadAll(fs::path(c + k.wantFolder) / platform::FsPath("index.md")), want);
    // The restored post has to give way, so the posts that came later keep their folders and their
    // content.
    for (const auto& [folder, file] : others) EXPECT_EQ(ReadAll(fs::path(c + folder) / platform::FsPath("index.md")), file);
    EXPECT_FALSE(fs::exists(tmp_ / platform::FsPath("bin/meta/hello.json")));
  }
}

// A title of 5 MiB is larger than the 4 MiB a record may have, so stored whole it would make the
// record unreadable and the post could not be restored. The title in the record is cut to a field
// limit instead.
TEST_F(RecycleBin, AHugeTitleStillLeavesARecordThatReadsBack) {
  config::CONTENT_DIR = (tmp_ / "content").string();
  const std::string title(5u << 20, 'T');
  const std::string src = MakePost("2024-01-01-big", "---\ntitle: " + title + "\n---\n");
  ASSERT_TRUE(recycle::MoveToRecycle("big", src, title));
  auto listing = recycle::ListRecycleBin();
  EXPECT_TRUE(listing.Problems.empty());
  ASSERT_EQ(listing.Entries.size(), 1u);
  EXPECT_EQ(listing.Entries[0].Title, title.substr(0, recycle::kMaxRecordFieldBytes));
  auto back = recycle::RestoreFromRecycle("big");
  ASSERT_TRUE(back) << back.error().text;
  // The 16 bytes are the text around the title: 11 for the opening line with "title: " and 5 for
  // the newline and closing line.
  EXPECT_EQ(ReadAll(fs::path(src) / "index.md").size(), title.size() + 16);  // the post itself is whole
}

TEST(RecycleRecord, ReadsRFC3339Times) {
  using namespace std::chrono;
  // 02:00 UTC on 1 March 2024. The rows with this value write the same instant in other ways:
  // 10:00 at +08:00 is eight hours ahead, and 21:00 at -05:00 is still the evening of 29 February.
  const sys_seconds base = sys_days(2024y / 3 / 1) + 2h;
  struct Case {
    const char* text;
    // nullopt means the text is refused as a whole: a day that does not exist, no offset, an
    // offset without a colon, or characters after the end. Allowed are a space in place of T, a
    // small z, and a fraction, which is dropped.
    std::optional<sys_seconds> want;
  } cases[] = {
      {"2024-03-01T02:00:00Z", base},
      {"2024-03-01T10:00:00+08:00", base},
      {"2024-02-29T21:00:00-05:00", base},
      {"2024-03-01T02:00:00.250Z", base},
      {"2024-03-01 02:00:00z", base},
      {"2999-12-31T23:59:59Z", sys_days(2999y / 12 / 31) + 23h + 59min + 59s},
      {"2024-02-30T02:00:00Z", std::nullopt},
      {"2024-03-01T02:00:00", std::nullopt},
      {"2024-03-01T02:00:00+0800", std::nullopt},
      {"2024-03-01T02:00:00Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compares the optionals directly, so a refused text and a wrong instant both fail. The year
    // 2999 fits because the result counts seconds; a signed 64-bit count of nanoseconds from 1970
    // ends in 2262.
    EXPECT_EQ(recycle::detail::parseRFC3339(c.text), c.want);
  }
}

// The bin reads only regular records of a bounded size, never follows a link
// below its root, and refuses to sit inside the published content folder.
TEST_F(RecycleBin, RecordsAndFoldersThatLeadElsewhereAreRefused) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFOs, and Wine makes no symbolic links";
#else
  const fs::path bin = tmp_ / platform::FsPath("bin");
  recycle::InitRecycleBin();
  WriteAll(bin / platform::FsPath("posts/zero/index.md"), "z");
  // Reading through this link would never reach an end, so the record has to be recognized as a
  // link before it is opened for reading.
  fs::create_symlink("/dev/zero", bin / platform::FsPath("meta/zero.json"));
  WriteAll(bin / platform::FsPath("posts/fifo/index.md"), "f");
  // Opening a FIFO to read normally waits until someone writes to it, so a reader that does not
  // check the file type first would hang here.
  ASSERT_EQ(mkfifo((bin / platform::FsPath("meta/fifo.json")).c_str(), 0644), 0);
  WriteAll(bin / platform::FsPath("posts/huge/index.md"), "h");
  // One byte over the limit. The content is blanks, so the cause must name the size and not a JSON
  // error.
  WriteAll(bin / platform::FsPath("meta/huge.json"), std::string(recycle::kMaxRecordBytes + 1, ' '));
  const recycle::Listing listing = recycle::ListRecycleBin();
  EXPECT_TRUE(listing.Entries.empty());
  std::vector<std::pair<std::string, std::string>> problems;
  for (const auto& p : listing.Problems) problems.emplace_back(p.Name, p.Cause);
  // Problems are expected in order of name, although the records were made in another order. For
  // zero the cause is "link" and not the kind of file behind it, which shows the link was not
  // followed.
  EXPECT_EQ(problems, (std::vector<std::pair<std::string, std::string>>{
                          {"fifo", "record cannot be read: not a regular file (fifo)"},
                          {"huge", "record cannot be read: larger than 4 MiB"},
                          {"zero", "record cannot be read: link"}}));

  // The root may be a link; a linked folder below it is refused.
  fs::create_directories(tmp_ / platform::FsPath("elsewhere"));
  // A person may keep the bin on another disk through a link at its root. A link at bin/posts is
  // different: posts would be moved to and purged from a folder that is not the bin's own.
  fs::create_directory_symlink(bin, tmp_ / platform::FsPath("binlink"));
  config::RECYCLE_DIR = (tmp_ / platform::FsPath("binlink")).string();
  EXPECT_NO_THROW(recycle::InitRecycleBin());
  fs::create_directories(tmp_ / platform::FsPath("bin2"));
  fs::create_directory_symlink(tmp_ / platform::FsPath("elsewhere"), tmp_ / platform::FsPath("bin2/posts"));
  config::RECYCLE_DIR = (tmp_ / platform::FsPath("bin2")).string();
  EXPECT_THROW(recycle::InitRecycleBin(), std::runtime_error);

  struct Case {
    fs::path content, recycle;
    // True when either folder lies within the other or both are the same: in the third row the bin
    // folder contains the content folder. The neighbour content-bin merely shares the first
    // letters of the name and is allowed.
    bool inside;
  } cases[] = {
      {tmp_ / platform::FsPath("content"), tmp_ / platform::FsPath("bin"), false},
      {tmp_ / platform::FsPath("content"), tmp_ / platform::FsPath("content/recycle"), true},
      {tmp_ / platform::FsPath("content/posts"), tmp_, true},
      {tmp_ / platform::FsPath("content"), tmp_ / platform::FsPath("content"), true},
      {tmp_ / platform::FsPath("content"), tmp_ / platform::FsPath("content-bin"), false},
      {tmp_ / platform::FsPath("content"), tmp_ / platform::FsPath("lnk/bin"), true},  // through a link into the content folder
  };
  // Made before the loop because the last row needs the link to resolve it. The folder bin behind
  // the link does not exist, so the check must cope with a path whose end is missing.
  fs::create_directory_symlink(tmp_ / platform::FsPath("content"), tmp_ / platform::FsPath("lnk"));
  const std::string src = MakePost("2024-01-02-kept", "---\ntitle: kept\n---\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recycle.string());
    config::CONTENT_DIR = c.content.string();
    config::RECYCLE_DIR = c.recycle.string();
    EXPECT_EQ(recycle::BinInsideContent(), c.inside);
    if (c.inside) {
      // The refusal comes back as an error. Just the refused rows try a move, so the one post is
      // still there for the following rows and for the final check.
      EXPECT_FALSE(recycle::MoveToRecycle("kept", src, "kept"));
    }
  }
  EXPECT_TRUE(fs::exists(fs::path(src) / platform::FsPath("index.md")));
#endif
}

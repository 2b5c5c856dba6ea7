#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "botdesk/internal/sessions/sessions.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/posts/posts.hpp"
#include "tests/support/tgemu.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using testsupport::ReadAll;
namespace sessions = botdesk::sessions;
using sessions::Session;

namespace {

// Every file under root with its bytes, to show that nothing changed.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).string()] = e.is_regular_file() ? ReadAll(e.path()) : "<dir>";
  }
  return out;
}

void ExpectSameSession(const Session& a, const Session& b) {
  EXPECT_EQ(a.Title, b.Title);
  EXPECT_EQ(a.Slug, b.Slug);
  EXPECT_EQ(a.Content, b.Content);
  EXPECT_EQ(a.Categories, b.Categories);
  EXPECT_EQ(a.Tags, b.Tags);
  EXPECT_EQ(a.Author, b.Author);
  EXPECT_EQ(a.Draft, b.Draft);
}

// A content folder in a temp folder, with the store's clock pinned to 9 March 2025.
class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testsupport::TempDir::Create("sessions");
    ASSERT_TRUE(dir) << dir.error();
    tmp_ = std::move(*dir);
    root_ = tmp_.path();
    corveldesk::config::CONTENT_DIR = root_.string();
    saved_now_ = corveldesk::posts::detail::now;
    corveldesk::posts::detail::now = [] { return platform::FromLocal({.year = 2025, .month = 3, .day = 9, .hour = 12}); };
  }
  void TearDown() override {
    corveldesk::posts::detail::now = saved_now_;
    corveldesk::config::CONTENT_DIR.clear();
  }

  // Writes a post file as another program (or an earlier save) left it.
  void WritePost(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel));
    std::ofstream(root_ / rel / "index.md", std::ios::binary) << text;
  }

  testsupport::TempDir tmp_;
  fs::path root_;
  std::function<std::chrono::system_clock::time_point()> saved_now_;
};

}  // namespace

TEST(SessionTable, CreatesSharesAndClears) {
  constexpr int64_t a = 1001, b = -1002;
  sessions::ClearSession(a);  // a chat without a session: nothing happens
  EXPECT_FALSE(sessions::HasSession(a));

  auto s = sessions::GetSession(a);
  EXPECT_TRUE(sessions::HasSession(a));
  ExpectSameSession(*s, Session{.Title = "", .Slug = "", .Content = "", .Categories = {}, .Tags = {},
                                .Author = "suvane", .Draft = true});
  s->Title = "T";
  EXPECT_EQ(sessions::GetSession(a), s);  // the very record, not a copy
  EXPECT_EQ(sessions::GetSession(a)->Title, "T");

  EXPECT_FALSE(sessions::HasSession(b));  // chats are independent
  sessions::GetSession(b)->Title = "other";
  EXPECT_EQ(s->Title, "T");

  sessions::ClearSession(a);
  EXPECT_FALSE(sessions::HasSession(a));
  EXPECT_TRUE(sessions::HasSession(b));
  EXPECT_EQ(s->Title, "T");  // a caller's reference outlives the table entry
  EXPECT_TRUE(sessions::GetSession(a)->Title.empty());
  sessions::ClearSession(a);
  sessions::ClearSession(b);
}

TEST(SessionAppend, StartsEachPieceOnItsOwnLine) {
  struct Case {
    std::string before, piece, want;
  } cases[] = {
      {"", "first", "first"},
      {"old last line", "new", "old last line\nnew"},
      {"ends with lf\n", "new", "ends with lf\nnew"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    Session s{.Content = c.before};
    sessions::Append(s, c.piece);
    EXPECT_EQ(s.Content, c.want);
  }
}

TEST_F(SaveTest, CreatesPostWithSavingCommandsDraftFlag) {
  // An unrelated post without a slug line: its slug comes from its folder, never empty.
  WritePost("2024/2024-01-01-other", "---\ntitle: Other\ndate: 2024-01-01\ndraft: false\n---\nkeep\n");
  const Session s{.Title = "Hello", .Slug = "", .Content = "body", .Categories = {"c1", "c2"}, .Tags = {"t"},
                  .Author = "me", .Draft = true};
  ASSERT_TRUE(sessions::Save(s, false));
  EXPECT_EQ(ReadAll(root_ / "2025/2025-03-09-hello/index.md"),
            "---\ntitle: Hello\ndate: 2025-03-09\nslug: \ndraft: false\ncategories:\n  - c1\n  - c2\n"
            "tags:\n  - t\nauthor: me\n---\nbody\n");
  EXPECT_EQ(ReadAll(root_ / "2024/2024-01-01-other/index.md"),
            "---\ntitle: Other\ndate: 2024-01-01\ndraft: false\n---\nkeep\n");

  // An empty slug never finds the post just made: a second save creates again.
  const Session again{.Title = "Second", .Slug = "", .Content = ""};
  ASSERT_TRUE(sessions::Save(again, true));
  EXPECT_EQ(ReadAll(root_ / "2025/2025-03-09-second/index.md"),
            "---\ntitle: Second\ndate: 2025-03-09\nslug: \ndraft: true\nauthor: suvane\n---\n\n");
}

TEST_F(SaveTest, UpdatesExistingPostInPlace) {
  const std::string original =
      "---\ntitle: Old\ndate: 2024-05-06T10:00:00+08:00\nslug: 2024-05-06-old\ndraft: true\n"
      "categories:\n  - x\nauthor: someone\nai_comment: nice\npid: 7\n---\n\nold body\n";
  struct Case {
    const char* name;
    std::string content;
    bool isDraft;
    std::string want;
  } cases[] = {
      {"new body, published", "new <body>", false,
       "---\ntitle: New\ndate: 2024-05-06T10:00:00+08:00\nslug: 2024-05-06-old\ndraft: false\n"
       "categories:\n  - a\ntags:\n  - t1\n  - t2\nauthor: suvane\nai_comment: nice\npid: 7\n---\nnew <body>\n"},
      {"empty content empties the body", "", true,
       "---\ntitle: New\ndate: 2024-05-06T10:00:00+08:00\nslug: 2024-05-06-old\ndraft: true\n"
       "categories:\n  - a\ntags:\n  - t1\n  - t2\nauthor: suvane\nai_comment: nice\npid: 7\n---\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePost("2024/2024-05-06-old", original);
    const Session s{.Title = "New", .Slug = "2024-05-06-old", .Content = c.content, .Categories = {"a"},
                    .Tags = {"t1", "t2"}, .Author = "suvane", .Draft = !c.isDraft};
    ASSERT_TRUE(sessions::Save(s, c.isDraft));
    EXPECT_EQ(ReadAll(root_ / "2024/2024-05-06-old/index.md"), c.want);
    // Folder kept, nothing created for today.
    EXPECT_EQ(Snapshot(root_).size(), 3u);  // 2024, its post folder, index.md
  }
}

TEST_F(SaveTest, FailedSaveChangesNothing) {
  fs::create_directories(root_ / "2025/2025-03-09-taken");  // left behind, without index.md
  const auto before = Snapshot(root_);
  const Session s{.Title = "Taken", .Slug = "2025-03-08-taken", .Content = "text", .Tags = {"t"}};
  auto saved = sessions::Save(s, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Post already exists at " + (root_ / "2025/2025-03-09-taken").string());
  EXPECT_EQ(Snapshot(root_), before);
}

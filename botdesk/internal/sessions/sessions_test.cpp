#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fspath.hpp"
#include <sys/stat.h>  // mkfifo

#include "botdesk/internal/sessions/sessions.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/posts/posts.hpp"
#include "tests/support/tgemu.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
namespace sessions = botdesk::sessions;
using sessions::Session;

namespace {
// Modes are POSIX's; Windows keeps owner-only access lists instead, which
// the platform tests check where the system keeps them.
constexpr bool kModes = platform::kPathSeparator == '/';
}  // namespace

namespace {

// Every file under root with its bytes, to show that nothing changed.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out[fs::relative(e.path(), root).generic_string()] = e.is_regular_file() ? ReadAll(e.path()) : "<dir>";
  }
  return out;
}

// One block holding text, as a message of the session would add it.
std::vector<sessions::Block> Text(std::string markdown, int64_t messageID = 0) {
  return {sessions::Block{.Parts = {sessions::Part{.MessageID = messageID, .Text = std::move(markdown)}}}};
}

void ExpectSameSession(const Session& a, const Session& b) {
  EXPECT_EQ(a.Title, b.Title);
  EXPECT_EQ(a.Slug, b.Slug);
  EXPECT_EQ(a.Blocks, b.Blocks);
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
    // The clock has to be read before the next line replaces it, or TearDown would put the pinned
    // one back.
    saved_now_ = corveldesk::posts::detail::now;
    corveldesk::posts::detail::now = [] { return platform::FromLocal({.year = 2025, .month = 3, .day = 9, .hour = 12}); };
  }
  // The clock and the content folder are globals that outlive the fixture, so a later test in the
  // same process would otherwise inherit them.
  void TearDown() override {
    corveldesk::posts::detail::now = saved_now_;
    corveldesk::config::CONTENT_DIR.clear();
  }

  // Writes a post file as another program (or an earlier save) left it.
  void WritePost(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel));
    std::ofstream(root_ / rel / platform::FsPath("index.md"), std::ios::binary) << text;
  }

  // Held as a member so that the folder's owner lives through the whole test body; root_ is just
  // its path.
  testsupport::TempDir tmp_;
  fs::path root_;
  std::function<std::chrono::system_clock::time_point()> saved_now_;
};

}  // namespace

TEST(SessionTable, CreatesSharesAndClears) {
  constexpr int64_t a = 1001, b = -1002;
  sessions::ClearSession(a);  // a chat without a session: nothing happens
  EXPECT_FALSE(sessions::HasSession(a));
  EXPECT_EQ(sessions::FindSession(a), nullptr);  // looking creates nothing
  EXPECT_FALSE(sessions::HasSession(a));

  auto s = sessions::GetSession(a);
  EXPECT_TRUE(sessions::HasSession(a));
  ExpectSameSession(*s, Session{.Title = "", .Slug = "", .Blocks = {}, .Categories = {}, .Tags = {},
                                .Author = "", .Draft = true});
  s->Title = "T";
  EXPECT_EQ(sessions::GetSession(a), s);  // the very record, not a copy
  EXPECT_EQ(sessions::FindSession(a), s);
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

TEST(SessionBlocks, MessagesPhotosAndAlbumsAreBlocksApart) {
  Session s;
  sessions::AppendText(s, 10, "游船。\n第二行");
  sessions::AppendImage(s, 11, "", {.Image = "/uploads/2025/a.jpg", .Text = "**湖**", .Alt = "湖"});
  sessions::AppendText(s, 12, "我们从…");
  // An album's parts come in any order and land in one block, by message id.
  sessions::AppendImage(s, 15, "g1", {.Image = "/u/c.jpg", .Alt = "image"});
  sessions::AppendImage(s, 13, "g1", {.Image = "/u/b.jpg", .Text = "第一张", .Alt = "第一张"});
  sessions::AppendImage(s, 16, "", {.Image = "/u/d.jpg", .Alt = "image"});
  ASSERT_EQ(s.Blocks.size(), 5u);
  EXPECT_EQ(sessions::Content(s),
            "游船。\n第二行\n\n"
            "![湖](/uploads/2025/a.jpg)\n**湖**\n\n"
            "我们从…\n\n"
            "![第一张](/u/b.jpg)\n第一张\n![image](/u/c.jpg)\n\n"
            "![image](/u/d.jpg)");

  // An edit replaces a text, or a caption and its alt; the image stays.
  EXPECT_TRUE(sessions::EditMessage(s, 10, "游船。", "ignored for a text"));
  EXPECT_TRUE(sessions::EditMessage(s, 15, "第二张", "第二张"));
  EXPECT_FALSE(sessions::EditMessage(s, 99, "x", "x"));
  EXPECT_FALSE(sessions::EditMessage(s, 0, "x", "x"));  // an unknown id matches nothing
  EXPECT_EQ(sessions::Content(s),
            "游船。\n\n![湖](/uploads/2025/a.jpg)\n**湖**\n\n我们从…\n\n"
            "![第一张](/u/b.jpg)\n第一张\n![第二张](/u/c.jpg)\n第二张\n\n![image](/u/d.jpg)");

  // Undo takes whole blocks, last first, and never the stored body.
  s.Blocks.insert(s.Blocks.begin(), sessions::Block{.Parts = {{.Text = "旧正文"}}, .Stored = true});
  EXPECT_EQ(sessions::Undo(s)->Parts.front().Image, "/u/d.jpg");
  EXPECT_EQ(sessions::Undo(s)->Parts.size(), 2u);  // the album, whole
  while (sessions::Undo(s)) {
  }
  EXPECT_EQ(sessions::Content(s), "旧正文");
  EXPECT_FALSE(sessions::Undo(s));
}

TEST_F(SaveTest, CreatesPostWithSavingCommandsDraftFlag) {
  // An unrelated post without a slug line: its slug comes from its folder.
  WritePost("2024/2024-01-01-other", "---\ntitle: Other\ndate: 2024-01-01\ndraft: false\n---\nkeep\n");
  const Session s{.Title = "Hello", .Slug = "2025-03-09-hello", .Blocks = Text("body"), .Categories = {"c1", "c2"},
                  .Tags = {"t"}, .Author = "me", .Draft = true};
  auto saved = sessions::Save(s, false);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "2025-03-09-hello");
  EXPECT_EQ(ReadAll(root_ / platform::FsPath("2025/2025-03-09-hello/index.md")),
            "---\ntitle: Hello\ndate: 2025-03-09\nslug: 2025-03-09-hello\ndraft: false\ncategories:\n  - c1\n  - c2\n"
            "tags:\n  - t\nauthor: me\n---\nbody\n");
  EXPECT_EQ(ReadAll(root_ / platform::FsPath("2024/2024-01-01-other/index.md")),
            "---\ntitle: Other\ndate: 2024-01-01\ndraft: false\n---\nkeep\n");

  // No save ever writes a post that nothing could find again.
  const auto before = Snapshot(root_);
  auto refused = sessions::Save(Session{.Title = "No slug"}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "save: the session has no slug");
  EXPECT_EQ(Snapshot(root_), before);
}

TEST_F(SaveTest, NewSessionTakesTheFirstFreeSuffix) {
  const std::string stored = "---\ntitle: First\nslug: 2025-03-09-a\n---\nfirst\n";
  struct Case {
    const char* name;
    std::vector<std::string> postFolders;   // hold a post with the session's slug, "-2" holds slug-2
    std::vector<std::string> emptyFolders;  // taken by something else
    std::string wantSlug, wantFolder;
  } cases[] = {
      {"free", {}, {}, "2025-03-09-a", "2025-03-09-a"},
      {"slug taken elsewhere", {"2024/2024-01-01-x"}, {}, "2025-03-09-a-2", "2025-03-09-a-2"},
      {"folder taken", {}, {"2025/2025-03-09-a"}, "2025-03-09-a-2", "2025-03-09-a-2"},
      {"both, and -2 of each", {"2024/2024-01-01-x", "2024/2024-01-02-y-2"}, {"2025/2025-03-09-a", "2025/2025-03-09-a-3"},
       "2025-03-09-a-4", "2025-03-09-a-4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& f : c.postFolders) {
      const bool second = f.ends_with("-2");
      WritePost(f, second ? "---\nslug: 2025-03-09-a-2\n---\nsecond\n" : stored);
    }
    for (const auto& f : c.emptyFolders) fs::create_directories(root_ / f);
    const auto before = Snapshot(root_);

    auto saved = sessions::Save(Session{.Title = "A", .Slug = "2025-03-09-a", .Blocks = Text("new")}, false);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, c.wantSlug);
    EXPECT_EQ(ReadAll(root_ / platform::FsPath("2025") / platform::FsPath(c.wantFolder) / platform::FsPath("index.md")),
              "---\ntitle: A\ndate: 2025-03-09\nslug: " + c.wantSlug + "\ndraft: false\n---\nnew\n");
    // Everything that was there is untouched.
    auto after = Snapshot(root_);
    for (const auto& [path, bytes] : before) EXPECT_EQ(after[path], bytes) << path;
  }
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
    const Session s{.Title = "New", .Slug = "2024-05-06-old", .Blocks = Text(c.content), .Categories = {"a"},
                    .Tags = {"t1", "t2"}, .Author = "suvane", .Draft = !c.isDraft, .Editing = true};
    auto saved = sessions::Save(s, c.isDraft);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "2024-05-06-old");
    EXPECT_EQ(ReadAll(root_ / platform::FsPath("2024/2024-05-06-old/index.md")), c.want);
    // Folder kept, nothing created for today.
    EXPECT_EQ(Snapshot(root_).size(), 3u);  // 2024, its post folder, index.md
  }
}

TEST_F(SaveTest, EditSessionNeverCreatesAndAddsNoUnchosenAuthor) {
  struct Case {
    const char* name;
    std::string stored, author, want;
  } cases[] = {
      {"none kept out", "", "", "---\ntitle: T\ndraft: false\n---\nbody\n"},
      {"chosen author written", "", "Ann", "---\ntitle: T\ndraft: false\nauthor: Ann\n---\nbody\n"},
      {"stored author kept as it is", "author: 'Bob'\n", "Bob",
       "---\ntitle: T\ndraft: false\nauthor: 'Bob'\n---\nbody\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePost("2024/2024-05-06-t", "---\ntitle: T\ndraft: true\n" + c.stored + "---\nbody\n");
    const Session s{.Title = "T", .Slug = "t", .Blocks = Text("body"), .Author = c.author, .Editing = true};
    ASSERT_TRUE(sessions::Save(s, false));
    EXPECT_EQ(ReadAll(root_ / platform::FsPath("2024/2024-05-06-t/index.md")), c.want);
  }
  // The bound post has gone meanwhile: the save fails instead of making a new one.
  fs::remove_all(root_ / platform::FsPath("2024"));
  auto gone = sessions::Save(Session{.Title = "T", .Slug = "t", .Editing = true}, false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "post not found");
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(SaveTest, FailedSaveChangesNothing) {
  std::ofstream(root_ / platform::FsPath("2025")) << "a file where the year folder goes";
  const auto before = Snapshot(root_);
  const Session s{.Title = "Taken", .Slug = "2025-03-08-taken", .Blocks = Text("text"), .Tags = {"t"}};
  auto saved = sessions::Save(s, false);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "mkdir " + platform::CleanPath((root_ / platform::FsPath("2025")).string()) + ": not a folder");
  EXPECT_EQ(Snapshot(root_), before);
}

// A state folder in a temp folder; the table starts empty and ends empty.
class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    sessions::ResetForTest();
    auto dir = testsupport::TempDir::Create("state");
    ASSERT_TRUE(dir) << dir.error();
    tmp_ = std::move(*dir);
    dir_ = fs::path(tmp_.path()) / platform::FsPath("botdesk/state");
  }
  void TearDown() override { sessions::ResetForTest(); }

  // What a restart sees: the table forgotten, the folder read again.
  sessions::Restored Restart() {
    // Without forgetting the table first, the sessions still in memory would hide a file that was
    // not written or not read.
    sessions::ResetForTest();
    auto r = sessions::OpenStateDir(dir_.string());
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and an empty result handed back.
    EXPECT_TRUE(r) << r.error();
    return r ? *r : sessions::Restored{};
  }

  testsupport::TempDir tmp_;
  fs::path dir_;
};

// A kill during a write leaves its temporary file beside the whole old one:
// the next start removes it and keeps everything else.
TEST_F(StateFiles, TemporaryFilesOfCutWritesGoAtTheNextStart) {
  ASSERT_TRUE(sessions::OpenStateDir(dir_.string()));
  *sessions::GetSession(7) = Session{.Title = "kept", .Slug = "k"};
  ASSERT_TRUE(sessions::Persist(7));
  testsupport::WriteAll(dir_ / platform::FsPath(".7.json.tmp-Ab12Cd"), "{\"title\": \"ha");
  testsupport::WriteAll(dir_ / platform::FsPath(".offset.tmp-Fy1jet"), "");
  testsupport::WriteAll(dir_ / platform::FsPath("offset"), "41\n");
  sessions::Restored r = Restart();
  EXPECT_EQ(r.Sessions, 1);
  EXPECT_TRUE(r.SetAside.empty());
  std::sort(r.Removed.begin(), r.Removed.end());
  EXPECT_EQ(r.Removed, (std::vector<std::string>{platform::CleanPath((dir_ / platform::FsPath(".7.json.tmp-Ab12Cd")).string()),
                                                 platform::CleanPath((dir_ / platform::FsPath(".offset.tmp-Fy1jet")).string())}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"7.json", "offset"}));
  EXPECT_EQ(sessions::GetSession(7)->Title, "kept");
}

TEST_F(StateFiles, SessionsComeBackByteForByteAfterARestart) {
  ASSERT_TRUE(sessions::OpenStateDir(dir_.string()));
  if (kModes) {
    EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  }
  const Session awkward{.Title = "标题 \"quoted\" \\ back",
                        .Slug = "2025-03-09-标题",
                        .Blocks = {sessions::Block{.Parts = {{.MessageID = 5, .Text = std::string("    indented code\r\nnul \0 byte\n\t\u2028emoji 😀 </b>&\n", 46)}}},
                                   sessions::Block{.Parts = {{.MessageID = 7, .Image = "/u/a.jpg", .Text = "c", .Alt = "c"},
                                                             {.MessageID = 8, .Image = "/u/b.jpg", .Alt = "image"}},
                                                   .Album = "1234"},
                                   sessions::Block{.Parts = {{.Text = "stored"}}, .Stored = true}},
                        .Categories = {"技术，生活", ""},
                        .Tags = {"a\"b", "\n"},
                        .Author = "",
                        .Draft = false,
                        .Editing = true,
                        .Prompt = "tags",
                        .PromptMessage = 77};
  *sessions::GetSession(-1001234567890) = awkward;
  *sessions::GetSession(42) = Session{.Title = "plain", .Slug = "s"};
  ASSERT_TRUE(sessions::Persist(-1001234567890));
  ASSERT_TRUE(sessions::Persist(42));
  const fs::path file = dir_ / platform::FsPath("-1001234567890.json");
  ASSERT_TRUE(fs::exists(file));
  if (kModes) {
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  }

  sessions::Restored r = Restart();
  EXPECT_EQ(r.Sessions, 2);
  EXPECT_TRUE(r.SetAside.empty());
  ASSERT_TRUE(sessions::HasSession(-1001234567890));
  ExpectSameSession(*sessions::GetSession(-1001234567890), awkward);
  EXPECT_TRUE(sessions::GetSession(-1001234567890)->Editing);
  EXPECT_EQ(sessions::GetSession(-1001234567890)->Prompt, "tags");
  EXPECT_EQ(sessions::GetSession(-1001234567890)->PromptMessage, 77);
  EXPECT_EQ(sessions::GetSession(42)->Title, "plain");

  // A change reaches the file; a session that goes takes its file along.
  sessions::AppendText(*sessions::GetSession(42), 3, "more");
  ASSERT_TRUE(sessions::Persist(42));
  sessions::ClearSession(-1001234567890);
  EXPECT_FALSE(fs::exists(file));
  r = Restart();
  EXPECT_EQ(r.Sessions, 1);
  EXPECT_EQ(sessions::GetSession(42)->Blocks, Text("more", 3));
  EXPECT_FALSE(sessions::HasSession(-1001234567890));
}

TEST_F(StateFiles, UnreadableFilesAreSetAsideNeverDeleted) {
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms::all);  // opened with looser rights: tightened
  struct Bad {
    const char* name;
    std::string text, cause;
  } bad[] = {
      {"1.json", R"({"title":"torn","content":"half a sen)", "not JSON"},
      {"2.json", "", "not JSON"},
      {"3.json", R"(["a list"])", "not a JSON object"},
      {"4.json", R"({"title":5})", "\"title\" is not text"},
      {"5.json", R"({"tags":["a",1]})", "\"tags\" is not a list of text"},
      {"6.json", R"({"blocks":[{"parts":[{"message":"x"}]}]})", "a part has a field of the wrong type"},
  };
  for (const auto& b : bad) WriteAll(dir_ / b.name, b.text);
  WriteAll(dir_ / platform::FsPath("1.json.bad"), "an older casualty");
  WriteAll(dir_ / platform::FsPath("notes.txt"), "not ours");
  WriteAll(dir_ / platform::FsPath("007.json"), R"({"title":"not a chat id spelling"})");
  WriteAll(dir_ / platform::FsPath("9.json"), R"({"title":"good","slug":"g"})");

  sessions::Restored r = Restart();
  if (kModes) {
    EXPECT_EQ(fs::status(dir_).permissions(), fs::perms::owner_all);
  }
  EXPECT_EQ(r.Sessions, 1);
  EXPECT_EQ(sessions::GetSession(9)->Title, "good");
  ASSERT_EQ(r.SetAside.size(), std::size(bad));
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    const std::string id = std::string(b.name).substr(0, 1);
    EXPECT_FALSE(sessions::HasSession(std::stoll(id)));
    EXPECT_FALSE(fs::exists(dir_ / b.name));
    const fs::path kept = dir_ / (id == "1" ? "1.json.2.bad" : std::string(b.name) + ".bad");
    EXPECT_EQ(ReadAll(kept), b.text);
    bool reported = false;
    for (const auto& line : r.SetAside) {
      reported = reported || line == platform::CleanPath((dir_ / b.name).string()) + ": " + b.cause + "; kept as " +
                                         platform::CleanPath(kept.string());
    }
    EXPECT_TRUE(reported) << testing::PrintToString(r.SetAside);
  }
  EXPECT_EQ(ReadAll(dir_ / platform::FsPath("1.json.bad")), "an older casualty");
  EXPECT_EQ(ReadAll(dir_ / platform::FsPath("notes.txt")), "not ours");
  EXPECT_TRUE(fs::exists(dir_ / platform::FsPath("007.json")));
}

// A FIFO, a link or an endless file in a session's place is set aside
// unread: the start neither waits nor grows.
TEST_F(StateFiles, FilesThatAreNoRegularFilesAreSetAsideUnread) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFOs, and Wine makes no symbolic links";
#else
  fs::create_directories(dir_);
  ASSERT_EQ(mkfifo((dir_ / platform::FsPath("10001.json")).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir_ / platform::FsPath("10002.json"));
  WriteAll(dir_ / platform::FsPath("10003.json"), R"({"title":")" + std::string(sessions::kMaxSessionFileBytes, 'x') + R"("})");
  WriteAll(dir_ / platform::FsPath("9.json"), R"({"title":"good","slug":"g"})");
  sessions::Restored r = Restart();
  EXPECT_EQ(r.Sessions, 1);
  std::sort(r.SetAside.begin(), r.SetAside.end());
  auto line = [&](const char* name, const char* cause) {
    return (dir_ / name).string() + ": " + cause + "; kept as " + platform::CleanPath((dir_ / name).string()) + ".bad";
  };
  EXPECT_EQ(r.SetAside, (std::vector<std::string>{line("10001.json", "not a regular file (fifo)"),
                                                  line("10002.json", "link"),
                                                  line("10003.json", "larger than 4 MiB")}));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir_ / platform::FsPath("10001.json.bad"))));
  EXPECT_TRUE(fs::is_symlink(dir_ / platform::FsPath("10002.json.bad")));
#endif
}

// Sessions kept in memory only are said so once per chat, and nothing is
// written to the state folder.
TEST_F(StateFiles, MemoryOnlySessionsAreSaidOncePerChatAndNeverWritten) {
  ASSERT_TRUE(sessions::OpenStateDir(dir_.string()));
  EXPECT_FALSE(sessions::TakeMemoryOnlyNotice(1));
  sessions::KeepInMemoryOnly();
  sessions::GetSession(1)->Title = "kept in memory";
  ASSERT_TRUE(sessions::Persist(1));
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(sessions::TakeMemoryOnlyNotice(1));
  EXPECT_FALSE(sessions::TakeMemoryOnlyNotice(1));
  EXPECT_TRUE(sessions::TakeMemoryOnlyNotice(2));
}

// A session file written before blocks holds its text as "content": it
// comes back as one block, which /undo leaves alone, and is written anew
// with blocks.
TEST_F(StateFiles, AFileWithoutBlocksIsOneBlock) {
  fs::create_directories(dir_);
  WriteAll(dir_ / platform::FsPath("5.json"), R"({"title":"旧","slug":"s","content":"第一段\n第二行\n","author":"suvane","prompt":"tags"})");
  sessions::Restored r = Restart();
  ASSERT_EQ(r.Sessions, 1);
  auto s = sessions::GetSession(5);
  ASSERT_EQ(s->Blocks.size(), 1u);
  EXPECT_TRUE(s->Blocks[0].Stored);
  EXPECT_EQ(sessions::Content(*s), "第一段\n第二行\n");
  EXPECT_EQ(s->PromptMessage, 0);
  EXPECT_FALSE(sessions::Undo(*s));
  sessions::AppendText(*s, 9, "新的");
  ASSERT_TRUE(sessions::Persist(5));
  EXPECT_EQ(ReadAll(dir_ / platform::FsPath("5.json")).find("\"content\""), std::string::npos);
  Restart();
  EXPECT_EQ(sessions::Content(*sessions::GetSession(5)), "第一段\n第二行\n\n\n新的");
}

// A file is a block of its link line with the caption under it: it comes
// back from the file, its caption follows an edit, and /undo takes it.
TEST_F(StateFiles, FileBlocksAreTheirLinkAndCaption) {
  ASSERT_TRUE(sessions::OpenStateDir(dir_.string()));
  auto s = sessions::GetSession(3);
  *s = Session{.Title = "t", .Slug = "t"};
  sessions::AppendText(*s, 1, "开头");
  sessions::AppendFile(*s, 2, "[📎 a\\.pdf](/u/2027/x.pdf)", "说明");
  sessions::AppendFile(*s, 3, "[📎 语音](/u/2027/y.oga)", "");
  ASSERT_TRUE(sessions::Persist(3));
  Restart();
  s = sessions::GetSession(3);
  EXPECT_EQ(sessions::Content(*s), "开头\n\n[📎 a\\.pdf](/u/2027/x.pdf)\n说明\n\n[📎 语音](/u/2027/y.oga)");
  EXPECT_TRUE(sessions::EditMessage(*s, 2, "新说明", "ignored"));
  EXPECT_EQ(s->Blocks[1].Parts[0].Alt, "");
  auto undone = sessions::Undo(*s);
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->Parts[0].Link, "[📎 语音](/u/2027/y.oga)");
  EXPECT_EQ(sessions::Content(*s), "开头\n\n[📎 a\\.pdf](/u/2027/x.pdf)\n新说明");
}

// A dropped session is kept a week, across a restart, in place of the one
// dropped before; in memory when there is no state folder; a file that
// cannot be read is set aside.
TEST_F(StateFiles, DiscardedDraftsAreKeptAWeek) {
  using std::chrono::hours;
  using std::chrono::seconds;
  using K = sessions::Undiscarded::Kind;
  const auto t0 = std::chrono::system_clock::time_point(seconds(1800000000));
  const struct {
    std::chrono::system_clock::duration after;
    K want;
  } cases[] = {{seconds(0), K::Restored}, {hours(24 * 7), K::Restored}, {hours(24 * 7) + seconds(1), K::Gone}};
  for (const auto& c : cases) {
    ASSERT_TRUE(sessions::OpenStateDir(dir_.string()));
    ASSERT_TRUE(sessions::KeepDiscarded(5, Session{.Title = "first", .Slug = "f"}, t0));
    Session second{.Title = "second", .Slug = "s", .Prompt = "tags", .PromptMessage = 9};
    sessions::AppendText(second, 4, "正文");
    ASSERT_TRUE(sessions::KeepDiscarded(5, second, t0));
    const fs::path file = dir_ / "5.discarded";
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    Restart();
    EXPECT_EQ(sessions::RestoreDiscarded(5, t0 + c.after).kind, c.want);
    EXPECT_FALSE(fs::exists(file)) << "a draft taken or expired stays behind";
    if (c.want == K::Restored) {
      auto s = sessions::FindSession(5);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->Title, "second");
      EXPECT_EQ(sessions::Content(*s), "正文");
      EXPECT_EQ(s->Prompt, "");  // the question it waited for is long gone
      EXPECT_TRUE(fs::exists(dir_ / "5.json")) << "restored but not durable";
    } else {
      EXPECT_FALSE(sessions::HasSession(5));
    }
    EXPECT_EQ(sessions::RestoreDiscarded(5, t0).kind, K::Gone);
    sessions::ResetForTest();
    fs::remove_all(dir_);
  }

  ASSERT_TRUE(sessions::OpenStateDir(dir_.string()));
  fs::create_symlink("/dev/zero", dir_ / "6.discarded");
  WriteAll(dir_ / "7.discarded", "discarded 1\n{\"title\": 3}");
  const sessions::Undiscarded link = sessions::RestoreDiscarded(6, t0);
  EXPECT_EQ(link.kind, K::Unreadable);
  EXPECT_EQ(link.detail, (dir_ / "6.discarded").string() + ": link; kept as " + (dir_ / "6.discarded.bad").string());
  EXPECT_EQ(sessions::RestoreDiscarded(7, std::chrono::system_clock::time_point(seconds(2))).kind, K::Unreadable);
  EXPECT_TRUE(fs::exists(dir_ / "7.discarded.bad"));
  EXPECT_FALSE(sessions::HasSession(6) || sessions::HasSession(7));

  // The hourly sweep takes only what is over a week old.
  ASSERT_TRUE(sessions::KeepDiscarded(10, Session{.Title = "old", .Slug = "o"}, t0 - hours(24 * 7) - seconds(1)));
  ASSERT_TRUE(sessions::KeepDiscarded(11, Session{.Title = "young", .Slug = "y"}, t0 - hours(24 * 7)));
  WriteAll(dir_ / "12.discarded", "damaged");
  EXPECT_EQ(sessions::ForgetExpiredDiscarded(t0), std::vector<int64_t>{10});
  EXPECT_FALSE(fs::exists(dir_ / "10.discarded"));
  EXPECT_TRUE(fs::exists(dir_ / "11.discarded"));
  EXPECT_TRUE(fs::exists(dir_ / "12.discarded"));

  sessions::KeepInMemoryOnly();
  ASSERT_TRUE(sessions::KeepDiscarded(9, Session{.Title = "old", .Slug = "o"}, t0 - hours(24 * 8)));
  EXPECT_EQ(sessions::ForgetExpiredDiscarded(t0), std::vector<int64_t>{9});
  ASSERT_TRUE(sessions::KeepDiscarded(8, Session{.Title = "in memory", .Slug = "m"}, t0));
  EXPECT_FALSE(fs::exists(dir_ / "8.discarded"));
  EXPECT_EQ(sessions::RestoreDiscarded(8, t0 + hours(1)).kind, K::Restored);
  EXPECT_EQ(sessions::FindSession(8)->Title, "in memory");
  EXPECT_EQ(sessions::RestoreDiscarded(8, t0).kind, K::Gone);
}

// Lines in a file, counting a last one without its line end.
size_t Lines(const std::string& text) {
  size_t n = std::count(text.begin(), text.end(), '\n');
  return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Appended blocks and a moved update id cost a line each; any other change,
// and a file grown past twice a whole write, write it whole again. Every
// form reads back as the session.
TEST_F(StateFiles, ChangesAreAddedAsLinesAndTheFileIsCompacted) {
  ASSERT_TRUE(sessions::OpenStateDir(dir_.string()));
  auto s = sessions::GetSession(3);
  *s = Session{.Title = "日志", .Slug = "log"};
  ASSERT_TRUE(sessions::Persist(3));
  const fs::path file = dir_ / "3.json";
  EXPECT_EQ(Lines(ReadAll(file)), 1u);
  struct Step {
    const char* name;
    std::function<void(Session&)> change;
    size_t lines;  // the file's lines afterwards
  } steps[] = {
      {"two texts", [](Session& x) { sessions::AppendText(x, 1, "一"), sessions::AppendText(x, 2, "二"); }, 2},
      {"an update id alone", [](Session& x) { x.Update = 40; }, 3},
      {"nothing", [](Session&) {}, 3},
      {"a photo", [](Session& x) { sessions::AppendImage(x, 4, "", {.Image = "/u/p.jpg", .Alt = "image"}); }, 4},
      {"an edit of an earlier block", [](Session& x) { ASSERT_TRUE(sessions::EditMessage(x, 1, "壹", "")); }, 1},
      {"a text", [](Session& x) { sessions::AppendText(x, 5, "三"); }, 2},
      {"an undo", [](Session& x) { ASSERT_TRUE(sessions::Undo(x)); }, 1},
      {"a text", [](Session& x) { sessions::AppendText(x, 6, "四"); }, 2},
      {"a new title", [](Session& x) { x.Title = "日志二"; }, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(*s);
    const Session want = *s;
    ASSERT_TRUE(sessions::Persist(3));
    const std::string text = ReadAll(file);
    EXPECT_EQ(Lines(text), step.lines) << text;
    Restart();
    s = sessions::GetSession(3);
    ExpectSameSession(*s, want);
    EXPECT_EQ(s->Update, want.Update);
  }
  // Update ids alone add little to the content: after a while the file is
  // written whole, never more than about twice its content.
  size_t most = 0, whole = 0, whole_writes = 0;
  for (int64_t id = 100; id < 400; ++id) {
    s->Update = id;
    ASSERT_TRUE(sessions::Persist(3));
    const std::string text = ReadAll(file);
    most = std::max(most, text.size());
    if (Lines(text) == 1) whole = text.size(), ++whole_writes;
  }
  EXPECT_GT(whole_writes, 0u);
  EXPECT_LE(most, 2 * whole);
  Restart();
  EXPECT_EQ(sessions::GetSession(3)->Update, 399);
}

// A kill in the middle of adding a line leaves part of it: the restart reads
// the session without it and writes the file whole at the next change. A
// damaged line before the last is no cut write: the file is set aside.
TEST_F(StateFiles, ACutLastLineIsLeftOutAndADamagedOneSetsTheFileAside) {
  ASSERT_TRUE(sessions::OpenStateDir(dir_.string()));
  auto s = sessions::GetSession(8);
  *s = Session{.Title = "断", .Slug = "cut"};
  sessions::AppendText(*s, 1, "kept");
  ASSERT_TRUE(sessions::Persist(8));
  sessions::AppendText(*s, 2, "also kept");
  ASSERT_TRUE(sessions::Persist(8));
  const fs::path file = dir_ / "8.json";
  const std::string good = ReadAll(file);
  ASSERT_EQ(Lines(good), 2u);
  WriteAll(file, good + R"({"update":9,"blocks":[{"parts":[{"message":3,"te)");
  sessions::Restored r = Restart();
  EXPECT_EQ(r.Sessions, 1);
  s = sessions::GetSession(8);
  EXPECT_EQ(sessions::Content(*s), "kept\n\nalso kept");
  sessions::AppendText(*s, 3, "after");
  ASSERT_TRUE(sessions::Persist(8));
  EXPECT_EQ(Lines(ReadAll(file)), 1u);  // written whole, the cut line gone
  Restart();
  EXPECT_EQ(sessions::Content(*sessions::GetSession(8)), "kept\n\nalso kept\n\nafter");

  WriteAll(file, good + "{\"update\":\"nine\"}\n" + R"({"update":10})" + "\n");
  r = Restart();
  EXPECT_EQ(r.Sessions, 0);
  ASSERT_EQ(r.SetAside.size(), 1u);
  EXPECT_NE(r.SetAside[0].find("a change line is damaged"), std::string::npos) << r.SetAside[0];
  EXPECT_TRUE(fs::exists(dir_ / "8.json.bad"));
}

/*
 * Tests the bot's command parsing, the routing of callbacks and slash commands to handlers, and
 * the recycle bin purge. Parsing and callback routing run from tables of input and expected
 * result. The tests that touch disk build a randomly named tree under the temp folder, point the
 * process-wide corveldesk config paths at it and remove it at the end. They capture log output
 * through a sink on the shared corvelbot logger, so the sink has to be set before the call under
 * test and taken off before the vector it fills goes away.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "corveldesk/internal/config/config.hpp"

using namespace botdesk;
using corvelbot::ParseText;

// Each row gives the raw message, then the expected fullText, slashCmd and slashArg. In
// "/new@SomeBot Title" the @ is at 4 and the blank at 12, so eight characters are erased, leaving
// "/new Title". Only the first blank separates: "/NEW  My Title" keeps its second one at the front
// of the argument. "/editor x" stays its own command because the five characters after the slash
// are "edito", not "edit_".
TEST(Poller, ParseTextTable) {
  struct Case {
    std::string in, full, cmd, arg;
  } cases[] = {
      {"/new@SomeBot Title", "/new Title", "new", "Title"},
      {"/new@SomeBot", "/new", "new", ""},
      {"/NEW  My Title", "/NEW  My Title", "new", " My Title"},
      {"/title Tea @home time", "/title Tea @home time", "title", "Tea @home time"},  // arguments keep @
      {"/help extra", "/help extra", "help", "extra"},
      {"hi @bob there", "hi @bob there", "", ""},           // writing keeps @ too
      {"  mail a@b.cn  ", "mail a@b.cn", "", ""},
      {"/", "/", "", ""},
      {"/edit slug\nsecond line", "/edit slug\nsecond line", "edit", "slug\nsecond line"},
      {"/tab\targ", "/tab\targ", "tab\targ", ""},           // only a blank splits
      {"/ÄBC x", "/ÄBC x", "äbc", "x"},
      {"\u3000/list 2\u3000", "/list 2", "list", "2"},
      {"   ", "", "", ""},
      // A tapped "/edit_<slug>" is /edit with the slug as written.
      {"/edit_Hello-World", "/edit_Hello-World", "edit", "Hello-World"},
      {"/EDIT_中文Ä two words", "/EDIT_中文Ä two words", "edit", "中文Ä two words"},
      {"/edit_My-Post@corvel_bot", "/edit_My-Post", "edit", "My-Post"},
      {"/edit_", "/edit_", "edit", ""},
      {"/editor x", "/editor x", "editor", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = ParseText(c.in);
    EXPECT_EQ(p.fullText, c.full);
    EXPECT_EQ(p.slashCmd, c.cmd);
    EXPECT_EQ(p.slashArg, c.arg);
  }
}

namespace {

// Stands in for the real handlers and keeps the last call as "name:argument". Note stores the text
// before it throws, so a failing handler still leaves a trace in got.
struct Recorder : tgcore::TgHandler {
  std::string got;
  bool fail = false;
  void Note(const std::string& what) {
    got = what;
    if (fail) throw std::runtime_error("boom");
  }
  void Feeds(int64_t, const std::string& p) override { Note("feeds:" + p); }
  void Links(int64_t, const std::string& p) override { Note("links:" + p); }
  void List(int64_t, const std::string& p) override { Note("list:" + p); }
  void MenuCallback(int64_t, const std::string& a) override { Note("menu:" + a); }
  void SessionCallback(int64_t, const std::string& a) override { Note("session:" + a); }
  void Trash(int64_t, const std::string& p) override { Note("trash:" + p); }
};

}  // namespace

TEST(Router, CallbackPrefixes) {
  tgcore::Init("1:T", "http://127.0.0.1:1");  // answers fail at once and are ignored
  struct Case {
    std::string data, want;
  } cases[] = {
      {"list_2", "list:2"},         {"session_publish", "session:publish"}, {"menu_new", "menu:new"},
      {"session_", "session:"},     {"session_menu_x", "session:menu_x"},   {"links_2_extra", "links:2_extra"},
      {"feeds_1", "feeds:1"},       {"list", ""},                           {"other_1", ""},
      {"", ""},                     {"trash_3", "trash:3"},                 {"trash", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    // A fresh recorder per row, so an empty got means that no recorded handler ran, as for "list"
    // without its underscore.
    Recorder r;
    tgcore::HandleCallback(5, "q", c.data, r);
    EXPECT_EQ(r.got, c.want);
  }
  Recorder failing;
  failing.fail = true;
  // The router lets a handler's exception through; catching and logging it is left to the caller,
  // as Poller::HandleCallback does.
  EXPECT_THROW(tgcore::HandleCallback(5, "q", "list_1", failing), std::runtime_error);  // after the answer
}

TEST(Router, HandlerFailureIsLoggedAndContained) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("router-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "posts/2024/2024-01-01-x");
  std::ofstream(dir / "posts/2024/2024-01-01-x/index.md") << "---\ntitle: X\n---\nbody\n";
  // With a regular file at the bin's path no folder can be made beneath it, which forces the
  // delete below to fail.
  std::ofstream(dir / "bin") << "a file where the bin folder should be";
  corveldesk::config::CONTENT_DIR = (dir / "posts").string();
  corveldesk::config::RECYCLE_DIR = (dir / "bin").string();
  tgcore::Init("1:T", "http://127.0.0.1:1");

  std::vector<std::string> lines;
  corvelbot::log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  tghandlers::Config cfg;
  auto h = tghandlers::New(cfg);
  corvelbot::handleSlashCmd(h, 5, "delete", "x", corvelbot::argCommands());
  // Shows that a failed command does not stop the next one. It must also log nothing, since
  // exactly one line is expected below.
  corvelbot::handleSlashCmd(h, 5, "publish", "", corvelbot::argCommands());  // goes on normally
  corvelbot::log.SetSink(nullptr);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR msg=\"handler panic\" svc=corvelbot cmd=delete panic="), std::string::npos)
      << lines[0];
  // A delete that fails must leave the post where it was.
  EXPECT_TRUE(fs::exists(dir / "posts/2024/2024-01-01-x/index.md"));
  fs::remove_all(dir);
}

TEST(Router, ArgumentTakingCommands) {
  const auto& names = corvelbot::argCommands();
  // Pins the size of the set: adding or removing a command that takes an argument means changing
  // this number too.
  EXPECT_EQ(names.size(), 21u);
  for (const char* n : {"new", "list", "links", "feeds", "link_toggle", "feed_del", "trash", "restore", "search",
                        "history", "schedule"}) {
    EXPECT_TRUE(names.contains(n)) << n;
  }
  EXPECT_FALSE(names.contains("publish"));
  // Names match whole: "schedule" is in the set, the longer "scheduled" is not.
  EXPECT_FALSE(names.contains("scheduled"));
}

TEST(Purge, LogsEachRemovalAndAnUnreadableEntryOnce) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("purge-" + std::to_string(std::random_device{}()));
  auto write = [](const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  };
  write(dir / "posts/old/index.md", "x");
  // The entry expired in January 2020, so it is due at whatever time the test runs. The blank in
  // its slug makes the log quote the value.
  write(dir / "meta/old.json",
        R"({"deletedAt": "2020-01-01T08:00:00+08:00", "expiresAt": "2020-01-31T08:00:00+08:00",)"
        R"( "originalPath": "/p", "slug": "old slug", "title": "Old"})");
  write(dir / "posts/broken/index.md", "x");
  // Cut-off JSON: the entry cannot be read, so its expiry is unknown and its post has to stay.
  write(dir / "meta/broken.json", "{");
  corveldesk::config::RECYCLE_DIR = dir.string();

  std::vector<std::string> lines;
  corvelbot::log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  std::set<std::string> warned;
  corvelbot::purgeRecycleBin(warned);
  // The second run finds "old" gone and "broken" already in warned, so it adds no line and the
  // total stays at two.
  corvelbot::purgeRecycleBin(warned);
  corvelbot::log.SetSink(nullptr);
  // The path is process-wide; cleared so that later tests do not use a folder about to be removed.
  corveldesk::config::RECYCLE_DIR.clear();

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("level=INFO msg=\"recycle purged\" svc=corvelbot slug=\"old slug\" "
                          "deletedAt=2020-01-01T08:00:00+08:00"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("level=WARN msg=\"recycle entry unreadable\" svc=corvelbot name=broken err="),
            std::string::npos)
      << lines[1];
  EXPECT_FALSE(fs::exists(dir / "posts/old"));
  EXPECT_TRUE(fs::exists(dir / "posts/broken/index.md"));
  fs::remove_all(dir);
}

// The history and scheduling commands, and the commits of every save, run in
// this process against the Bot API emulator over a temp site that is a real
// git work tree with a bare repository as its remote; scheduled posts are
// checked in a real hugo build.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "botdesk/internal/schedule/schedule.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "botdesk/internal/sitegit/sitegit.hpp"
#include "botdesk/internal/tghandlers/handler_fixture.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/recycle/recycle.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "platform/platform.hpp"
#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace fs = std::filesystem;
namespace sessions = botdesk::sessions;
namespace sitegit = botdesk::sitegit;
namespace schedule = botdesk::schedule;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::ReadAll;
using testsupport::WriteAll;

namespace {

constexpr int64_t kChat = 2525;

// Wraps a path or search text for the shell. p must hold no single quote of its own, since none is
// escaped.
std::string Q(const std::string& p) { return "'" + p + "'"; }

// Runs cmd through the shell and returns what it printed, less the trailing newlines, so that a
// one-line answer compares directly. The exit status is dropped: a failing command shows only in
// its text. The redirection is appended to the string, so in a chain or pipeline it covers the
// last command alone.
std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Builds a UTC time. It matches the times typed into commands because SetUp sets the process time
// zone to UTC.
std::chrono::system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi) {
  return std::chrono::sys_days(std::chrono::year(y) / mo / d) + std::chrono::hours(h) + std::chrono::minutes(mi);
}

// Gives each test a new site, repository and remote in its own temp directory, while the emulator
// is shared by the suite. The settings of sitegit, schedule, sessions and config are process-wide,
// so SetUp points them at the new site and TearDown resets the first three.
class History : public handlertest::EmulatorSuite {
 protected:
  void SetUp() override {
    EmulatorSuite::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this one has to stop
    // by itself.
    if (HasFatalFailure()) return;
    auto dir = testsupport::TempDir::Create("histh");
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    site_ = dir_.Join("site");
    platform::SetTimeZone("UTC");
    // An empty global config and no system config keep the machine's own git settings, such as
    // signing or hooks, from changing the commits under test.
    WriteAll(dir_.Join("gitconfig"), "");
    platform::SetEnv("GIT_CONFIG_GLOBAL", dir_.Join("gitconfig"));
    platform::SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    git_ = "git -C " + Q(site_) + " ";
    // The branch is named explicitly because the push checks look up main in the bare remote.
    Sh("git init -q -b main " + Q(site_) + " && git init -q --bare " + Q(dir_.Join("remote.git")));
    WriteAll(site_ + "/hugo.toml", "baseURL = 'http://example.invalid/'\ntitle = 'h'\n"
                                   "disableKinds = ['taxonomy', 'term', 'RSS', 'sitemap', 'robotsTXT', '404']\n");
    WriteAll(site_ + "/layouts/_default/single.html", "<h1>{{ .Title }}</h1>{{ .Content }}\n");
    WriteAll(site_ + "/layouts/_default/list.html", "{{ range .Pages }}{{ .Title }}{{ end }}\n");
    // The identity is passed on the command line, as no config supplies one. This commit, "site",
    // is the base that the counts start from.
    Sh(git_ + "add . && " + git_ + "-c user.name=o -c user.email=o@x commit -qm site && " + git_ + "remote add origin " +
       Q(dir_.Join("remote.git")));
    corveldesk::config::CONTENT_DIR = site_ + "/content/posts";
    corveldesk::config::RECYCLE_DIR = site_ + "/recycle";
    sitegit::Settings s;
    s.Site = site_;
    s.Push = "origin";
    s.AuthorName = "Writer";
    s.AuthorEmail = "w@example.org";
    s.Private = {site_ + "/botdesk/state", site_ + "/recycle"};
    // A failed Init turns into "?", so the assertion fails rather than reading a missing value.
    ASSERT_EQ(sitegit::Init(s).value_or("?"), "on");
    ASSERT_TRUE(schedule::Open(site_ + "/botdesk/state"));
    sessions::ResetForTest();
  }
  void TearDown() override {
    sitegit::detail::ResetForTest();
    schedule::detail::ResetForTest();
    // Tests replace this clock with a fixed one; left in place, it would carry over into the next
    // test.
    schedule::detail::now = [] { return std::chrono::system_clock::now(); };
    sessions::ResetForTest();
  }
  // Takes the next reply sent to the chat. On a timeout it records a failure and returns "", so
  // the test goes on. Replies a test doesn't care about must still be taken, or the next check
  // would read the wrong one.
  std::string Reply() {
    auto r = emu_->WaitReply(kChat, 10s);
    EXPECT_TRUE(r);
    return r ? (*r)["text"].get<std::string>() : "";
  }
  // Starts a session and gives it a body, leaving the post unsaved for the test to publish, draft
  // or schedule.
  void Open(const std::string& title, const std::string& body) {
    h_.New(kChat, title);
    (void)Reply();
    sessions::AppendText(*sessions::FindSession(kChat), 0, body);
  }
  int Commits() { return std::stoi(Sh(git_ + "rev-list --count HEAD")); }
  // The subject and author come first, then a blank line, then one status and path per line, as in
  // "删除：Hello|Writer", "", "D\t<path>".
  std::string Last() { return Sh(git_ + "log -1 --format='%s|%an' --name-status"); }
  // Builds the site at the given clock and tells whether text is in any page.
  bool Built(const std::string& clock, const std::string& text) {
    const std::string out = dir_.Join("public");
    // Hugo doesn't clear old pages from its destination by default, so one from an earlier build
    // could be found by mistake.
    fs::remove_all(out);
    Sh("hugo --quiet --source " + Q(site_) + " --destination " + Q(out) + " --clock " + clock);
    // grep prints the names of matching files, so any output means a match. Its error messages are
    // not captured, as the redirection added by Sh applies to head.
    return Sh("grep -rl " + Q(text) + " " + Q(out) + " | head -1") != "";
  }

  testsupport::TempDir dir_;
  std::string site_, git_;
  botdesk::tghandlers::Config cfg_;
  // Declared after cfg_ because members are initialised in declaration order and this one is built
  // from it.
  botdesk::tghandlers::Handlers h_{cfg_};
};

}  // namespace

TEST_F(History, EachSaveIsOneCommitOfItsPathsAndPushed) {
  Open("Hello", "first words");
  // Read before publishing, which ends the session.
  const std::string slug = sessions::FindSession(kChat)->Slug;
  int n = Commits();
  h_.Publish(kChat);
  EXPECT_EQ(Reply(), "🚀 <b>Hello</b> 已发布！");
  auto post = corveldesk::pkg::posts::GetPost(slug);
  ASSERT_TRUE(post);
  // Git reports paths relative to the work tree, so the site prefix and its slash are cut off.
  const std::string rel = post->FilePath.substr(site_.size() + 1);
  EXPECT_EQ(Commits(), n + 1);
  // The first save also commits the .gitignore; the later ones list the post's file alone.
  EXPECT_EQ(Last(), "发布：Hello|Writer\n\nA\t.gitignore\nA\t" + rel);

  h_.Edit(kChat, slug);
  (void)Reply();
  sessions::AppendText(*sessions::FindSession(kChat), 0, "more");
  h_.Draft(kChat);
  EXPECT_EQ(Reply(), "📄 <b>Hello</b> 已存为草稿。");
  EXPECT_EQ(Last(), "修改：Hello|Writer\n\nM\t" + rel);

  // A second post gives the history of the first something to leave out.
  Open("Second", "x");
  h_.Draft(kChat);
  (void)Reply();
  EXPECT_EQ(Sh(git_ + "log -1 --format=%s"), "草稿：Second");

  n = Commits();
  h_.Delete(kChat, slug);
  EXPECT_EQ(Reply(), "🗑 <b>Hello</b> 已移入回收站（30天后自动清除）。");
  // The recycle folder is among the private paths, so moving the post there appears as a plain
  // deletion, not a rename.
  EXPECT_EQ(Last(), "删除：Hello|Writer\n\nD\t" + rel);
  const auto entries = corveldesk::recycle::ListRecycleBin().Entries;
  ASSERT_EQ(entries.size(), 1u);
  // Restoring goes by the name of the bin's entry, not by the slug.
  h_.Restore(kChat, entries[0].Name);
  EXPECT_EQ(Reply(), "♻️ <b>Hello</b> 已恢复。");
  EXPECT_EQ(Last(), "恢复：Hello|Writer\n\nA\t" + rel);
  EXPECT_EQ(Commits(), n + 2);
  EXPECT_EQ(Sh(git_ + "status --porcelain"), "");  // the bin and nothing else left over

  // The push may still be running after the reply, so comparing the remote without this wait would
  // be a race.
  ASSERT_TRUE(sitegit::detail::WaitPushIdle(30s));
  EXPECT_EQ(Sh("git --git-dir=" + Q(dir_.Join("remote.git")) + " rev-parse main"), Sh(git_ + "rev-parse HEAD"));

  h_.History(kChat, slug);
  const std::string hist = Reply();
  EXPECT_TRUE(hist.starts_with("📜 <b>《Hello》 最近的提交</b>\n")) << hist;
  EXPECT_NE(hist.find("  恢复：Hello  <code>" + Sh(git_ + "rev-parse --short HEAD") + "</code>"), std::string::npos) << hist;
  EXPECT_EQ(hist.find("草稿：Second"), std::string::npos) << hist;  // another post's
  h_.History(kChat, "");
  EXPECT_NE(Reply().find("草稿：Second"), std::string::npos);
  h_.History(kChat, "no-such");
  EXPECT_EQ(Reply(), "❌ 未找到该文章。");
}

TEST_F(History, AFailedCommitNeverFailsTheSave) {
  // With a detached HEAD the commit is refused, while writing the post still works. The last
  // subject therefore stays "site" although the post exists.
  Sh(git_ + "checkout -q --detach");
  Open("Kept", "words");
  const std::string slug = sessions::FindSession(kChat)->Slug;
  h_.Publish(kChat);
  EXPECT_EQ(Reply(), "🚀 <b>Kept</b> 已发布！\n⚠️ 未提交到 git：HEAD 处于分离状态（detached HEAD）");
  EXPECT_TRUE(corveldesk::pkg::posts::GetPost(slug));
  EXPECT_FALSE(sessions::HasSession(kChat));
  EXPECT_EQ(Sh(git_ + "log -1 --format=%s"), "site");

  sitegit::detail::ResetForTest();  // GIT_COMMIT=off
  h_.History(kChat, "");
  EXPECT_EQ(Reply(), "ℹ️ 站点没有启用 git 历史（GIT_COMMIT）。");
}

TEST_F(History, ScheduleDatesThePostAndTheTickPublishesItWhenItsTimeComes) {
  // The fixed clock makes relative times predictable: "明天 09:00" is December 20, and a bare
  // "09:00" is an hour ago.
  schedule::detail::now = [] { return At(2026, 12, 19, 10, 0); };
  h_.Schedule(kChat, "");
  EXPECT_EQ(Reply(), "⏰ 用法：/schedule 2026-12-20 09:00");
  h_.Schedule(kChat, "2026-12-20 09:00");
  EXPECT_EQ(Reply(), "❌ 请先 /new 标题 开始写作。");

  Open("Later", "marker-later-post");
  const std::string slug = sessions::FindSession(kChat)->Slug;
  struct Case {
    std::string arg, reply;
  } refused[] = {
      {"09:00", "⏰ 这个时间已经过去了：12月19日 09:00"},
      {"2026-02-30 09:00", "⏰ 用法：/schedule 2026-12-20 09:00"},
      {"明天 25:00", "⏰ 用法：/schedule 2026-12-20 09:00"},
      {"soon", "⏰ 用法：/schedule 2026-12-20 09:00"},
  };
  // The cases are a time already past today, a day that isn't in the calendar, an hour out of
  // range and a word that is no time. Only the first is understood, so only it gets its own
  // message.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.arg);
    h_.Schedule(kChat, c.arg);
    EXPECT_EQ(Reply(), c.reply);
  }
  // The refusals must leave the session open, since the successful command below uses the same
  // one.
  EXPECT_TRUE(sessions::HasSession(kChat));

  h_.Schedule(kChat, "明天 09:00");
  EXPECT_EQ(Reply(), "⏰ 已定时：12月20日 09:00 发布《Later》");
  EXPECT_FALSE(sessions::HasSession(kChat));
  auto post = corveldesk::pkg::posts::GetPost(slug);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->FrontMatter.Date, "2026-12-20T09:00:00+00:00");
  EXPECT_FALSE(post->FrontMatter.Draft);
  EXPECT_EQ(Sh(git_ + "log -1 --format=%s"), "定时：Later");

  // Another, for the list; an edit and a publish keep the date.
  Open("Next year", "y");
  h_.Schedule(kChat, "2027-01-05 18:30");
  EXPECT_EQ(Reply(), "⏰ 已定时：2027年1月5日 18:30 发布《Next year》");
  h_.Edit(kChat, slug);
  (void)Reply();
  h_.Publish(kChat);
  (void)Reply();
  EXPECT_EQ(corveldesk::pkg::posts::GetPost(slug)->FrontMatter.Date, "2026-12-20T09:00:00+00:00");
  h_.Scheduled(kChat);
  const std::string list = Reply();
  EXPECT_TRUE(list.starts_with("⏰ <b>定时发布</b>  共2篇\n12月20日 09:00  《Later》  <code>/edit_" + slug + "</code>\n"
                               "2027年1月5日 18:30  《Next year》"))
      << list;

  // Hugo builds nothing of it before its time.
  ASSERT_TRUE(schedule::Tick(At(2026, 12, 20, 8, 59)).empty());
  // The post is no longer a draft by now, so it is its future date alone that keeps hugo from
  // building it.
  EXPECT_FALSE(Built("2026-12-20T08:59:00Z", "marker-later-post"));

  const int n = Commits();
  // The exact minute already counts as due. Only one post comes back, as "Next year" is still
  // waiting.
  auto done = schedule::Tick(At(2026, 12, 20, 9, 0));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Slug, slug);
  EXPECT_EQ(done[0].Title, "Later");
  EXPECT_EQ(done[0].Chat, kChat);
  EXPECT_EQ(done[0].Failure, "");
  // The tick makes a commit of its own, beyond the one made when the post was scheduled.
  EXPECT_EQ(Commits(), n + 1);
  EXPECT_EQ(Sh(git_ + "log -1 --format=%s"), "定时发布：Later");
  EXPECT_TRUE(Built("2026-12-20T09:00:30Z", "marker-later-post"));
  EXPECT_TRUE(schedule::Tick(At(2026, 12, 20, 9, 1)).empty());  // once only
  ASSERT_TRUE(sitegit::detail::WaitPushIdle(30s));
  EXPECT_EQ(Sh("git --git-dir=" + Q(dir_.Join("remote.git")) + " log -1 --format=%s main"), "定时发布：Later");
}

TEST_F(History, ABotDownAcrossTheTimePublishesAtItsNextLook) {
  schedule::detail::now = [] { return At(2026, 12, 19, 10, 0); };
  Open("While down", "z");
  const std::string slug = sessions::FindSession(kChat)->Slug;
  h_.Schedule(kChat, "2026-12-19 12:00");
  (void)Reply();
  // A tick before the time returns nothing and must leave the entry waiting.
  EXPECT_TRUE(schedule::Tick(At(2026, 12, 19, 10, 1)).empty());

  // Stopped; started again hours later, reading what it kept.
  schedule::detail::ResetForTest();
  // Opening the same folder again stands for a restart: the entry and its chat can now come only
  // from what was stored there.
  ASSERT_TRUE(schedule::Open(site_ + "/botdesk/state"));
  // Three hours late, the post is still picked up, so a tick need not fall on the exact minute.
  auto done = schedule::Tick(At(2026, 12, 19, 15, 0));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Slug, slug);
  EXPECT_EQ(done[0].Chat, kChat);
  EXPECT_EQ(Sh(git_ + "log -1 --format=%s"), "定时发布：While down");
  // The state folder itself stays out of the history.
  EXPECT_EQ(Sh(git_ + "ls-files botdesk"), "");
}

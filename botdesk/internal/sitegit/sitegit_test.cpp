// The history against a real git in temporary sites, with bare repositories
// as remotes.
#include "botdesk/internal/sitegit/sitegit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "platform/platform.hpp"

namespace fs = std::filesystem;
namespace sg = botdesk::sitegit;

namespace {

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell line for the test's own set-up and returns its output.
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

void Write(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class SiteGit : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // A Windows git (Git for Windows) is what the bot runs there; the test's
    // Wine prefix has none, and Debian's git is no Windows program.
    GTEST_SKIP() << "no git for Windows under Wine";
#endif
    root_ = fs::temp_directory_path() / ("sitegit-" + std::to_string(std::random_device{}()));
    site_ = root_ / "site";
    fs::create_directories(site_ / "botdesk");
    // No global or system configuration of whoever runs the tests.
    Write(root_ / "gitconfig", "");
    platform::SetEnv("GIT_CONFIG_GLOBAL", (root_ / "gitconfig").string());
    platform::SetEnv("GIT_CONFIG_NOSYSTEM", "1");
    git_ = "git -C " + Q(site_) + " ";
  }
  void TearDown() override {
    sg::detail::ResetForTest();
    fs::remove_all(root_);
  }
  // A repository with one commit of the owner's.
  void MakeRepo() {
    Sh("git init -q -b main " + Q(site_));
    Sh(git_ + "config user.name Owner && " + git_ + "config user.email owner@example.org");
    Write(site_ / "hugo.toml", "title = 'x'\n");
    Sh(git_ + "add hugo.toml && " + git_ + "commit -qm start");
  }
  sg::Settings Settings() {
    sg::Settings s;
    s.Site = site_.string();
    s.Private = {(site_ / "botdesk/state").string(), (site_ / "recycle").string(), (site_ / ".env").string(),
                 (site_ / "botdesk/.env").string(), (root_ / "elsewhere").string()};
    s.MediaDir = (site_ / "static/uploads").string();
    s.MediaURL = "/uploads";
    return s;
  }
  std::string Post(const std::string& name) { return (site_ / "content/posts/2026" / name / "index.md").string(); }
  int Commits() { return std::stoi(Sh(git_ + "rev-list --count HEAD")); }

  fs::path root_, site_;
  std::string git_;
};

TEST_F(SiteGit, CommitHoldsOnlyTheBotsPathsWithItsMessageAndAuthor) {
  MakeRepo();
  // The owner's own work: a hand-changed file and a hand-staged one.
  Write(site_ / "hugo.toml", "title = 'changed by hand'\n");
  Write(site_ / "notes.md", "mine\n");
  Sh(git_ + "add notes.md");
  Write(site_ / "botdesk/state/1.json", "{}");
  Write(site_ / "recycle/x", "");
  Write(site_ / ".env", "TG_BOT_TOKEN=1:secret\n");

  auto s = Settings();
  s.AuthorName = "Writer";
  s.AuthorEmail = "writer@example.org";
  ASSERT_EQ(sg::Init(s).value_or("?"), "on");
  Write(Post("a"), "---\ntitle: A\n---\nbody ![p](/uploads/2026/p1.jpg)\n");
  Write(site_ / "static/uploads/2026/p1.jpg", "jpg");
  Write(site_ / "static/uploads/2026/unused.jpg", "jpg");
  std::vector<std::string> paths = {Post("a")};
  for (const auto& m : sg::MediaFiles("body ![p](/uploads/2026/p1.jpg) ![q](/uploads/2026/gone.jpg)")) paths.push_back(m);
  EXPECT_EQ(paths.size(), 2u);

  EXPECT_EQ(sg::Commit("发布：A", paths), std::nullopt);
  EXPECT_EQ(Sh(git_ + "log -1 --format='%s|%an|%ae|%cn|%ce'"),
            "发布：A|Writer|writer@example.org|Writer|writer@example.org");
  EXPECT_EQ(Sh(git_ + "show --name-only --format= HEAD"),
            ".gitignore\ncontent/posts/2026/a/index.md\nstatic/uploads/2026/p1.jpg");
  EXPECT_EQ(Sh("cat " + Q(site_ / ".gitignore")),
            "# corvelbot: its state, its recycle bin and its settings are never committed\n"
            "/botdesk/state\n/recycle\n/.env\n/botdesk/.env");
  // The owner's changes are where the owner left them.
  EXPECT_EQ(Sh(git_ + "diff --cached --name-only"), "notes.md");
  EXPECT_EQ(Sh(git_ + "diff --name-only"), "hugo.toml");

  // A second save: its post only, the ignore lines are not added again.
  Write(Post("a"), "---\ntitle: A2\n---\nmore\n");
  EXPECT_EQ(sg::Commit("修改：A2", {Post("a")}), std::nullopt);
  EXPECT_EQ(Sh(git_ + "show --name-only --format=%s HEAD"), "修改：A2\n\ncontent/posts/2026/a/index.md");
  EXPECT_EQ(Sh("grep -c corvelbot " + Q(site_ / ".gitignore")), "1");

  // Nothing changed: no commit, no complaint; unless an empty one is asked for.
  const int before = Commits();
  EXPECT_EQ(sg::Commit("修改：A2", {Post("a")}), std::nullopt);
  EXPECT_EQ(Commits(), before);
  EXPECT_EQ(sg::Commit("定时发布：A2", {Post("a")}, /*allowEmpty=*/true), std::nullopt);
  EXPECT_EQ(Commits(), before + 1);
  EXPECT_EQ(Sh(git_ + "log -1 --format=%s"), "定时发布：A2");

  // A folder moved away leaves the index; brought back, it returns.
  const fs::path folder = site_ / "content/posts/2026/a";
  fs::rename(folder, site_ / "recycle/a");
  EXPECT_EQ(sg::Commit("删除：A2", {folder.string()}), std::nullopt);
  EXPECT_EQ(Sh(git_ + "ls-tree -r --name-only HEAD content"), "");
  fs::rename(site_ / "recycle/a", folder);
  EXPECT_EQ(sg::Commit("恢复：A2", {folder.string()}), std::nullopt);
  EXPECT_EQ(Sh(git_ + "ls-tree -r --name-only HEAD content"), "content/posts/2026/a/index.md");
  EXPECT_EQ(Sh(git_ + "diff --cached --name-only"), "notes.md");

  auto log = sg::History(folder.string(), 10);
  ASSERT_TRUE(log) << log.error();
  // The empty commit touches no path, so the folder's history leaves it out.
  ASSERT_EQ(log->size(), 4u);
  EXPECT_EQ((*log)[0].Message, "恢复：A2");
  EXPECT_EQ((*log)[1].Message, "删除：A2");
  EXPECT_EQ((*log)[3].Message, "发布：A");
  EXPECT_EQ((*log)[0].Hash, Sh(git_ + "rev-parse --short HEAD"));
  EXPECT_EQ((*log)[0].Date.size(), 16u);  // YYYY-MM-DD HH:MM
  EXPECT_EQ(sg::History("", 2)->size(), 2u);
}

TEST_F(SiteGit, WhatTheOwnerIgnoresStaysOutWithoutFailingTheCommit) {
  MakeRepo();
  Write(site_ / ".gitignore", "/static/uploads/\n/botdesk/\n/recycle/\n/.env\n");
  Sh(git_ + "add .gitignore && " + git_ + "commit -qm ignores");
  ASSERT_TRUE(sg::Init(Settings()));
  Write(Post("f"), "f ![p](/uploads/2026/p.jpg)\n");
  Write(site_ / "static/uploads/2026/p.jpg", "jpg");
  EXPECT_EQ(sg::Commit("发布：F", {Post("f"), (site_ / "static/uploads/2026/p.jpg").string()}), std::nullopt);
  EXPECT_EQ(Sh(git_ + "show --name-only --format=%s HEAD"), "发布：F\n\ncontent/posts/2026/f/index.md") << Sh("cat " + Q(site_ / ".gitignore"));
  EXPECT_EQ(Sh(git_ + "status --porcelain"), "");  // .gitignore untouched: all was ignored already
}

TEST_F(SiteGit, AuthorDefaultsToTheOwnersConfigurationThenToTheBot) {
  MakeRepo();
  ASSERT_TRUE(sg::Init(Settings()));
  Write(Post("b"), "b\n");
  EXPECT_EQ(sg::Commit("草稿：B", {Post("b")}), std::nullopt);
  EXPECT_EQ(Sh(git_ + "log -1 --format='%an|%ae'"), "Owner|owner@example.org");

  Sh(git_ + "config --unset user.name && " + git_ + "config --unset user.email");
  Write(Post("b"), "b2\n");
  EXPECT_EQ(sg::Commit("草稿：B", {Post("b")}), std::nullopt);
  EXPECT_EQ(Sh(git_ + "log -1 --format='%an|%ae|%cn'"), "corvelbot|corvelbot@localhost|corvelbot");
}

TEST_F(SiteGit, ModesDecideWhetherAndWhereHistoryIsKept) {
  auto s = Settings();
  // Not a repository: auto stays off, off is off, on makes one and commits nothing.
  EXPECT_EQ(sg::Init(s).value_or("?"), "off: not the top of a git work tree");
  Write(Post("c"), "c\n");
  EXPECT_EQ(sg::Commit("发布：C", {Post("c")}), std::nullopt);
  EXPECT_FALSE(fs::exists(site_ / ".git"));
  s.Mode = "on";
  EXPECT_EQ(sg::Init(s).value_or("?"), "on, repository made");
  EXPECT_TRUE(fs::exists(site_ / ".git"));
  EXPECT_EQ(Sh(git_ + "rev-list --all --count"), "0");
  EXPECT_EQ(sg::History("", 10).value_or(std::vector<sg::LogEntry>(1)).size(), 0u);
  EXPECT_EQ(sg::Commit("发布：C", {Post("c")}), std::nullopt);
  EXPECT_EQ(Sh(git_ + "log --format=%s"), "发布：C");

  s.Mode = "off";
  EXPECT_EQ(sg::Init(s).value_or("?"), "off");
  EXPECT_FALSE(sg::Enabled());
  Write(Post("c"), "c2\n");
  EXPECT_EQ(sg::Commit("修改：C", {Post("c")}), std::nullopt);
  EXPECT_EQ(Sh(git_ + "rev-list --count HEAD"), "1");

  // A site inside another project's tree never commits into that project.
  s.Mode = "auto";
  s.Site = (site_ / "content").string();
  EXPECT_EQ(sg::Init(s).value_or("?"), "off: not the top of a git work tree");
  s.GitBin = "/no/such/git";
  s.Site = site_.string();
  EXPECT_TRUE(sg::Init(s).value_or("?").starts_with("off: start /no/such/git"));
  s.Mode = "on";
  EXPECT_FALSE(sg::Init(s));
}

TEST_F(SiteGit, AMergeInProgressOrADetachedHeadIsLeftAlone) {
  MakeRepo();
  Sh(git_ + "checkout -qb other && echo other > " + Q(site_ / "hugo.toml") + " && " + git_ + "commit -qam other");
  Sh(git_ + "checkout -q main && echo main > " + Q(site_ / "hugo.toml") + " && " + git_ + "commit -qam main");
  Sh(git_ + "merge -q other");  // conflicts
  ASSERT_TRUE(fs::exists(site_ / ".git/MERGE_HEAD"));
  ASSERT_TRUE(sg::Init(Settings()));
  Write(Post("d"), "d\n");
  auto failed = sg::Commit("发布：D", {Post("d")});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("merge"), std::string::npos) << *failed;
  EXPECT_EQ(sg::Note(failed), "\n⚠️ 未提交到 git：" + *failed);
  EXPECT_EQ(Sh(git_ + "log -1 --format=%s"), "main");
  EXPECT_EQ(Sh(git_ + "diff --cached --name-only content"), "");  // nothing staged either

  Sh(git_ + "merge --abort && " + git_ + "checkout -q --detach");
  failed = sg::Commit("发布：D", {Post("d")});
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("detached"), std::string::npos) << *failed;
}

// Collects what the pusher tells the chat.
struct Told {
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> texts;
  std::vector<std::string> Texts() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& t : texts) out.push_back(t.second);
    return out;
  }
};

TEST_F(SiteGit, PushesArriveAndARefusingRemoteIsToldOnceAndRetried) {
  MakeRepo();
  const fs::path bare = root_ / "remote.git";
  Sh(git_ + "remote add origin " + Q(bare));  // not there yet
  auto s = Settings();
  s.Push = "origin";
  ASSERT_TRUE(sg::Init(s));
  Told told;
  sg::SetNotify([&](int64_t chat, const std::string& t) {
    std::lock_guard l(told.mu);
    told.texts.emplace_back(chat, t);
  });
  sg::detail::SetRetryDelays({std::chrono::milliseconds(200)});

  Write(Post("e"), "e\n");
  ASSERT_EQ(sg::Commit("发布：E", {Post("e")}), std::nullopt);
  sg::RequestPush(42);
  ASSERT_TRUE(sg::detail::WaitPushIdle(std::chrono::seconds(30)));
  ASSERT_EQ(told.Texts().size(), 1u);
  EXPECT_TRUE(told.Texts()[0].starts_with("⚠️ 推送失败：fatal: &#39;" + bare.string() + "&#39; does not appear to be a git repository"))
      << told.Texts()[0];
  EXPECT_TRUE(told.Texts()[0].ends_with("（已保存在本地，稍后重试）"));
  EXPECT_EQ(told.texts[0].first, 42);

  // A remote that exists but whose hook refuses: still failing, not told again.
  // Made aside and moved in whole: the retry every 200 ms must never meet
  // it without its hook.
  const fs::path making = root_ / "making.git";
  Sh("git init -q --bare " + Q(making));
  Write(making / "hooks/pre-receive", "#!/bin/sh\necho refused by hook >&2\nexit 1\n");
  fs::permissions(making / "hooks/pre-receive", fs::perms::owner_all);
  fs::rename(making, bare);
  Write(Post("e"), "e2\n");
  ASSERT_EQ(sg::Commit("修改：E", {Post("e")}), std::nullopt);
  sg::RequestPush(42);
  ASSERT_TRUE(sg::detail::WaitPushIdle(std::chrono::seconds(30)));
  EXPECT_EQ(told.Texts().size(), 1u);
  EXPECT_EQ(Sh("git --git-dir=" + Q(bare) + " rev-parse -q --verify refs/heads/main"), "");

  // Once the remote takes pushes, the retry (no new commit) gets through and says so.
  fs::remove(bare / "hooks/pre-receive");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (told.Texts().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(told.Texts().size(), 2u);
  EXPECT_EQ(told.Texts()[1], "✅ 已推送到 origin");
  EXPECT_EQ(Sh("git --git-dir=" + Q(bare) + " rev-parse refs/heads/main"), Sh(git_ + "rev-parse HEAD"));

  // Success after success says nothing more; remote/branch pushes to that branch.
  sg::detail::ResetForTest();
  s.Push = "origin/live";
  ASSERT_TRUE(sg::Init(s));
  sg::SetNotify([&](int64_t chat, const std::string& t) {
    std::lock_guard l(told.mu);
    told.texts.emplace_back(chat, t);
  });
  sg::RequestPush(42);
  ASSERT_TRUE(sg::detail::WaitPushIdle(std::chrono::seconds(30)));
  EXPECT_EQ(told.Texts().size(), 2u);
  EXPECT_EQ(Sh("git --git-dir=" + Q(bare) + " rev-parse refs/heads/live"), Sh(git_ + "rev-parse HEAD"));

  // With nothing left to push the pusher ends; a later save starts it anew.
  const auto ends_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sg::detail::PusherRunning() && std::chrono::steady_clock::now() < ends_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(sg::detail::PusherRunning());
  Write(Post("e"), "e3\n");
  ASSERT_EQ(sg::Commit("修改：E", {Post("e")}), std::nullopt);
  sg::RequestPush(42);
  ASSERT_TRUE(sg::detail::WaitPushIdle(std::chrono::seconds(30)));
  EXPECT_EQ(Sh("git --git-dir=" + Q(bare) + " rev-parse refs/heads/live"), Sh(git_ + "rev-parse HEAD"));
}

TEST_F(SiteGit, ARemoteTokenNeverReachesTheChat) {
  MakeRepo();
  // Loopback port 9 (discard) refuses the connection at once.
  Sh(git_ + "remote add origin https://writer:s3cr3t-token@127.0.0.1:9/site.git");
  auto s = Settings();
  s.Push = "origin";
  ASSERT_TRUE(sg::Init(s));
  Told told;
  sg::SetNotify([&](int64_t chat, const std::string& t) {
    std::lock_guard l(told.mu);
    told.texts.emplace_back(chat, t);
  });
  sg::RequestPush(7);
  ASSERT_TRUE(sg::detail::WaitPushIdle(std::chrono::seconds(30)));
  ASSERT_EQ(told.Texts().size(), 1u);
  EXPECT_EQ(told.Texts()[0].find("s3cr3t"), std::string::npos) << told.Texts()[0];
}

TEST(SiteGitMask, CredentialsOfEveryURLAreMasked) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"fatal: unable to access 'https://u:tok@host/x.git/': refused", "fatal: unable to access 'https://***@host/x.git/': refused"},
      {"https://tok@h/a and http://a:b@h2/b", "https://***@h/a and http://***@h2/b"},
      {"git@github.com:me/site.git", "git@github.com:me/site.git"},  // no secret in an ssh address
      {"origin", "origin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sg::MaskCredentials(c.in), c.out);
  }
}

}  // namespace

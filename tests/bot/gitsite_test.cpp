// The installed bot on a site that is a git work tree: a publish from the
// chat becomes one commit of the post alone, pushed to a bare repository,
// and a post whose time came while the bot was stopped is published at its
// next start, told to the chat that set the time.
#include <cstdio>
#include <ctime>

#include "tests/bot/installed_fixture.hpp"

namespace bottest {
namespace {

std::string Q(const std::string& p) { return "'" + p + "'"; }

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

class GitSite : public InstalledSite {
 protected:
  void SetUp() override {
    InstalledSite::SetUp();
    if (HasFatalFailure()) return;
    git_ = "git -C " + Q(site_.path()) + " ";
    remote_ = Site("../remote-" + std::to_string(port_) + ".git").lexically_normal().string();
    WriteAll(Site("gitconfig"), "");
    // The owner's site: the template committed, the installed programs not.
    Sh("git init -q -b main " + Q(site_.path()) + " && " + git_ + "add content hugo.toml layouts static && " + git_ +
       "-c user.name=o -c user.email=o@x commit -qm site && git init -q --bare " + Q(remote_) + " && " + git_ +
       "remote add origin " + Q(remote_));
  }
  void TearDown() override {
    InstalledSite::TearDown();
    fs::remove_all(remote_);
  }
  void Start() {
    StartInstalled({{"GIT_PUSH", "origin"},
                    {"GIT_AUTHOR_NAME", "Writer"},
                    {"GIT_AUTHOR_EMAIL", "w@example.org"},
                    {"GIT_CONFIG_GLOBAL", Site("gitconfig").string()},
                    {"GIT_CONFIG_NOSYSTEM", "1"}});
  }
  std::string Subject(const std::string& ref = "HEAD") { return Sh(git_ + "log -1 --format=%s " + ref); }

  std::string git_, remote_;
};

TEST_F(GitSite, PublishCommitsThePostAloneAndPushesIt) {
  Start();
  Say("/new Git post");
  Write("written in the chat");
  EXPECT_EQ(Say("/publish"), "🚀 <b>Git post</b> 已发布！");
  EXPECT_EQ(Subject(), "发布：Git post");
  EXPECT_EQ(Sh(git_ + "log -1 --format=%an --name-only"),
            "Writer\n\n.gitignore\ncontent/posts/" + Today().substr(0, 4) + "/" + Today() + "-git-post/index.md");
  EXPECT_NE(ReadAll(Site(".gitignore")).find("\n/botdesk/state\n/recycle\n"), std::string::npos);
  // The installed programs and the bot's state stay untracked and unstaged.
  EXPECT_EQ(Sh(git_ + "diff --cached --name-only"), "");
  EXPECT_TRUE(Eventually([&] { return Sh("git --git-dir=" + Q(remote_) + " log -1 --format=%s main") == "发布：Git post"; },
                         30s));
  EXPECT_EQ(Say("/history"), "📜 <b>站点 最近的提交</b>\n" + Sh(git_ + "log -1 --format='%ad  %s  <code>%h</code>' --date=format:'%Y-%m-%d %H:%M'") +
                                 "\n" + Sh(git_ + "log -1 --skip=1 --format='%ad  %s  <code>%h</code>' --date=format:'%Y-%m-%d %H:%M'"));
}

TEST_F(GitSite, APostWhoseTimeCameWhileStoppedIsPublishedAtTheNextStart) {
  Start();
  Say("/new Timed");
  Write("soon");
  const std::string reply = Say("/schedule 2099-01-01 09:00");
  EXPECT_EQ(reply, "⏰ 已定时：2099年1月1日 09:00 发布《Timed》");
  EXPECT_EQ(Subject(), "定时：Timed");
  auto id = emu_.SendText(kChat, "/scheduled");
  ASSERT_TRUE(id);
  auto list = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(list);
  EXPECT_NE((*list)["text"].get<std::string>().find("2099年1月1日 09:00  《Timed》"), std::string::npos);
  ASSERT_TRUE(emu_.WaitGetUpdates(*id + 1, 10s));  // taken, so the next start does not answer it again
  OrderlyStop();

  // While it is stopped, the time comes: here the owner moves the date to
  // a second from now (after every look of the stopped bot), as the clock
  // would have moved on.
  const fs::path post = Site("content/posts/" + Today().substr(0, 4) + "/" + Today() + "-timed/index.md");
  std::string text = ReadAll(post);
  const auto at = text.find("2099-01-01T09:00:00+00:00");
  ASSERT_NE(at, std::string::npos) << text;
  const std::time_t past = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 1s);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&past));
  text.replace(at, 25, when);
  WriteAll(post, text);
  Sh(git_ + "-c user.name=o -c user.email=o@x commit -qam 'date moved'");
  std::this_thread::sleep_for(2s);  // the time itself passes while the bot is down

  Start();
  auto told = emu_.WaitReply(kChat, 30s);
  ASSERT_TRUE(told);
  EXPECT_EQ((*told)["text"], "🚀 《Timed》已按时发布。");
  EXPECT_EQ(Subject(), "定时发布：Timed");
  EXPECT_TRUE(Eventually([&] { return Sh("git --git-dir=" + Q(remote_) + " log -1 --format=%s main") == "定时发布：Timed"; },
                         30s));
}

}  // namespace
}  // namespace bottest

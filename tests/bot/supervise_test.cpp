// The auto-start, the health check and the user's stop and start, on an
// installed site with a small child program as the backend.
#include "tests/bot/installed_fixture.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

TEST_F(InstalledSite, StartWithoutExecutableAnswersAtOnce) {
  fs::remove(Backend());
  StartInstalled();
  EXPECT_EQ(Say("/start"), "❌ 启动超时，请查看控制台日志。");
  EXPECT_EQ(Say("/status"), "<b>Corvel 状态</b>: ⏸ 未运行");
  OrderlyStop();
}

// The auto-start and the health check with short intervals.
TEST_F(InstalledSite, AutoStartFindsBackendAlreadyRunning) {
  auto other = testsupport::ChildProgram::Start(
      {.path = CORVEL_TESTCHILD_BIN, .args = {"listen", std::to_string(port_), "0"}});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 5s));
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}, {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", "100"}});
  ASSERT_TRUE(bot_.WaitForLine("msg=\"corveldesk already running\" svc=corvelbot port=" + std::to_string(port_), 10s));
  // A healthy backend makes the health check say nothing.
  EXPECT_FALSE(bot_.WaitForLine("corveldesk", 500ms, bot_.Output().find("already running") + 20));
  EXPECT_EQ(bot_.Output().find("attempting to start corveldesk"), std::string::npos);
  // Nothing recorded: /stop has nothing to stop, and /status probes the port.
  EXPECT_EQ(Say("/stop"), "⏸ Corvel 未运行。");
  EXPECT_TRUE(Listening(port_));
  OrderlyStop();
}

TEST_F(InstalledSite, AutoStartThenUserStopHoldsUntilNextStart) {
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}, {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", "150"}});
  ASSERT_TRUE(bot_.WaitForLine("msg=\"attempting to start corveldesk\" svc=corvelbot", 10s));
  ASSERT_TRUE(bot_.WaitForMatch(std::regex("msg=\"corveldesk started\" svc=corvelbot pid=\\d+$"), 10s));
  // This route shares the bot's console with the stand-in backend.
  ASSERT_TRUE(bot_.WaitForLine("corvelserver: listening on 0.0.0.0:" + std::to_string(port_), 10s));
  ASSERT_TRUE(Listening(port_));
  EXPECT_EQ(Say("/status").rfind("<b>Corvel 状态</b>: ✅ 运行中\n", 0), 0u);

  // The user's stop ends the auto-started backend, and the health check leaves
  // the silent port alone for several of its intervals.
  EXPECT_EQ(Say("/stop"), "⚡ Corvel 已停止。");
  EXPECT_FALSE(Listening(port_));
  size_t after_stop = bot_.Output().size();
  EXPECT_FALSE(bot_.WaitForLine("corveldesk", 1000ms, after_stop)) << bot_.Output().substr(after_stop);
  EXPECT_FALSE(Listening(port_));

  // The next user start lifts the hold: with the executable gone /start fails,
  // and the health check takes up its launches again.
  fs::rename(Backend(), Backend() + ".away");
  EXPECT_EQ(Say("/start"), "❌ 启动超时，请查看控制台日志。");
  size_t after_start = bot_.Output().size();
  ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"corveldesk not responding, restarting\" svc=corvelbot", 10s,
                               after_start));
  ASSERT_TRUE(bot_.WaitForLine("level=ERROR msg=\"failed to start corveldesk\" svc=corvelbot err=", 10s, after_start));
  fs::rename(Backend() + ".away", Backend());
  ASSERT_TRUE(bot_.WaitForLine("msg=\"corveldesk started\"", 10s, bot_.Output().size()));
  EXPECT_TRUE(Eventually([&] { return Listening(port_); }, 5s));

  // The orderly stop leaves the health check's backend running.
  OrderlyStop();
  EXPECT_TRUE(Listening(port_));
}

TEST_F(InstalledSite, NeitherCandidateExists) {
  fs::remove_all(Site("corveldesk"));
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"}, {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", "100"}});
  ASSERT_TRUE(bot_.WaitForLine("msg=\"attempting to start corveldesk\"", 10s));
  auto failed = bot_.WaitForLine("level=ERROR msg=\"failed to start corveldesk\" svc=corvelbot err=", 10s);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("corvelserver"), std::string::npos) << *failed;
  size_t from = bot_.Output().find(*failed) + failed->size();
  ASSERT_TRUE(bot_.WaitForLine("msg=\"corveldesk not responding, restarting\"", 10s, from));
  ASSERT_TRUE(bot_.WaitForLine("msg=\"failed to start corveldesk\"", 10s, from));
  OrderlyStop();
}

}  // namespace
}  // namespace bottest

// The backend killed under the bot: the health check finds the silent port
// at its next round and launches the backend again, which still holds what
// it was given before.
#include "tests/bot/installed_fixture.hpp"

namespace bottest {
namespace {

std::optional<int64_t> StartedPid(const testsupport::ChildProgram& bot, size_t from) {
  auto line = bot.WaitForMatch(std::regex("msg=\"corveldesk started\" svc=corvelbot pid=\\d+$"), 15s, from);
  if (!line) return std::nullopt;
  return std::stoll(line->substr(line->rfind('=') + 1));
}

TEST_F(InstalledSite, KilledBackendIsRelaunchedWithinOneHealthCheck) {
  constexpr auto kInterval = 1000ms;
  StartInstalled({{"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "50"},
                  {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", std::to_string(kInterval.count())},
                  {"RSS_API_BASE", "http://127.0.0.1:" + std::to_string(port_)}});
  auto first = StartedPid(bot_, 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
  EXPECT_EQ(Say("/link_add https://a.example/ 小明"), "✅ 友链已添加：https://a.example/");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    const int64_t victim = *first;
    const size_t from = bot_.Output().size();
    ASSERT_TRUE(platform::KillProcessTree(victim));
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return !Listening(port_); }, 5s));
    ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"corveldesk not responding, restarting\" svc=corvelbot",
                                 kInterval + 2s, from));
    auto next = StartedPid(bot_, from);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, victim);
    ASSERT_TRUE(Eventually([&] { return Listening(port_); }, 10s));
    const auto back = std::chrono::steady_clock::now() - killed;
    // One interval at most until the check, plus the launch and its port.
    EXPECT_LT(back, kInterval + 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(back).count() << " ms";
    EXPECT_EQ(Say("/status").rfind("<b>Corvel 状态</b>: ✅ 运行中\n", 0), 0u);
    EXPECT_NE(Say("/links").find("https://a.example/"), std::string::npos) << "the backend lost its data";
    first = next;
  }
  OrderlyStop();
}

}  // namespace
}  // namespace bottest

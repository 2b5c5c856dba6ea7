// An installed site: the programs installed by `cmake --install` into a Hugo
// site seeded from the template, the backend in SITE/corveldesk, the bot run
// from SITE/botdesk against the Bot API emulator.
#pragma once

#include <regex>
#include <thread>

#include "platform/platform.hpp"
#include "tests/bot/bot_fixture.hpp"

namespace bottest {

namespace fs = std::filesystem;

inline constexpr const char* kLongMs = "3600000";  // keeps the auto-start and the health check out of a test

inline bool Listening(int port) { return platform::TcpConnect("127.0.0.1", port, 500ms); }

template <class Cond>
bool Eventually(Cond cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class InstalledSite : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    if (HasFatalFailure()) return;
    auto install = testsupport::ChildProgram::Start(
        {.path = CMAKE_COMMAND_BIN, .args = {"--install", CORVEL_BINARY_DIR, "--prefix", site_.path()}});
    ASSERT_TRUE(install) << install.error();
    auto st = install->WaitExit(60s);
    ASSERT_TRUE(st && st->exited && st->code == 0) << install->Output();
    fs::copy(fs::path(CORVEL_SOURCE_DIR) / "site-template", site_.path(),
             fs::copy_options::recursive | fs::copy_options::skip_existing);
    bot_bin_ = Site("botdesk/corvelbot").string();
    port_ = testsupport::FreePort();
  }

  void TearDown() override {
    // The orderly stop ends what the bot recorded (Hugo holds the shared port);
    // what its own route launched is ended here.
    if (bot_.Running()) {
      bot_.Terminate();
      bot_.WaitExit(10s);
    }
    std::regex started("corveldesk started\" svc=corvelbot pid=(\\d+)");
    std::string out = bot_.Output();
    for (std::sregex_iterator it(out.begin(), out.end(), started), end; it != end; ++it) {
      platform::KillProcessTree(std::stoll((*it)[1]));
    }
    BotTest::TearDown();
  }

  std::string Backend() const { return Site("corveldesk/corvelserver").string(); }
  // Starts the installed bot with no content settings at all.
  void StartInstalled(std::vector<std::pair<std::string, std::string>> extra = {}) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"CORVEL_PORT", std::to_string(port_)},
        {"CONTENT_DIR", ""},
        {"RECYCLE_DIR", ""},
        {"MEDIA_DIR", ""},
        {"CORVELBOT_TEST_AUTOSTART_DELAY_MS", kLongMs},
        {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", kLongMs},
    };
    for (auto& kv : extra) {
      std::erase_if(env, [&](const auto& e) { return e.first == kv.first; });
      env.push_back(kv);
    }
    StartBot(env);
  }

  json Next() {
    auto r = emu_.WaitReply(kChat, 40s);
    EXPECT_TRUE(r) << "no reply";
    return r ? *r : json::object();
  }

  // Stops the bot with a signal and waits for its end.
  void OrderlyStop() {
    ASSERT_TRUE(bot_.Terminate());
    ASSERT_TRUE(bot_.WaitForLine("msg=\"CorvelBot stopped\"", 10s));
    auto st = bot_.WaitExit(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, 0);
  }

  int port_ = 0;
};

}  // namespace bottest

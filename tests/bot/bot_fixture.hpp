// Runs the real bot against the Bot API emulator inside a temp site folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace bottest {

using namespace std::chrono_literals;
using nlohmann::json;

using testsupport::ReadAll;
using testsupport::Today;
using testsupport::WriteAll;


// Gives each test its own site folder, emulator and bot process. SetUp prepares the first two, and
// StartBot then launches the bot with settings that point at them, so files the bot must see at
// launch have to be written before that call. Say and Write carry the conversation: one waits for
// a reply, the other for the update to be taken.
class BotTest : public ::testing::Test {
 protected:
  static constexpr int64_t kChat = 111;

  void SetUp() override {
    auto dir = testsupport::TempDir::Create("bot");
    ASSERT_TRUE(dir) << dir.error();
    site_ = std::move(*dir);
    auto emu = testsupport::StartTgEmu();
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
  }

  // Runs before the members are destroyed, so the bot's output can still be read.
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- bot output ----\n" << bot_.Output() << "--------------------\n";
  }

  // Pass relative paths only: joining an absolute one would drop the site folder and lead out of
  // it.
  std::filesystem::path Site(const std::string& rel = "") const { return std::filesystem::path(site_.path()) / rel; }

  // Starts the bot; extra settings override the defaults below.
  void StartBot(std::vector<std::pair<std::string, std::string>> extra = {}, bool with_token = true,
                bool wait_polling = true) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"TG_BOT_TOKEN", with_token ? emu_.token() : ""},
        {"TG_API_BASE", emu_.base_url()},
        {"TG_ALLOWED_CHAT_IDS", std::to_string(kChat)},
        {"CORVEL_PORT", std::to_string(testsupport::FreePort())},
        {"BOT_PORT", std::to_string(testsupport::FreePort())},
        {"CONTENT_DIR", Site("content/posts").string()},
        {"RECYCLE_DIR", Site("recycle").string()},
        {"MEDIA_DIR", Site("static/uploads").string()},
        {"STATE_DIR", Site("botdesk/state").string()},
        {"TZ", "UTC"},
    };
    // A setting with a known name replaces the default, and others are added. An empty value
    // removes the setting: {"TZ", ""} starts the bot without TZ.
    for (auto& kv : extra) {
      bool replaced = false;
      for (auto& e : env) {
        if (e.first == kv.first) e.second = kv.second, replaced = true;
      }
      if (!replaced) env.push_back(kv);
    }
    // Leaving an empty setting out of env is not enough, as the test's own environment may hold
    // that variable. Its name is therefore passed on to be unset.
    std::vector<std::string> unset;
    for (auto it = env.begin(); it != env.end();) {
      if (it->second.empty()) {
        unset.push_back(it->first);
        it = env.erase(it);
      } else {
        ++it;
      }
    }
    // The bot is started in this folder, so it must exist first.
    std::filesystem::create_directories(Site("botdesk"));
    auto bot = testsupport::ChildProgram::Start(
        {.path = bot_bin_, .work_dir = Site("botdesk").string(), .env_set = env, .env_unset = unset});
    // A failed ASSERT_ only leaves StartBot; the calling test goes on.
    ASSERT_TRUE(bot) << bot.error();
    bot_ = std::move(*bot);
    if (with_token && wait_polling) {
      ASSERT_TRUE(emu_.WaitPolling(10s)) << "the poller never started";
    }
  }

  // Sends a text and returns the next reply's text to the chat.
  std::string Say(const std::string& text, int64_t chat = kChat) {
    EXPECT_TRUE(emu_.SendText(chat, text));
    auto reply = emu_.WaitReply(chat, 10s);
    EXPECT_TRUE(reply) << "no reply to " << text;
    // After a timeout the empty text normally fails the caller's comparison too.
    return reply ? (*reply)["text"].get<std::string>() : "";
  }
  // Sends writing that gets no reply, and waits until the bot has taken it.
  void Write(const std::string& text, int64_t chat = kChat) {
    auto id = emu_.SendText(chat, text);
    ASSERT_TRUE(id);
    // Asking for updates from id + 1 confirms those up to id: update 7 counts as taken once the
    // bot asks from 8.
    ASSERT_TRUE(emu_.WaitGetUpdates(*id + 1, 10s)) << "update " << *id << " not taken";
  }

  // Members are destroyed in reverse order: the bot goes first, then the emulator it talks to,
  // then the folder it works in.
  testsupport::TempDir site_;
  std::string bot_bin_ = CORVELBOT_BIN;  // an installed copy for tests of the installed site
  testsupport::TgEmu emu_;
  testsupport::ChildProgram bot_;
};

}  // namespace bottest

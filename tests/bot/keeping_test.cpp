// What the bot must not lose or burn: open sessions across a hard kill, and
// a server that answers every poll at once.
#include <algorithm>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/bot/bot_fixture.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

// CPU time the process has used so far (user and system), from /proc.
std::chrono::milliseconds CpuTime(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

using Keeping = BotTest;

TEST_F(Keeping, SessionSurvivesAKillAndPublishesEverything) {
  StartBot();
  EXPECT_TRUE(emu_.SendText(kChat, "/new 重启 Test"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  Write("    first line, indented");
  ASSERT_TRUE(emu_.AddFile("P1", "AgADk1", "photos/file_1.jpg", "jpeg bytes"));
  auto photo = emu_.SendPhoto(kChat, "P1", "图");
  ASSERT_TRUE(photo);
  ASSERT_TRUE(emu_.WaitGetUpdates(*photo + 1, 10s));
  EXPECT_EQ(Say("/tags t1, t2"), "✅ 标签：<b>t1、t2</b>");
  ASSERT_TRUE(emu_.PressButton(kChat, "session_categories"));
  auto question = emu_.WaitBotMessage(kChat, 10s);
  ASSERT_TRUE(question);
  // The button's question is still waiting when the bot dies, right after
  // it has asked for the next updates: the press is handled but the service
  // would hand it out again.
  const auto asked = emu_.Calls("sendMessage");
  ASSERT_FALSE(asked.empty());
  ASSERT_TRUE(emu_.WaitCall("getUpdates", nullptr, 10s, asked.back().seq));

  const fs::path state = Site("botdesk/state"), file = state / (std::to_string(kChat) + ".json");
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(bot_.Kill());
  ASSERT_TRUE(bot_.WaitExit(10s));

  size_t seen = 0;
  StartBot();
  ASSERT_TRUE(bot_.WaitForLine("msg=\"sessions restored\" svc=corvelbot count=1 dir=" + state.string(), 10s, seen));
  // The question's message is remembered across the kill: a reply to it answers it.
  ASSERT_TRUE(emu_.SendMessage(kChat, "生活、技术", {.reply_to = question->message_id}));
  auto answered = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["text"], "✅ 分类：<b>生活、技术</b>");
  Write("after the restart");
  EXPECT_EQ(Say("/publish"), "🚀 <b>重启 Test</b> 已发布！");
  const std::string year = Today().substr(0, 4);
  EXPECT_EQ(ReadAll(Site("content/posts/" + year + "/" + Today() + "-重启-test/index.md")),
            "---\ntitle: 重启 Test\ndate: " + Today() + "\nslug: " + Today() +
                "-重启-test\ndraft: false\ncategories:\n  - 生活\n  - 技术\ntags:\n  - t1\n  - t2\n---\n"
                "    first line, indented\n\n![图](/uploads/" + year + "/AgADk1.jpg)\n图\n\nafter the restart\n");
  EXPECT_FALSE(fs::exists(file));  // saved: the session's file is gone
  // The offset is written after the reply, through a temporary file; the
  // next poll comes once it is in place.
  const auto published = emu_.Calls("sendMessage");
  ASSERT_FALSE(published.empty());
  ASSERT_TRUE(emu_.WaitCall("getUpdates", nullptr, 10s, published.back().seq));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(state)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Beside the offset the schedule's last look, the site lock and the
  // (empty) folder of child records.
  EXPECT_EQ(left, (std::vector<std::string>{"children", "lock", "offset", "schedule.json"}));
  EXPECT_TRUE(fs::is_empty(state / "children"));
}

TEST_F(Keeping, KeptOffsetCountsOnlyForTheSameBotWithinADay) {
  struct Case {
    const char* name;
    std::string text;
    std::chrono::hours age;
    int64_t firstOffset;
  } cases[] = {
      {"same bot, fresh", "123 50\n", 0h, 51},
      {"another bot", "999 50\n", 0h, 1},
      {"older than the service keeps updates", "123 50\n", 25h, 1},
      {"unreadable", "123 fifty\n", 0h, 1},
  };
  const fs::path file = Site("botdesk/state/offset");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(file, c.text);
    fs::last_write_time(file, fs::file_time_type::clock::now() - c.age);
    const int64_t seen = emu_.Calls().empty() ? 0 : emu_.Calls().back().seq;
    StartBot({}, true, /*wait_polling=*/false);
    auto poll = emu_.WaitCall("getUpdates", nullptr, 10s, seen);
    ASSERT_TRUE(poll);
    EXPECT_EQ(poll->body["offset"], c.firstOffset);
    ASSERT_TRUE(bot_.Kill());
    ASSERT_TRUE(bot_.WaitExit(10s));
  }
}

TEST_F(Keeping, UnreadableStateFileIsSetAsideAndLogged) {
  WriteAll(Site("botdesk/state/" + std::to_string(kChat) + ".json"), "{\"title\": \"torn");
  StartBot();
  ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"session file unreadable\" svc=corvelbot err=", 10s));
  ASSERT_TRUE(bot_.WaitForLine("msg=\"sessions restored\" svc=corvelbot count=0", 10s));
  EXPECT_EQ(ReadAll(Site("botdesk/state/" + std::to_string(kChat) + ".json.bad")), "{\"title\": \"torn");
  EXPECT_EQ(Say("/preview"), "❌ 请先 /new 标题 开始写作。");
}

TEST_F(Keeping, PollsThatAnswerAtOnceCostLittle) {
  ASSERT_TRUE(emu_.SetReply("getUpdates", 200, R"({"ok":true,"result":[]})"));
  StartBot({}, true, /*wait_polling=*/false);
  ASSERT_TRUE(emu_.WaitCall("getUpdates", nullptr, 10s));
  const auto cpu0 = CpuTime(bot_.pid());
  const size_t calls0 = emu_.Calls("getUpdates").size();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);  // the measurement window itself
  const auto wall = std::chrono::steady_clock::now() - t0;
  const auto cpu = CpuTime(bot_.pid()) - cpu0;
  const size_t calls = emu_.Calls("getUpdates").size() - calls0;
  const double share = static_cast<double>(cpu.count()) /
                       static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(wall).count());
  std::cerr << "quick polls: " << calls << " calls, " << cpu.count() << " ms CPU in 10 s (" << share * 100
            << " % of a core)\n";
  EXPECT_LT(share, 0.05);
  EXPECT_GE(calls, 8u);   // still polling, about once a second
  EXPECT_LE(calls, 12u);
  EXPECT_EQ(bot_.Output().find("tg poll"), std::string::npos);  // nothing wrong to report

  // A reply that is no JSON object is an error: logged, then a pause.
  ASSERT_TRUE(emu_.SetReply("getUpdates", 200, "[]"));
  ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"tg poll error\" svc=corvelbot err=\"decode getUpdates reply: not a "
                               "JSON object (HTTP 200)\" status=200",
                               10s));
  const size_t before = emu_.Calls("getUpdates").size();
  std::this_thread::sleep_for(2s);
  EXPECT_LE(emu_.Calls("getUpdates").size(), before + 1);
  ASSERT_TRUE(emu_.ResetReply("getUpdates"));
  ASSERT_TRUE(emu_.WaitPolling(10s));
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");
}

// A text message of the chat under an update id the test picks.
json TextUpdate(int64_t update_id, int64_t chat, const std::string& text) {
  return json{{"update_id", update_id},
              {"message", {{"message_id", 9000 + update_id},
                           {"from", {{"id", chat}, {"is_bot", false}, {"first_name", "Tester"}}},
                           {"chat", {{"id", chat}, {"type", "private"}}},
                           {"date", 1700000000},
                           {"text", text}}}};
}

// The service numbers updates afresh after a quiet week, a test server after
// its restart: a session remembering an id of the old numbering must not
// have the new updates skipped as applied before.
TEST_F(Keeping, UpdateIdsThatStartAnewAreAllHandled) {
  StartBot();
  EXPECT_TRUE(Say("/new 重新编号").starts_with("📝"));
  Write("one");
  ASSERT_TRUE(emu_.SendRaw(TextUpdate(1000, kChat, "two"), false));
  ASSERT_TRUE(emu_.WaitGetUpdates(1001, 10s));
  ASSERT_TRUE(bot_.Terminate());
  ASSERT_TRUE(bot_.WaitExit(10s));
  std::string log = bot_.Output();

  // Across a restart: the saved offset is of the new numbering (5), the
  // session's id (1000) of the old one; update 6 is new.
  const std::string bot_id = emu_.token().substr(0, emu_.token().find(':'));
  WriteAll(Site("botdesk/state/offset"), bot_id + " 5\n");
  StartBot();
  ASSERT_TRUE(emu_.SendRaw(TextUpdate(6, kChat, "three"), false));
  ASSERT_TRUE(emu_.WaitGetUpdates(7, 10s));

  // Within a run: a reply whose id lies below the offset asked for.
  ASSERT_TRUE(emu_.SetReply("getUpdates", 200, json{{"ok", true}, {"result", {TextUpdate(3, kChat, "five")}}}.dump(), 1));
  auto four = emu_.SendText(kChat, "four");  // ends the waiting poll; the next one gets the reply above
  ASSERT_TRUE(four);
  ASSERT_TRUE(emu_.WaitGetUpdates(4, 10s));
  EXPECT_NE(Say("/publish").find("已发布"), std::string::npos);

  const std::string year = Today().substr(0, 4);
  const std::string post = ReadAll(Site("content/posts/" + year + "/" + Today() + "-重新编号/index.md"));
  EXPECT_NE(post.find("\none\n\ntwo\n\nthree\n\nfour\n\nfive\n"), std::string::npos) << post;
  log += bot_.Output();
  size_t anew = 0;
  for (size_t p = log.find("msg=\"update ids started anew\""); p != std::string::npos;
       p = log.find("msg=\"update ids started anew\"", p + 1)) {
    ++anew;
  }
  EXPECT_EQ(anew, 1u) << log;
}

}  // namespace
}  // namespace bottest

// The program's start-up, Telegram handshake and orderly stop.
#include <regex>
#include <thread>

#include <httplib.h>

#include "tests/bot/bot_fixture.hpp"

namespace bottest {
namespace {

// Starts the bot as a child process against an emulated Telegram service, then judges it by its
// log records, its exit status and the calls the emulator recorded. A test first sets the replies
// that start-up will meet, then calls StartBot, since the handshake begins at once. It waits for a
// record before it checks that something is absent: an early look would pass on output not yet
// written. StopWith closes a run, so an orderly exit is checked after failed handshakes and
// refused polls too. Tests that loop over cases reset the emulator and start the bot anew for each
// one.
class Lifecycle : public BotTest {
 protected:
  // Stops the bot with a signal and checks the two closing records.
  void StopWith(bool interrupt, const char* name) {
    // Taken before the signal, so that only records written after it can satisfy the two waits.
    size_t from = bot_.Output().size();
    ASSERT_TRUE(interrupt ? bot_.Interrupt() : bot_.Terminate());
    ASSERT_TRUE(bot_.WaitForLine(std::string("msg=\"shutting down\" svc=corvelbot signal=") + name, 10s, from));
    ASSERT_TRUE(bot_.WaitForLine("msg=\"CorvelBot stopped\" svc=corvelbot", 10s, from));
    auto st = bot_.WaitExit(10s);
    ASSERT_TRUE(st);
    // Tells an exit by the program itself from a death by the signal: the bot has to handle it and
    // return 0.
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 0);
    // Searches the whole output, not just what follows from, so the start-up records are covered
    // as well.
    EXPECT_EQ(bot_.Output().find("TESTTOKEN"), std::string::npos) << "the token leaked into the output";
  }
};

TEST_F(Lifecycle, HttpOnlyModeWithoutToken) {
  int control = testsupport::FreePort(), corvel = testsupport::FreePort();
  StartBot({{"BOT_PORT", std::to_string(control)}, {"CORVEL_PORT", std::to_string(corvel)}}, /*with_token=*/false);
  ASSERT_TRUE(bot_.WaitForLine("no TG_TOKEN configured, HTTP-only mode", 10s));
  std::string out = bot_.Output();
  std::regex start("^time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) level=INFO "
                   "msg=\"CorvelBot starting\" svc=corvelbot corvelPort=" +
                   std::to_string(corvel) + " controlPort=" + std::to_string(control) + " corvelDir=\\S+\n");
  EXPECT_TRUE(std::regex_search(out, start)) << out;
  // The box: its lines all as wide, the addresses inside it.
  std::regex box("\n(  ┌(?:─)+┐)\n(  │  CorvelBot +│)\n(  ├(?:─)+┤)\n(  │  Admin: http://127\\.0\\.0\\.1:" + std::to_string(control) +
                 "/ +│)\n(  │  Corvel: http://\\d+\\.\\d+\\.\\d+\\.\\d+:" + std::to_string(corvel) + " +│)\n(  └(?:─)+┘)\n"
                 "  后台服务在机器人退出后继续运行；/stop 可结束它。\n\n");
  std::smatch m;
  // The groups in m are iterators into out, so out must stay a named string and unchanged while
  // they are read.
  ASSERT_TRUE(std::regex_search(out, m, box)) << out;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "─" is E2 94 80: only E2
  // counts, so three bytes make one column.
  auto columns = [](const std::string& line) {
    size_t n = 0;
    for (unsigned char c : line) n += (c & 0xC0) != 0x80;  // one per code point: the box characters are one column
    return n;
  };
  // Groups 1 to 6 are the box's six lines from top to bottom; the (?:) groups inside them take no
  // number. Group 1, the top edge, is the measure for the other five.
  for (size_t i = 2; i < m.size(); ++i) EXPECT_EQ(columns(m[i].str()), columns(m[1].str())) << m[i].str();
  // 34 is the inner 30 plus two leading spaces and the two corners.
  EXPECT_GE(columns(m[1].str()), 34u) << "at least the old width of 30 inside";
  EXPECT_NE(out.find("level=WARN msg=\"no TG_TOKEN configured, HTTP-only mode\" svc=corvelbot\n"), std::string::npos);
  StopWith(true, "interrupt");
  // Checked once the bot has ended, so no later call can slip past.
  EXPECT_TRUE(emu_.Calls().empty()) << "no Telegram call without a token";
}

TEST_F(Lifecycle, HandshakeRegistersCommandsAndStartsPoller) {
  StartBot();
  ASSERT_TRUE(bot_.WaitForLine("msg=\"telegram connected\" svc=corvelbot username=corvel_test_bot", 10s));
  ASSERT_TRUE(bot_.WaitForLine("msg=\"telegram commands registered\" svc=corvelbot", 10s));
  auto reg = emu_.Calls("setMyCommands");
  ASSERT_EQ(reg.size(), 1u);
  const char* want[][2] = {{"start", "启动写作后台"}, {"new", "开始写一篇"},     {"edit", "编辑已有文章"},
                           {"list", "文章列表"},     {"stats", "网站数据统计"}, {"publish", "发布到网站"},
                           {"draft", "保存为草稿"},   {"preview", "预览全文"},   {"links", "友链列表"},
                           {"feeds", "订阅源列表"},   {"help", "全部命令"},     {"trash", "回收站"},
                           {"restore", "恢复已删除文章"}, {"search", "搜索文章"}, {"undo", "撤销上一条"},
                           {"history", "修改历史"},       {"schedule", "定时发布"},   {"scheduled", "定时列表"}};
  json commands = reg[0].body["commands"];
  ASSERT_EQ(commands.size(), std::size(want));
  // Compared by position and as whole objects: another order or an extra field fails the test.
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(commands[i], (json{{"command", want[i][0]}, {"description", want[i][1]}}));
  }
  auto poll = emu_.WaitGetUpdates(1, 5s);
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->body["timeout"], 30);
  EXPECT_EQ(poll->body["allowed_updates"], (json{"message", "edited_message", "callback_query"}));
  StopWith(false, "terminated");
}

// Only a lost connection counts as a failed handshake. A refusal that arrives as a JSON reply
// gives neither the connected record nor a warning, and the commands are still registered.
TEST_F(Lifecycle, GetMeRejectedOrUnreachable) {
  struct Case {
    const char* name;
    bool close;
    bool registers;
  } cases[] = {{"ok false", false, true}, {"connection closed", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call counts below are per case: without the reset, the first case's setMyCommands would
    // still be there when the second expects none.
    ASSERT_TRUE(emu_.Reset());
    if (c.close) {
      ASSERT_TRUE(emu_.CloseConnection("getMe", 1));
    } else {
      ASSERT_TRUE(emu_.SetReply("getMe", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", 1));
    }
    StartBot();  // the poller starts either way
    if (c.registers) {
      ASSERT_TRUE(bot_.WaitForLine("telegram commands registered", 10s));
      EXPECT_EQ(bot_.Output().find("telegram connected"), std::string::npos);
      EXPECT_EQ(bot_.Output().find("level=WARN"), std::string::npos);
      EXPECT_EQ(emu_.Calls("setMyCommands").size(), 1u);
    } else {
      auto warn = bot_.WaitForLine("level=WARN msg=\"telegram connection failed, HTTP-only mode\" svc=corvelbot err=", 10s);
      ASSERT_TRUE(warn);
      // The Bot API carries the token in the request path, so an error text that quotes the
      // address would show it.
      EXPECT_EQ(warn->find("TESTTOKEN"), std::string::npos);
      EXPECT_TRUE(emu_.Calls("setMyCommands").empty());
    }
    StopWith(true, "interrupt");
  }
}

TEST_F(Lifecycle, FailedCommandRegistrationIsReportedAsSuch) {
  struct Case {
    const char* name;
    int status;
    // A description with spaces is quoted in the record, a single word such as Unauthorized is
    // not. For the proxy page, which is no JSON, the code is the HTTP status and the description
    // tells of the failed decoding.
    std::string body, record;
  } cases[] = {
      {"server error", 500, R"({"ok":false,"error_code":500,"description":"Internal Server Error"})",
       "level=WARN msg=\"telegram commands not registered\" svc=corvelbot code=500 description=\"Internal Server Error\""},
      {"wrong token", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})",
       "level=WARN msg=\"telegram commands not registered\" svc=corvelbot code=401 description=Unauthorized"},
      {"proxy page", 502, "<html><body>Bad Gateway</body></html>",
       "level=WARN msg=\"telegram commands not registered\" svc=corvelbot code=502 "
       "description=\"decode setMyCommands reply: not a JSON object (HTTP 502)\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emu_.Reset());
    ASSERT_TRUE(emu_.SetReply("setMyCommands", c.status, c.body, 1, c.status == 502 ? "text/html" : "application/json"));
    StartBot();  // the bot goes on: the poller runs
    EXPECT_TRUE(bot_.WaitForLine(c.record, 10s));
    EXPECT_EQ(bot_.Output().find("telegram commands registered"), std::string::npos);
    StopWith(true, "interrupt");
  }
}

TEST_F(Lifecycle, RefusedPollsPauseAndLogOnce) {
  // A token revoked while the bot runs (a conflict has a record of its own).
  ASSERT_TRUE(emu_.SetReply("getUpdates", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"));
  // Every poll is refused at first, so the wait for a running poll comes later, after the reply is
  // reset.
  StartBot({}, true, /*wait_polling=*/false);
  ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"tg poll rejected\" svc=corvelbot code=401 description=Unauthorized",
                               10s));
  auto first = emu_.Calls("getUpdates").size();
  // A refused poll is retried after a pause, not at once.
  std::this_thread::sleep_for(2s);
  // One more poll may fall due within the two seconds; a loop without a pause would add many.
  EXPECT_LE(emu_.Calls("getUpdates").size(), first + 1);
  // The same process must recover by itself once the refusal is lifted.
  ASSERT_TRUE(emu_.ResetReply("getUpdates"));
  ASSERT_TRUE(emu_.WaitPolling(10s));
  std::string out = bot_.Output();
  size_t n = 0;
  // Counted after the recovery, so the retries made during the refusal are included: however many
  // there were, they share one record.
  for (size_t pos = out.find("tg poll rejected"); pos != std::string::npos; pos = out.find("tg poll rejected", pos + 1)) ++n;
  EXPECT_EQ(n, 1u);
  StopWith(true, "interrupt");
}

// The threads of pid, from /proc; -1 where that cannot be seen.
int ThreadCount(int64_t pid) {
  std::error_code ec;
  int n = 0;
  // Each entry under task is one thread. The error_code forms keep a process that ends meanwhile
  // from throwing; ec is tested first because a failed step also ends the iteration.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  // A live process has at least one thread, so an empty listing counts as not seen.
  return ec || n == 0 ? -1 : n;
}

// At rest the bot keeps at most six threads: the panel's workers, hired by a
// burst of requests, end again, and the periodic tasks share one thread.
TEST_F(Lifecycle, IdleBotKeepsAtMostSixThreadsAfterABurstOnThePanel) {
  if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc to count threads in";
  const int control = testsupport::FreePort();
  StartBot({{"BOT_PORT", std::to_string(control)}});
  ASSERT_TRUE(bot_.WaitForLine("msg=\"admin panel listening\"", 10s));
  // The line comes just before the panel binds: its first answer says it serves.
  bool serving = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; !serving && std::chrono::steady_clock::now() < until;) {
    httplib::Client cli("127.0.0.1", control);
    auto res = cli.Get("/health");
    serving = res && res->status == 200;
    if (!serving) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(serving);
  std::vector<std::thread> clients;
  // Shared by all the client threads, hence atomic.
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      httplib::Client cli("127.0.0.1", control);
      cli.set_read_timeout(10, 0);
      for (int k = 0; k < 5; ++k) {
        // A failed or refused request adds nothing, so only 16 clients times 5 answers give the 80
        // expected below.
        if (auto res = cli.Get("/status"); res && res->status == 200) ++answered;
      }
    });
  }
  // The threads hold references to answered and control, so they are joined before the count is
  // read.
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), 80);
  // Idle workers end within seconds; the deadline leaves room for a slow machine.
  int threads = ThreadCount(bot_.pid());
  // A count of -1 ends this loop too, as it is not above 6; the lower bound checked after it turns
  // that into a failure.
  for (auto deadline = std::chrono::steady_clock::now() + 20s; threads > 6 && std::chrono::steady_clock::now() < deadline;
       threads = ThreadCount(bot_.pid())) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(threads, 1);
  EXPECT_LE(threads, 6);
  StopWith(true, "interrupt");
}

}  // namespace
}  // namespace bottest

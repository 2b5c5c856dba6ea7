// The bot under attack, end to end: a hostile chat, a misbehaving Bot API
// server and a careless owner. Every test ends by looking for the token in
// every record, reply and file the run produced.
#include <sys/stat.h>  // mkfifo, for a FIFO in the content tree

#include <thread>

#include "tests/bot/bot_fixture.hpp"
#include "tests/support/peer.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

// The part of the bot token after the colon, as in /bot123:TESTTOKEN/. Searching for this half
// alone also catches a leak in which the numeric half is missing or cut off.
constexpr const char* kSecret = "TESTTOKEN";

std::string Refusal(int64_t chat) {
  return "⛔ 未授权。你的 chat id 是 <code>" + std::to_string(chat) + "</code>，把它加入 TG_ALLOWED_CHAT_IDS 后重启。";
}

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

class Hardening : public BotTest {
 protected:
  // The check reads the bot's output, the emulator's calls and the site tree, so it runs before
  // the base class does its own clean-up.
  void TearDown() override {
    ExpectNoTokenAnywhere();
    BotTest::TearDown();
  }

  // Short waits, so faults show within a test's time.
  void StartFast(std::vector<std::pair<std::string, std::string>> extra = {}, bool wait_polling = true) {
    extra.emplace_back("CORVEL_TEST_POLL_PAUSE_MS", "100");
    StartBot(std::move(extra), true, wait_polling);
  }

  // A failed ASSERT here returns from this helper only; the calling test carries on with its next
  // statement.
  void Restart(std::vector<std::pair<std::string, std::string>> extra) {
    ASSERT_TRUE(bot_.Terminate());
    ASSERT_TRUE(bot_.WaitExit(10s));
    // Taken after the exit, so the last lines are included, and before the next start, because
    // bot_.Output() then covers the new run alone. Without it the token search would miss the
    // earlier runs.
    log_ += bot_.Output();
    StartFast(std::move(extra));
  }

  void ExpectNoTokenAnywhere() {
    EXPECT_EQ((log_ + bot_.Output()).find(kSecret), std::string::npos) << "token in a log record";
    for (const auto& c : emu_.Calls("sendMessage")) {
      EXPECT_EQ(c.body.dump().find(kSecret), std::string::npos) << "token in a reply: " << c.body.dump();
    }
    // A recursive_directory_iterator throws on a path that does not exist, so a run that left no
    // site ends here.
    if (!fs::exists(Site())) return;
    for (const auto& e : fs::recursive_directory_iterator(Site())) {
      // symlink_status does not follow links, so a link such as the one to /etc/passwd is passed
      // over and its target is never read.
      if (e.is_symlink() || !fs::is_regular_file(e.symlink_status())) continue;  // never open a FIFO
      EXPECT_EQ(ReadAll(e.path()).find(kSecret), std::string::npos) << "token in " << e.path();
      EXPECT_EQ(e.path().string().find(kSecret), std::string::npos) << e.path();
    }
  }

  std::string log_;  // output of earlier runs of the bot in this test
};

TEST_F(Hardening, TokenFromTheServiceIsMaskedInEveryRecord) {
  // A local Bot API server answers getFile with a path that holds the token,
  // and a refusal whose description repeats the request path, encoded.
  ASSERT_TRUE(emu_.SetReply(
      "getUpdates", 404,
      R"({"ok":false,"error_code":404,"description":"Not Found: POST /bot123%3aTESTTOKEN/getUpdates?t=%54ESTTOKEN"})",
      1));
  StartFast();
  ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"tg poll rejected\" svc=corvelbot code=404 "
                               "description=\"Not Found: POST /bot***/getUpdates?t=***\"",
                               10s));
  EXPECT_EQ(Say("/new 照片"), "📝 <b>照片</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  ASSERT_TRUE(emu_.AddFile("P1", "AgADP1", "/var/lib/bot-api/123:TESTTOKEN/photos/file_3.jpg", "jpeg"));
  ASSERT_TRUE(emu_.SendPhoto(kChat, "P1"));
  ASSERT_TRUE(bot_.WaitForLine(
      "msg=\"photo received\" svc=corvelbot chat=111 url=/var/lib/bot-api/***/photos/file_3.jpg", 10s));
  EXPECT_EQ(Say("/publish"), "🚀 <b>照片</b> 已发布！");
}

TEST_F(Hardening, AllowListNeverOpensTheBotByMistake) {
  // An item counts only if it is a number as a whole: "111 # only me" does not let 111 in, and
  // "111;222" is one bad item because only commas separate. A bad item does not spoil a good one,
  // so "111, x" still serves 111. Only "*" opens the bot to everyone; an unset list serves nobody.
  struct Case {
    const char* value;  // "" = unset
    int64_t chat;       // who writes
    bool served;
    std::vector<std::string> records;  // start-up records that must appear
  } cases[] = {
      {"", 111, false, {}},
      {"111 # only me", 222, false,
       {"level=WARN msg=\"allow list item ignored\" svc=corvelbot item=\"111 # only me\"",
        "level=ERROR msg=\"allow list has no valid chat id\" svc=corvelbot value=\"111 # only me\""}},
      {"111;222", 222, false, {"level=ERROR msg=\"allow list has no valid chat id\" svc=corvelbot value=111;222"}},
      {"111, x", 111, true, {"level=WARN msg=\"allow list item ignored\" svc=corvelbot item=x"}},
      {"*", 333, true, {"level=WARN msg=\"every chat may use the bot\" svc=corvelbot"}},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("TG_ALLOWED_CHAT_IDS=") + c.value);
    // Restart needs a running bot to terminate, so the first case starts one instead.
    if (first) {
      StartFast({{"TG_ALLOWED_CHAT_IDS", c.value}});
      first = false;
    } else {
      Restart({{"TG_ALLOWED_CHAT_IDS", c.value}});
    }
    for (const auto& r : c.records) EXPECT_TRUE(bot_.WaitForLine(r, 5s)) << r;
    if (c.served) {
      EXPECT_EQ(Say("/cancel", c.chat), "🗑 已丢弃当前写作内容。");
      continue;
    }
    // Told once per run, refused every time; nothing it sends has effect.
    EXPECT_EQ(Say("/new 入侵", c.chat), Refusal(c.chat));
    ASSERT_TRUE(emu_.SendText(c.chat, "/publish"));
    auto press = emu_.PressButton(c.chat, "session_publish");
    ASSERT_TRUE(press);
    // Read after the message and the press are queued, so next_update_id lies just past both. A
    // poll with that offset shows the bot has taken them; only then does the silence checked below
    // mean they were refused without a reply.
    auto state = emu_.Control("GET", "state");
    ASSERT_TRUE(state);
    ASSERT_TRUE(emu_.WaitGetUpdates((*state)["next_update_id"].get<int64_t>(), 10s));
    EXPECT_FALSE(emu_.WaitReply(c.chat, 300ms));
    std::string line = "level=WARN msg=\"tg blocked user\" svc=corvelbot chatID=" + std::to_string(c.chat);
    // One record each for /new, /publish and the button press. The count holds per run, because
    // the output starts afresh with each restart.
    EXPECT_EQ(Count(bot_.Output(), line), 3u);
    EXPECT_FALSE(fs::exists(Site("content")));
  }
  // Covers all the runs together: a refused press gets no answer either, and the served cases
  // press no button.
  EXPECT_TRUE(emu_.Calls("answerCallbackQuery").empty());
}

TEST_F(Hardening, SendThatIsNeverAnsweredDoesNotStopOtherChats) {
  StartFast({{"TG_ALLOWED_CHAT_IDS", "111,222"}, {"CORVEL_TEST_TG_LIMIT_MS", "1500"}});
  ASSERT_TRUE(emu_.Hang("sendMessage", 1));
  ASSERT_TRUE(emu_.SendText(111, "/cancel"));
  // The hung call must be under way before chat 222 writes; otherwise the reply to 222 could be
  // the one that hangs.
  ASSERT_TRUE(emu_.WaitCall("sendMessage", nullptr, 5s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Say("/cancel", 222), "🗑 已丢弃当前写作内容。");
  auto took = std::chrono::steady_clock::now() - start;
  // The bound is below the 1500 ms limit because the clock starts only after the hung call was
  // seen, when part of the limit has already passed.
  EXPECT_GE(took, 1s);   // it waited for the limit of the hung call ...
  EXPECT_LT(took, 8s);   // ... and no longer
  // No HTTP answer ever came, hence code=0.
  EXPECT_TRUE(bot_.WaitForLine("level=WARN msg=\"tg send failed\" svc=corvelbot method=sendMessage code=0 "
                               "description=",
                               5s));
}

// A webhook set elsewhere, or a bot on another machine: every poll is
// refused with 409 for as long as the other one runs.
TEST_F(Hardening, PollConflictIsLoggedOnceAMinuteAndPollingGoesOn) {
  const std::string conflict =
      R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request; make sure that only one bot instance is running"})";
  ASSERT_TRUE(emu_.SetReply("getUpdates", 409, conflict));
  StartFast({}, /*wait_polling=*/false);
  ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"tg poll conflict\" svc=corvelbot description=\"Conflict: terminated "
                               "by other getUpdates request; make sure that only one bot instance is running\"",
                               10s));
  // Polls go on at the pause (100 ms here): wait for ten more refusals.
  const size_t polls = emu_.Calls("getUpdates").size();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (emu_.Calls("getUpdates").size() < polls + 10 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(emu_.Calls("getUpdates").size(), polls + 10);
  EXPECT_EQ(Count(bot_.Output(), "tg poll conflict"), 1u);
  EXPECT_EQ(Count(bot_.Output(), "tg poll rejected"), 0u);
  ASSERT_TRUE(emu_.ResetReply("getUpdates"));
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");
}

// The bot's peak memory (VmHWM) in KiB, from /proc.
int64_t PeakKiB(int64_t pid) {
  std::istringstream status(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// A backend (or any LAN host on its port) that accepts and stays silent, and
// one that answers without end: the chat gets "❌ " and the reason in time,
// the commands behind it are answered, and memory stays bounded.
TEST_F(Hardening, HostileBackendNeverHoldsTheChat) {
  auto peer = testsupport::HttpPeer::Start();
  ASSERT_TRUE(peer) << peer.error();
  StartFast({{"RSS_API_BASE", (*peer)->base_url()}});
  const std::string origin = "GET " + (*peer)->base_url() + ": ";

  (*peer)->SetMode(testsupport::HttpPeer::Mode::Silent);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(emu_.SendText(kChat, "/links"));
  ASSERT_TRUE(emu_.SendText(kChat, "/stop"));
  auto silent = emu_.WaitReply(kChat, 20s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(silent) << "no answer to /links";
  EXPECT_EQ((*silent)["text"], "❌ " + origin + "no byte for 10 s");
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 16s);
  auto stopped = emu_.WaitReply(kChat, 5s);
  ASSERT_TRUE(stopped) << "no answer to /stop";
  EXPECT_EQ((*stopped)["text"], "⏸ Corvel 未运行。");

  // Growth of the peak, not the peak: a sanitized build starts far higher.
  const int64_t before = PeakKiB(bot_.pid());
  (*peer)->SetMode(testsupport::HttpPeer::Mode::Endless);
  EXPECT_EQ(Say("/feeds"), "❌ " + origin + "reply larger than 8 MiB");
  EXPECT_LT((*peer)->bytes_sent(), size_t{8 + 16} << 20);
  const int64_t peak = PeakKiB(bot_.pid());
  std::cerr << "bot peak before and after an endless backend reply: " << before / 1024 << " MiB, " << peak / 1024
            << " MiB\n";
  EXPECT_GT(before, 0);
  EXPECT_LT(peak - before, 64 * 1024);
}

TEST_F(Hardening, LoneSurrogateInAnUpdateReadsAsReplacement) {
  ASSERT_TRUE(emu_.SendSticker(kChat));  // takes update id 1, which the canned reply carries
  ASSERT_TRUE(emu_.SetReply("getUpdates", 200,
                            R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":1,"date":0,)"
                            R"("chat":{"id":111,"type":"private"},"text":"/new 毒\ud800药"}}]})",
                            1));
  StartFast({}, /*wait_polling=*/false);
  auto opened = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["text"], "📝 <b>毒\uFFFD药</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");  // the next update is handled
}

TEST_F(Hardening, RepliesThatNeverDecodeAreSkippedAfterThreeTries) {
  ASSERT_TRUE(emu_.SendSticker(kChat));  // update ids 1 and 2, carried by the broken reply
  ASSERT_TRUE(emu_.SendSticker(kChat));
  // The text breaks off inside a string, so it never parses, yet both update ids can still be read
  // from it. They give the range from=1 to=2 in the record.
  ASSERT_TRUE(emu_.SetReply("getUpdates", 200,
                            R"({"ok":true,"result":[{"update_id":1,"message":{"chat":{"id":111},"text":"a"}},)"
                            R"({"update_id":2,"message":{"chat":{"id":111},"text":"b)",
                            3));
  StartFast({}, /*wait_polling=*/false);
  ASSERT_TRUE(bot_.WaitForLine("level=WARN msg=\"tg updates skipped\" svc=corvelbot from=1 to=2", 10s));
  size_t tries = 0;
  // Adds one for each poll that asked from offset 1. The skip moves the offset to 3, one past the
  // last broken id, so later polls do not count.
  for (const auto& c : emu_.Calls("getUpdates")) tries += c.body["offset"] == 1;
  EXPECT_EQ(tries, 3u);
  EXPECT_TRUE(emu_.WaitGetUpdates(3, 5s));
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");
}

TEST_F(Hardening, DamagedPostFolderIsSkippedWhileListAnswers) {
  WriteAll(Site("content/posts/2024/2024-01-01-good/index.md"), "---\ntitle: Good\ndate: 2024-01-01\n---\nbody\n");
  fs::path fifo = Site("content/posts/2024/2024-01-02-fifo/index.md");
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  fs::path passwd = Site("content/posts/2024/2024-01-03-passwd/index.md");
  fs::create_directories(passwd.parent_path());
  fs::create_symlink("/etc/passwd", passwd);
  StartFast();
  std::string list = Say("/list");
  EXPECT_NE(list.find("Good"), std::string::npos) << list;
  EXPECT_NE(list.find("共1篇"), std::string::npos) << list;
  EXPECT_EQ(Say("/view fifo"), "❌ 未找到该文章。");
  EXPECT_EQ(Say("/view passwd"), "❌ 未找到该文章。");
  EXPECT_EQ(Say("/delete passwd"), "❌ 未找到该文章。");
  EXPECT_EQ(Count(bot_.Output(), "level=WARN msg=\"post file skipped\" svc=corvelbot path=" + fifo.string() +
                                     " reason=\"not a regular file (fifo)\""),
            1u);
  EXPECT_EQ(Count(bot_.Output(), "level=WARN msg=\"post file skipped\" svc=corvelbot path=" + passwd.string() +
                                     " reason=link"),
            1u);
  EXPECT_TRUE(fs::is_symlink(passwd));  // left as it was
}

TEST_F(Hardening, LongPreviewArrivesInParts) {
  StartFast();
  EXPECT_EQ(Say("/new 长文"), "📝 <b>长文</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
  std::string content;
  for (int m = 0; m < 4; ++m) {
    std::string msg;
    for (int line = 0; line < 20; ++line) msg += (line ? "\n" : "") + std::string("段落") + [] {
      std::string s;
      for (int i = 0; i < 40; ++i) s += "😀";
      return s;
    }();
    Write(msg);
    content += (m ? "\n\n" : "") + msg;
  }
  ASSERT_TRUE(emu_.SendText(kChat, "/preview"));
  std::string shown;
  for (int part = 0; part < 2; ++part) {
    auto reply = emu_.WaitReply(kChat, 10s);
    ASSERT_TRUE(reply) << "part " << part;
    shown += (part ? "\n" : "") + (*reply)["text"].get<std::string>();
  }
  EXPECT_TRUE(shown.starts_with("📝 <b>长文</b>")) << shown.substr(0, 80);
  EXPECT_NE(shown.find(content), std::string::npos);
  EXPECT_FALSE(emu_.WaitReply(kChat, 300ms));
  for (const auto& c : emu_.Calls("sendMessage")) EXPECT_EQ(c.status, 200);
}

}  // namespace
}  // namespace bottest

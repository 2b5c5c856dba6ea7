// The client against the Bot API emulator: replies, faults and the fallbacks.
#include <gtest/gtest.h>

#include <functional>

#include "botdesk/internal/tgcore/tgcore.hpp"
#include "botdesk/internal/logging/logging.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/tgemu.hpp"

using namespace botdesk::tgcore;

namespace {

// Gives each test its own emulator and points the process-wide token and base address at it
// through Init. Limits and logger are globals too, but SetUp leaves them alone, so a test that
// changes them puts them back itself.
class TgApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = testsupport::StartTgEmu();
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    Init(testsupport::kTestToken, emu_.base_url());
  }
  // The emulator's record grows through a test, so callers compare against running totals, not the
  // sends since their last look.
  std::vector<testsupport::Call> Sent() { return emu_.Calls("sendMessage"); }
  testsupport::TgEmu emu_;
};

// Searches for the part after the colon alone, so a text that leaks only that half of the token
// fails as well.
void ExpectNoToken(const std::string& text) {
  EXPECT_EQ(text.find("TESTTOKEN"), std::string::npos) << text;
}

}  // namespace

TEST_F(TgApi, CallsDecodeRepliesWhateverTheirStatus) {
  auto me = TG("getMe", Json::object());
  ASSERT_TRUE(me);
  EXPECT_EQ((*me)["result"]["username"], "corvel_test_bot");

  // The last argument is how often the canned reply is given; with 1 it is used up by the next
  // call.
  ASSERT_TRUE(emu_.SetReply("getMe", 400, R"({"ok":false})", 1));
  auto rejected = TG("getMe", Json::object());
  ASSERT_TRUE(rejected);  // an error reply is an ordinary result here
  EXPECT_EQ(*rejected, Json::parse(R"({"ok":false})"));

  ASSERT_TRUE(emu_.SetReply("getMe", 502, "<html><body>Bad Gateway</body></html>", 1, "text/html"));
  auto page = TG("getMe", Json::object());
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, Error::Kind::Decode);
  // For Decode, code carries the HTTP status, since there is no JSON to read an error_code from.
  EXPECT_EQ(page.error().code, 502);

  // Two closing braces are missing. DecodeJSON's repair pass only touches surrogate escapes and
  // invalid bytes, so the second parse fails too.
  ASSERT_TRUE(emu_.SetReply("getMe", 200, R"({"ok":true,"result":{"id":1)", 1));
  auto truncated = TG("getMe", Json::object());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().kind, Error::Kind::Decode);

  // Every call dropped: a client may retry a reused connection once by itself.
  ASSERT_TRUE(emu_.CloseConnection("getMe"));
  auto dropped = TG("getMe", Json::object());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, Error::Kind::Transport);
  ExpectNoToken(dropped.error().text);
}

TEST_F(TgApi, UnreachableServiceGivesMaskedTransportError) {
  // Replaces the address SetUp gave, so that the connection itself fails.
  Init(testsupport::kTestToken, "http://127.0.0.1:" + std::to_string(testsupport::FreePort()));
  auto r = TG("getMe", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Transport);
  ExpectNoToken(r.error().text);
  // Request puts the method name before the client's text, which stops short of the path because
  // the token is there.
  EXPECT_TRUE(r.error().text.starts_with("getMe: POST http://127.0.0.1:")) << r.error().text;
  auto sent = SendMessage(7, "hello");
  ASSERT_FALSE(sent);  // no "parse" or "HTML" in a refused connection: no second try
  ExpectNoToken(sent.error().text);
}

TEST_F(TgApi, SendMessageBodyAndOptions) {
  ASSERT_TRUE(SendMessage(7, "<b>hi</b>"));
  // Keys of opts overwrite the defaults, so parse_mode here replaces HTML rather than joining it.
  ASSERT_TRUE(SendMessage(7, "*hi*", Json{{"parse_mode", "Markdown"}}));
  auto calls = Sent();
  ASSERT_EQ(calls.size(), 2u);
  // Comparing the whole body also catches a key that should not be there.
  EXPECT_EQ(calls[0].body, Json::parse(R"({"chat_id":7,"text":"<b>hi</b>","parse_mode":"HTML","disable_web_page_preview":true})"));
  EXPECT_EQ(calls[1].body["parse_mode"], "Markdown");
}

TEST_F(TgApi, RejectedMarkupIsSentAgainAsPlainText) {
  // The "<" has no ">" after it, so SplitMessage counts it as plain text and passes it on
  // unchanged; the refusal comes from the emulator. SendParts then drops parse_mode and sends the
  // part again with fallback off, so a second refusal would end it.
  ASSERT_TRUE(SendMessage(7, "a < b"));
  auto calls = Sent();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body["text"], "a < b");
  EXPECT_EQ(calls[0].body["parse_mode"], "HTML");
  EXPECT_EQ(calls[0].status, 400);
  EXPECT_FALSE(calls[1].body.contains("parse_mode"));
  EXPECT_EQ(calls[1].body["text"], "a < b");
  EXPECT_EQ(calls[1].status, 200);
}

TEST_F(TgApi, RejectedMessageIsAnErrorWithItsDescription) {
  // The token sits inside the service's own description, which shows that MakeError masks Api
  // texts too. With neither "parse" nor "HTML" in it, the message goes out only once.
  std::string desc = "Forbidden: bot was blocked by the user 123:TESTTOKEN";
  ASSERT_TRUE(emu_.SetReply("sendMessage", 403, Json{{"ok", false}, {"error_code", 403}, {"description", desc}}.dump()));
  auto r = SendMessage(7, "hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Api);
  EXPECT_EQ(r.error().code, 403);
  EXPECT_EQ(r.error().text, "Forbidden: bot was blocked by the user ***");
  EXPECT_EQ(Sent().size(), 1u);

  // The page contains "HTML" on purpose. TG words its Decode error without the body, so the
  // fallback check in SendParts finds nothing to match.
  ASSERT_TRUE(emu_.SetReply("sendMessage", 502, "<!DOCTYPE HTML><title>proxy</title>", 0, "text/html"));
  auto page = SendMessage(7, "hello");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, Error::Kind::Decode);
  EXPECT_EQ(Sent().size(), 2u);  // a proxy page is not a markup problem: not sent again
}

TEST_F(TgApi, FloodControlWaitsAndSendsAgain) {
  const char* too_many =
      R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 1","parameters":{"retry_after":1}})";
  struct Case {
    const char* name;
    int refusals;  // 0: every send is refused
    bool delivered;
    size_t sends;
  } cases[] = {{"refused once", 1, true, 2}, {"refused twice", 2, true, 3}, {"refused every time", 0, false, 3}};
  size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(emu_.SetReply("sendMessage", 429, too_many, c.refusals));
    auto start = std::chrono::steady_clock::now();
    auto sent = SendMessage(7, "later");
    // There is one wait of a second between sends, so three sends take at least two waits; 950 ms
    // per wait leaves room for timer slack. The third refusal returns at once, without a wait of
    // its own.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950) * (c.sends - 1));
    EXPECT_EQ(sent.has_value(), c.delivered);
    if (!c.delivered) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().code, 429);
    }
    auto calls = Sent();
    ASSERT_EQ(calls.size(), before + c.sends);
    EXPECT_EQ(calls.back().status, c.delivered ? 200 : 429);
    before = calls.size();
    // A reply set with 0 never runs out, so it is taken off explicitly.
    ASSERT_TRUE(emu_.ResetReply("sendMessage"));
  }
}

TEST_F(TgApi, DownloadsRegisteredFiles) {
  // The length is given because the data holds a NUL byte, at which a plain literal would end: 2 +
  // 4 + 1 + 5 = 12 bytes.
  ASSERT_TRUE(emu_.AddFile("F1", "U1", "photos/file_1.jpg", std::string("\xFF\xD8jpeg\0bytes", 12)));
  auto bytes = DownloadFile("photos/file_1.jpg");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string("\xFF\xD8jpeg\0bytes", 12));
  auto missing = DownloadFile("photos/none.jpg");
  ASSERT_FALSE(missing);
  ExpectNoToken(missing.error().text);
}

TEST_F(TgApi, InvalidUtf8IsSentWithReplacementCharacters) {
  // SplitMessage returns a short text byte for byte, so the bad byte reaches TG, where dump
  // replaces it instead of throwing.
  ASSERT_TRUE(SendMessage(7, "bad \xFF byte"));
  auto calls = Sent();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body["text"], "bad \uFFFD byte");
}

TEST_F(TgApi, CallThatIsNeverAnsweredEndsByItsLimit) {
  Limits limits;
  // Request clamps the stall limit to the total, so the default 30 s stall becomes 400 ms here as
  // well.
  limits.call_ms = 400;
  SetLimits(limits);
  ASSERT_TRUE(emu_.Hang("sendMessage", 1));
  auto start = std::chrono::steady_clock::now();
  auto r = SendMessage(7, "hello");
  auto took = std::chrono::steady_clock::now() - start;
  // Restored before the assertions, since a failed ASSERT leaves the test and the limits are
  // shared by the whole process.
  SetLimits(Limits{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Kind::Transport);
  ExpectNoToken(r.error().text);
  EXPECT_GE(took, std::chrono::milliseconds(350));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_TRUE(SendMessage(7, "next"));  // the client goes on
}

TEST_F(TgApi, LongTextsArriveInPartsWithTheKeyboardOnTheLast) {
  botdesk::logging::Logger log;
  std::vector<std::string> lines;
  log.SetSink([&](std::string_view line) { lines.emplace_back(line); });
  SetLogger(&log);
  std::string line(99, 'x');
  std::string text = "<b>head</b>";
  // Each round adds 1 + 99 + 2 = 102 units, as the emoji is a surrogate pair; with "head" that
  // makes 4 + 6,120 = 6,124. The first part takes 4 + 40 * 102 = 4,084 units and is cut at the
  // next line break, leaving 20 lines for the second.
  for (int i = 0; i < 60; ++i) text += "\n" + line + "😀";  // 6,000+ units
  Json keyboard = {{"inline_keyboard", Json::array({Json::array({{{"text", "next"}, {"callback_data", "list_2"}}})})}};
  ASSERT_TRUE(SendKeyboard(7, text, keyboard, true));
  ASSERT_TRUE(SendMessage(7, text));
  auto calls = Sent();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& c : calls) EXPECT_EQ(c.status, 200) << c.body.dump();
  EXPECT_FALSE(calls[0].body.contains("reply_markup"));
  EXPECT_EQ(calls[1].body["reply_markup"], keyboard);
  EXPECT_EQ(calls[1].body["disable_web_page_preview"], true);
  // The line break cut at is dropped from both parts, so it is put back here. The bold tag closes
  // long before the cut, so no tags are added.
  EXPECT_EQ(calls[0].body["text"].get<std::string>() + "\n" + calls[1].body["text"].get<std::string>(), text);
  EXPECT_TRUE(lines.empty());

  // A send that still fails says so.
  ASSERT_TRUE(emu_.SetReply("sendMessage", 403,
                            R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})", 1));
  EXPECT_FALSE(SendMessage(7, "x"));
  // The logger is held by pointer and log is local, so it is detached while still alive.
  SetLogger(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"tg send failed\" method=sendMessage code=403 "
                          "description=\"Forbidden: bot was blocked by the user\"\n"),
            std::string::npos)
      << lines[0];
}

// A service (or something posing as one) that answers without end: a call is
// abandoned at 64 MiB and a download at the service's own 20 MiB, each with
// an error naming its limit, so memory stays bounded.
TEST(TgApiLimits, EndlessRepliesAreAbandonedAtTheirLimits) {
  auto peer = testsupport::HttpPeer::Start();
  ASSERT_TRUE(peer) << peer.error();
  // This is a plain TEST without the fixture, so it calls Init itself.
  Init(testsupport::kTestToken, (*peer)->base_url());
  (*peer)->SetMode(testsupport::HttpPeer::Mode::Endless);
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> call;
    std::string limit;
  } cases[] = {
      {"method call",
       []() -> std::optional<Error> {
         auto r = TG("getMe", Json::object());
         return r ? std::nullopt : std::optional(r.error());
       },
       "reply larger than 64 MiB"},
      {"download",
       []() -> std::optional<Error> {
         auto r = DownloadFile("photos/file_1.jpg");
         return r ? std::nullopt : std::optional(r.error());
       },
       "reply larger than 20 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer's counter runs on across cases, so each case measures its own difference.
    const size_t before = (*peer)->bytes_sent();
    auto err = c.call();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, Error::Kind::Transport);
    EXPECT_NE(err->text.find(c.limit), std::string::npos) << err->text;
    ExpectNoToken(err->text);
    // 80 MiB leaves 16 MiB over the larger limit for bytes the peer has sent but the client has
    // not read.
    EXPECT_LT((*peer)->bytes_sent() - before, size_t{64 + 16} << 20);
  }
}

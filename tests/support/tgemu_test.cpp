// The Bot API emulator as the bot meets it: over HTTP, against the running
// program. The suite is named after the program.
#include "tests/support/tgemu.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/fspath.hpp"

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Runs the emulator as a real process and checks it from both ends: the tests play the bot with
// JSON requests over HTTP, and play the person through the driver's control calls. A fixture test
// gets a fresh emulator from SetUp, and TearDown requires it to exit cleanly, so recorded calls,
// pending updates and ids start anew for each. The usual path is to queue something through the
// driver, fetch it with a getUpdates poll, and compare the shapes, or to send a bot request and
// compare status, body and the recorded call. Tests that need a thread blocked in a poll first
// wait until the emulator reports it as waiting. The last two tests start the process themselves,
// because they choose its port or arguments and when it stops.
struct BotReply {
  bool answered = false;  // false: transport fault (no response)
  int status = 0;
  json body;              // decoded body; discarded when it was no JSON
  std::string raw;
  std::string content_type;
};

// Opens a new connection for each call, so concurrent callers share no client. On a transport
// fault it returns the defaults: answered false, status 0 and a null body. The parse runs with
// exceptions off, so an HTML or truncated answer still reaches the test through raw. A caller that
// long-polls must pass a read timeout longer than the poll, or the client gives up first and the
// result looks like a dropped connection.
BotReply Post(int port, const std::string& path, const json& body, int read_timeout_s = 10) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_read_timeout(read_timeout_s, 0);
  auto res = cli.Post(path, body.dump(), "application/json");
  BotReply r;
  if (!res) return r;
  r.answered = true;
  r.status = res->status;
  r.raw = res->body;
  r.content_type = res->get_header_value("Content-Type");
  r.body = json::parse(res->body, nullptr, false);
  return r;
}

// The members run on the test's thread and also inside std::async tasks that capture this. That
// holds together because a future from std::async blocks in its destructor: the tasks end with the
// test body, before TearDown stops the emulator they talk to.
class tgemu : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp at once, so emu_ keeps its default port of 0. GoogleTest then
    // skips the test body but still calls TearDown, which reads that 0 as its sign that there is
    // nothing to stop.
    auto started = testsupport::StartTgEmu();
    ASSERT_TRUE(started) << started.error();
    emu_ = std::move(*started);
  }
  // A crash or a leak report in the emulator fails the test that ran it.
  void TearDown() override {
    if (emu_.port() == 0) return;  // SetUp failed
    // Stopping here instead of leaving it to the destructor gives the test the error text, and
    // checks the exit code after whatever the body did to the process.
    auto stopped = emu_.Stop();
    EXPECT_TRUE(stopped) << stopped.error();
  }

  // Puts the emulator's own token in the path; a test of a wrong token has to build its path and
  // call Post itself.
  BotReply Bot(const std::string& method, const json& body = json::object(), int read_timeout_s = 10) {
    return Post(emu_.port(), "/bot" + emu_.token() + "/" + method, body, read_timeout_s);
  }
  // With html false the parse_mode key is left out altogether, which is what turns the markup
  // checks off. Chat 5 is the default that most tests share, so a message sent here also becomes
  // the bot's latest one there for a later button press.
  BotReply Send(const std::string& text, bool html = true, int64_t chat = 5) {
    json body{{"chat_id", chat}, {"text", text}};
    if (html) body["parse_mode"] = "HTML";
    return Bot("sendMessage", body);
  }
  // Returns the "result" list, or null when the body is no JSON object. The client waits 10 s
  // longer than the poll itself, so Poll(0, 20) reads for up to 30 s and an idle poll is ended by
  // the emulator, not the client. A non-zero offset has a lasting effect: it confirms the updates
  // below it. The status check is an EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  json Poll(int64_t offset, int timeout_s = 0) {
    BotReply r = Bot("getUpdates", json{{"offset", offset}, {"timeout", timeout_s}}, timeout_s + 10);
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.is_object() ? r.body.value("result", json()) : json();
  }

  testsupport::TgEmu emu_;
};

TEST_F(tgemu, AnswersKnownMethodsAndRefusesWrongTokenAndUnknownOnes) {
  BotReply me = Bot("getMe");
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["result"]["username"], "corvel_test_bot");
  EXPECT_EQ(me.body["result"]["is_bot"], true);

  const json unauthorized{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}};
  BotReply wrong = Post(emu_.port(), "/bot123:WRONG/getMe", json::object());
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, unauthorized);
  // The driver has no call for downloads, so a plain client asks for one. The file route must
  // refuse a wrong token with the same JSON as the method route, even though the path names no
  // registered file.
  httplib::Client cli("127.0.0.1", emu_.port());
  auto file = cli.Get("/file/bot123:WRONG/photos/file_3.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 401);
  EXPECT_EQ(json::parse(file->body, nullptr, false), unauthorized);

  BotReply unknown = Bot("sendPigeon");
  EXPECT_EQ(unknown.status, 404);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments; the preprocessor groups by round brackets alone.
  EXPECT_EQ(unknown.body, (json{{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}));

  const json good{{"commands", {{{"command", "new"}, {"description", "新建文章"}}, {{"command", "link_add"}, {"description", "添加友链"}}}}};
  EXPECT_EQ(Bot("setMyCommands", good).body, (json{{"ok", true}, {"result", true}}));
  // Each entry spoils one thing: commands is a string and not a list, the description is missing,
  // or the command name has capitals and a space.
  for (const json& bad : {json{{"commands", "new"}}, json{{"commands", {{{"command", "new"}}}}},
                          json{{"commands", {{{"command", "New Post"}, {"description", "x"}}}}}}) {
    SCOPED_TRACE(bad.dump());
    BotReply r = Bot("setMyCommands", bad);
    EXPECT_EQ(r.status, 400);
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // "begins with".
    EXPECT_EQ(r.body["description"].get<std::string>().rfind("Bad Request: ", 0), 0u) << r.raw;
  }

  // Rejected calls are recorded like the others.
  std::vector<testsupport::Call> calls = emu_.Calls();
  // The eight calls in order: getMe, getMe with the wrong token, the refused download, sendPigeon,
  // the good setMyCommands and three bad ones. The indexes below depend on this order, so a
  // request added above shifts them. The control request that fetches the list is not part of it.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[1].method, "getMe");
  EXPECT_EQ(calls[1].status, 401);
  EXPECT_EQ(calls[2].method, "download");
  EXPECT_EQ(calls[3].status, 404);
  EXPECT_EQ(calls[4].body, good);
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_GT(calls[i].seq, calls[i - 1].seq);
}

TEST_F(tgemu, LongPollWaitsForAnUpdateAndReturnsItPromptly) {
  auto t0 = Clock::now();
  EXPECT_EQ(Poll(0, 1), json::array());
  const auto idle = Clock::now() - t0;
  // The poll asked for 1 s. The lower bound leaves 100 ms of slack for timing, yet still fails an
  // emulator that answers an empty queue at once; the upper bound fails one that holds on far too
  // long.
  EXPECT_GE(idle, milliseconds(900));
  EXPECT_LT(idle, seconds(3));

  auto blocked = std::async(std::launch::async, [this] { return Poll(0, 20); });
  // The text must be queued while the poll is already blocked. Without this wait SendText could
  // come first, and the poll would return a ready update without showing that a sleeping one is
  // woken.
  ASSERT_TRUE(emu_.WaitPolling(seconds(5)));
  t0 = Clock::now();
  auto id = emu_.SendText(5, "你好");
  ASSERT_TRUE(id) << id.error();
  // The wait limit and the check after it are far below the poll's 20 s, so a poll that ran to its
  // own timeout could not pass.
  ASSERT_EQ(blocked.wait_for(seconds(3)), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, seconds(2));
  json got = blocked.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["update_id"], *id);
  EXPECT_EQ(got[0]["message"]["text"], "你好");

  // A newer poll ends a waiting one, as a second bot instance would.
  auto first = std::async(std::launch::async, [this, id] {
    // Offset *id + 1 confirms the text just read, which leaves the queue empty and makes this poll
    // block. With *id it would get the same text again and return at once.
    return Bot("getUpdates", json{{"offset", *id + 1}, {"timeout", 20}}, 30);
  });
  ASSERT_TRUE(emu_.WaitPolling(seconds(5)));
  // With timeout 0 and nothing pending this poll returns straight away with 200, while its arrival
  // ends the older one with 409. It must come after WaitPolling, or the two could arrive in the
  // other order and the wrong one would be ended.
  BotReply second = Bot("getUpdates", json{{"offset", *id + 1}, {"timeout", 0}});
  EXPECT_EQ(second.status, 200);
  ASSERT_EQ(first.wait_for(seconds(3)), std::future_status::ready);
  BotReply ended = first.get();
  EXPECT_EQ(ended.status, 409);
  EXPECT_EQ(ended.body["ok"], false);
}

TEST_F(tgemu, OffsetConfirmsAndForgetsOlderUpdates) {
  auto a = emu_.SendText(5, "a");
  auto b = emu_.SendText(5, "b");
  auto c = emu_.SendSticker(5);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*b, *a + 1);
  EXPECT_EQ(*c, *b + 1);

  // Reduces a poll's answer to its ids so that order and content are compared in one step. It
  // needs a list of objects that all carry update_id; a raw value such as a bare number would not
  // do.
  auto ids = [](const json& list) {
    std::vector<int64_t> out;
    for (const json& u : list) out.push_back(u["update_id"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(ids(Poll(0)), (std::vector<int64_t>{*a, *b, *c}));  // nothing confirmed yet
  // Asking from b on confirms a. The next poll goes back to a's id and still gets b and c, which
  // shows that a was deleted and not just filtered out of one answer.
  EXPECT_EQ(ids(Poll(*b)), (std::vector<int64_t>{*b, *c}));
  EXPECT_EQ(ids(Poll(*a)), (std::vector<int64_t>{*b, *c}));    // a was confirmed and is gone
  EXPECT_EQ(ids(Poll(*c + 1)), std::vector<int64_t>{});       // past the sticker, which has no text

  // The matching poll has already been answered. WaitGetUpdates looks through the recorded calls
  // from the start, so it finds that one and does not wait for another.
  auto seen = emu_.WaitGetUpdates(*c + 1, seconds(2));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, 200);
  // Comparing the optional itself means that a missing getUpdates fails the check, where
  // dereferencing an empty one would be undefined.
  EXPECT_EQ(emu_.LastGetUpdatesOffset(), *c + 1);
}

// Many clients connecting at the same moment: the listen queue holds them
// all (with the HTTP library's queue of 5, some requests failed unanswered).
TEST_F(tgemu, TakesManyClientsAtOnce) {
  // 50 threads with 40 messages each make 2000 updates, in chats 100 to 149.
  constexpr int kClients = 50, kEach = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is copied because the loop changes it while the threads run. The rest is taken by
    // reference, which holds because all the threads are joined before those locals go.
    clients.emplace_back([&, c] {
      // Failures are counted, not asserted, so a thread carries on after one and the total is
      // checked once on the main thread.
      for (int i = 0; i < kEach; ++i) failed += emu_.SendText(100 + c, "x").has_value() ? 0 : 1;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto state = emu_.Control("GET", "state");
  ASSERT_TRUE(state);
  // The failure count shows what the clients were told; this shows what was kept. An update
  // accepted but lost would leave fewer than 2000 pending.
  EXPECT_EQ((*state)["pending"].size(), static_cast<size_t>(kClients * kEach));
}

TEST_F(tgemu, QueuesUpdatesInTheShapesTheBotReads) {
  // The button press refers to the bot's latest message in the chat.
  BotReply menu = Send("<b>菜单</b>", true, 5);
  // This message has to exist before PressButton, which attaches the press to the bot's latest
  // message in the chat. Its message_id is compared with the callback's further down.
  ASSERT_EQ(menu.status, 200) << menu.raw;
  ASSERT_TRUE(emu_.SendText(5, "/new@corvel_test_bot 标题", 77));
  ASSERT_TRUE(emu_.SendPhoto(5, "ph1", "猫"));
  auto query = emu_.PressButton(5, "list_2");
  ASSERT_TRUE(query) << query.error();
  ASSERT_TRUE(emu_.SendSticker(-100));
  auto malformed = emu_.SendRaw(json{{"message", "oops"}});
  ASSERT_TRUE(malformed);
  ASSERT_TRUE(emu_.SendRaw(json(42)));
  // Carries its own id, 500, far above those handed out so far. It must be queued after the
  // earlier updates, since the list is read back in order and the next id is expected to follow
  // from it.
  ASSERT_TRUE(emu_.SendRaw(json{{"update_id", 500}, {"message", {{"chat", {{"id", 5}}}}}}));
  auto after = emu_.SendText(5, "next");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 501);  // ids continue after one a raw update carried

  json u = Poll(0);
  // Text, photo, button press, sticker, the object without an id, the bare 42, the raw update 500
  // and the last text: eight entries, with the indexes below in that order.
  ASSERT_EQ(u.size(), 8u);
  EXPECT_EQ(u[0]["message"]["chat"]["id"], 5);
  EXPECT_EQ(u[0]["message"]["from"]["id"], 77);
  EXPECT_EQ(u[0]["message"]["text"], "/new@corvel_test_bot 标题");
  ASSERT_EQ(u[1]["message"]["photo"].size(), 2u);
  // The photo comes as two sizes with the requested id last, as the largest. A bot that takes the
  // last entry therefore gets ph1 and not its thumbnail.
  EXPECT_EQ(u[1]["message"]["photo"][1]["file_id"], "ph1");
  EXPECT_EQ(u[1]["message"]["caption"], "猫");
  const json& cb = u[2]["callback_query"];
  EXPECT_EQ(cb["id"], *query);
  EXPECT_EQ(cb["data"], "list_2");
  EXPECT_EQ(cb["message"]["chat"]["id"], 5);
  EXPECT_EQ(cb["message"]["message_id"], menu.body["result"]["message_id"]);
  // No sender was given for the press, so it is the chat's own id, as in a private chat. The text
  // above named sender 77 and shows that explicitly.
  EXPECT_EQ(cb["from"]["id"], 5);
  EXPECT_FALSE(u[3]["message"].contains("text"));
  EXPECT_TRUE(u[3]["message"].contains("sticker"));
  EXPECT_EQ(u[3]["message"]["chat"]["id"], -100);
  EXPECT_EQ(u[4], (json{{"update_id", *malformed}, {"message", "oops"}}));
  EXPECT_EQ(u[5], 42);

  json answer{{"callback_query_id", *query}};
  EXPECT_EQ(Bot("answerCallbackQuery", answer).status, 200);
  EXPECT_EQ(Bot("answerCallbackQuery", answer).status, 400);  // a query is answered once
}

TEST_F(tgemu, ChecksHtmlTextLikeTheService) {
  // fault is searched for inside the description, so a case needs to give just the part that
  // matters. Offsets count bytes from 0: in "a < b" the "<" follows two bytes, hence offset 2, and
  // the tag name is empty because a space comes next.
  struct Case {
    std::string text;
    std::string fault;  // "" = accepted; else part of the description
  } cases[] = {
      {"<b>粗体</b> <strong>s</strong> <i>i</i><em>e</em> <u>u</u><ins>n</ins> <s>s</s><strike>k</strike><del>d</del> "
       "<span class=\"tg-spoiler\">x</span><tg-spoiler>y</tg-spoiler> <a href=\"https://e.com/?a=1&amp;b=2\">l</a> "
       "<code>c</code> <pre><code class=\"language-cpp\">p</code></pre> <blockquote>q</blockquote>",
       ""},
      {"1 &lt; 2 &amp;&amp; 3 &gt; 2 &quot;q&quot; &#65;&#x42; a > b", ""},
      {"a < b", "Unsupported start tag \"\" at byte offset 2"},
      {"x<", "Unclosed start tag"},
      {"&foo", "Character entity expected at byte offset 0"},
      {"AT&T corp", "Character entity expected"},
      {"&nbsp;", "Unsupported character entity"},
      {"<b>bold", "Can't find end tag corresponding to start tag \"b\""},
      {"<b><i>x</b></i>", "Unmatched end tag"},
      {"x</b>", "Unexpected end tag"},
      {"<div>x</div>", "Unsupported start tag \"div\""},
      {"<span>x</span>", "Tag \"span\" must have class \"tg-spoiler\""},
      {"<a>x</a>", "Tag \"a\" must have attribute \"href\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    BotReply r = Send(c.text);
    if (c.fault.empty()) {
      EXPECT_EQ(r.status, 200) << r.raw;
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["error_code"], 400);
    const std::string description = r.body.value("description", "");
    // The common prefix is checked apart from the fault, so a refusal for another reason, such as
    // length, cannot pass as a parse error.
    EXPECT_EQ(description.rfind("Bad Request: can't parse entities: ", 0), 0u) << description;
    EXPECT_NE(description.find(c.fault), std::string::npos) << description;
  }
  // The reply carries the text as shown, entities decoded and tags gone.
  EXPECT_EQ(Send("1 &lt; 2 &amp;&amp; <b>3</b> &#65;").body["result"]["text"], "1 < 2 && 3 A");
  // Both "<" and "&" here would be faults in HTML mode, as the cases above show.
  EXPECT_EQ(Send("a < b & c", false).status, 200);  // only parse mode HTML is checked
}

TEST_F(tgemu, LimitsLengthAfterParsingAndChecksKeyboards) {
  // Each of these characters takes 3 bytes in UTF-8 but one UTF-16 unit, so the text is 12288
  // bytes long and exactly at the limit of 4096 units. A count of bytes would refuse it.
  std::string cjk;
  for (int i = 0; i < 4096; ++i) cjk += "字";
  std::string amps;
  // "&amp;" is five characters as sent and one once decoded: 20480 go in and 4096 count. Together
  // with the text wrapped in <b> tags this shows that the length is taken after parsing.
  for (int i = 0; i < 4096; ++i) amps += "&amp;";
  EXPECT_EQ(Send(cjk).status, 200);  // UTF-16 code units, not bytes
  EXPECT_EQ(Send("<b>" + cjk + "</b>").status, 200);
  EXPECT_EQ(Send(amps).status, 200);
  BotReply too_long = Send(cjk + "x");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body["description"], "Bad Request: message is too long");
  // An emoji is two code units, as the service counts.
  std::string emoji;
  // U+1F600 lies outside the 16-bit range and needs a surrogate pair, so 2048 of them make 4096
  // units. A count of code points would see half the limit and wrongly accept the extra "x" below.
  for (int i = 0; i < 2048; ++i) emoji += "\U0001F600";
  EXPECT_EQ(Send(emoji).status, 200);
  EXPECT_EQ(Send(emoji + "x").status, 400);
  EXPECT_EQ(Send("<b> </b>").body["description"], "Bad Request: message text is empty");

  // Wraps one button in one row in one keyboard, [[button]]. json::array spells out both list
  // levels, because nlohmann guesses between list and object from what stands inside plain braces.
  auto keyboard = [](json button) { return json{{"inline_keyboard", json::array({json::array({button})})}}; };
  // The button data must be 1 to 64 bytes: 64 passes, while 65 and the empty string do not. The
  // last case holds correct keyboard JSON as a string, which is refused inside a JSON body, where
  // an object is wanted.
  struct Case {
    const char* name;
    json markup;
    int status;
  } cases[] = {
      {"good", keyboard({{"text", "下一页"}, {"callback_data", "list_2"}}), 200},
      {"64 bytes", keyboard({{"text", "t"}, {"callback_data", std::string(64, 'd')}}), 200},
      {"65 bytes", keyboard({{"text", "t"}, {"callback_data", std::string(65, 'd')}}), 400},
      {"no data", keyboard({{"text", "t"}}), 400},
      {"empty data", keyboard({{"text", "t"}, {"callback_data", ""}}), 400},
      {"no text", keyboard({{"callback_data", "x"}}), 400},
      {"rows not lists", json{{"inline_keyboard", json::array({json{{"text", "t"}}})}}, 400},
      {"not an object", json("{\"inline_keyboard\":[]}"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BotReply r = Bot("sendMessage", json{{"chat_id", 5}, {"text", "x"}, {"reply_markup", c.markup}});
    EXPECT_EQ(r.status, c.status) << r.raw;
  }
}

TEST_F(tgemu, CannedRepliesAndDroppedConnections) {
  // The count of 1 uses the canned reply up with the next call. The HTML body and its content type
  // must come through untouched, since the bot has to cope with answers that are not JSON.
  ASSERT_TRUE(emu_.SetReply("sendMessage", 502, "<html><body>Bad Gateway</body></html>", 1, "text/html"));
  BotReply page = Send("hi");
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.raw, "<html><body>Bad Gateway</body></html>");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(Send("hi").status, 200);  // only the next call

  const std::string too_many =
      R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3","parameters":{"retry_after":3}})";
  ASSERT_TRUE(emu_.SetReply("getUpdates", 429, too_many));
  // No count was given, so the reply stays until it is reset. Two rounds show that the first does
  // not use it up.
  for (int i = 0; i < 2; ++i) {
    BotReply r = Bot("getUpdates", json{{"timeout", 0}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body["parameters"]["retry_after"], 3);
  }
  ASSERT_TRUE(emu_.ResetReply("getUpdates"));
  EXPECT_EQ(Bot("getUpdates", json{{"timeout", 0}}).status, 200);

  ASSERT_TRUE(emu_.CloseConnection("getMe", 1));
  // The connection closes without a response, which Post reports as answered false. The count of 1
  // is then spent, so the next getMe is served normally.
  EXPECT_FALSE(Bot("getMe").answered);
  EXPECT_EQ(Bot("getMe").status, 200);

  std::vector<testsupport::Call> me = emu_.Calls("getMe");
  // Exactly two records: a repeat sent by the client library after the closed connection would
  // show up as a third. The closed one counts as overridden as well as dropped, because it came
  // from a canned rule.
  ASSERT_EQ(me.size(), 2u);
  EXPECT_TRUE(me[0].dropped);
  EXPECT_TRUE(me[0].overridden);
  EXPECT_EQ(me[1].status, 200);
  EXPECT_FALSE(me[1].overridden);
}

// A page the tester has open may post to loopback or rebind its own host
// name to 127.0.0.1; neither may reach a route.
TEST_F(tgemu, RefusesForeignHostsAndOtherPagesPosts) {
  const std::string p = std::to_string(emu_.port());
  // A port that is valid but not ours. After 65535 there is no next port, so it falls back to 1.
  const std::string other = std::to_string(emu_.port() == 65535 ? 1 : emu_.port() + 1);
  const json message{{"chat", 5}, {"text", "/new 网页发来的"}};
  // One row is one request. The Host rows vary the name, the port and the spelling of the address,
  // and the Origin rows keep a good Host, so each check is seen to refuse by itself.
  struct Case {
    std::string method, path, host, origin;  // origin "": none sent
    int status;
  } cases[] = {
      {"GET", "/_emu/state", "127.0.0.1:" + p, "", 200},
      {"GET", "/_emu/state", "localhost:" + p, "", 200},
      {"GET", "/_emu/state", "LocalHost:" + p, "", 200},
      {"GET", "/_emu/state", "127.9.8.7:" + p, "", 200},
      {"GET", "/_emu/state", "[::1]:" + p, "", 200},
      {"GET", "/", "127.0.0.1:" + p, "", 200},
      // A rebinding page's host name, or an address that is not ours.
      {"GET", "/", "rebind.example:" + p, "", 403},
      {"GET", "/_chat/events", "rebind.example:" + p, "", 403},
      {"POST", "/_emu/updates/message", "rebind.example:" + p, "http://rebind.example:" + p, 403},
      {"POST", "/_chat/send", "rebind.example:" + p, "http://rebind.example:" + p, 403},
      {"POST", "/bot" + emu_.token() + "/getUpdates", "rebind.example:" + p, "", 403},
      {"GET", "/_emu/state", "127.0.0.1", "", 403},
      {"GET", "/_emu/state", "127.0.0.1:" + other, "", 403},
      {"GET", "/_emu/state", "127.0.0.1.rebind.example:" + p, "", 403},
      {"GET", "/_emu/state", "localhost.rebind.example:" + p, "", 403},
      {"GET", "/_emu/state", "192.168.1.2:" + p, "", 403},
      {"GET", "/_emu/state", "0x7f.0.0.1:" + p, "", 403},
      {"GET", "/_emu/state", "127.0.0.256:" + p, "", 403},
      {"GET", "/_emu/state", "127.0.0.1:0" + p, "", 403},
      {"GET", "/_emu/state", "", "", 403},
      // Another page's POST, even with our own Host (a form or a text/plain fetch).
      {"POST", "/_emu/updates/message", "127.0.0.1:" + p, "https://evil.example", 403},
      {"POST", "/_emu/updates/message", "127.0.0.1:" + p, "null", 403},
      {"POST", "/_emu/updates/message", "127.0.0.1:" + p, "http://127.0.0.1:" + other, 403},
      {"POST", "/_emu/updates/message", "127.0.0.1:" + p, "https://127.0.0.1:" + p, 403},
      {"POST", "/_emu/reset", "127.0.0.1:" + p, "http://rebind.example:" + p, 403},
      {"POST", "/_chat/send", "127.0.0.1:" + p, "https://evil.example", 403},
      // Our own page's origin, or a tool that names none.
      {"POST", "/_emu/updates/message", "127.0.0.1:" + p, "http://localhost:" + p, 200},
      {"POST", "/_emu/updates/message", "localhost:" + p, "", 200},
  };
  int queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host=" + c.host + " Origin=" + c.origin);
    httplib::Client cli("127.0.0.1", emu_.port());
    httplib::Headers headers{{"Host", c.host}};
    // An empty origin leaves the header out instead of sending it blank, as tools other than
    // browsers do. The literal "null" is a real value that browsers send for opaque origins, so it
    // needs a row of its own.
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    // The body goes out as text/plain because a web page may post that type to another site
    // without a preflight request. The accepted rows show that the emulator reads it regardless,
    // so the refusals come from the headers and not the type.
    auto res = c.method == "GET" ? cli.Get(c.path.c_str(), headers)
                                 : cli.Post(c.path.c_str(), headers, message.dump(), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(res->body, nullptr, false).value("error_code", 0), 403) << res->body;
    }
    // Counted from the table, so the comparison with the pending list follows a change to the
    // rows. The fixed 2 at the end guards against a table that no longer has any accepted post.
    if (c.status == 200 && c.path == "/_emu/updates/message") ++queued;
  }
  // Only the two allowed posts queued anything; the refused getUpdates took nothing.
  httplib::Client cli("127.0.0.1", emu_.port());
  auto state = cli.Get("/_emu/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(json::parse(state->body)["pending"].size(), static_cast<size_t>(queued));
  EXPECT_EQ(queued, 2);
}

TEST_F(tgemu, ServesRegisteredFiles) {
  // The length is given because the data holds a zero byte: built from the literal alone, the
  // string would end after the first 3 of its 10 bytes. The zero byte and the line ending also
  // show that the download changes nothing.
  const std::string bytes("\xFF\xD8\xFF\x00jpeg\r\n", 10);
  ASSERT_TRUE(emu_.AddFile("ph1", "uq1", "photos/file_3.jpg", bytes));

  BotReply info = Bot("getFile", json{{"file_id", "ph1"}});
  ASSERT_EQ(info.status, 200) << info.raw;
  // file_size was not passed to AddFile; 10 is the length of the registered bytes.
  EXPECT_EQ(info.body["result"],
            (json{{"file_id", "ph1"}, {"file_unique_id", "uq1"}, {"file_size", 10}, {"file_path", "photos/file_3.jpg"}}));
  BotReply unknown = Bot("getFile", json{{"file_id", "nope"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, (json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: invalid file_id"}}));

  httplib::Client cli("127.0.0.1", emu_.port());
  auto got = cli.Get("/file/bot" + emu_.token() + "/photos/file_3.jpg");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, bytes);
  auto missing = cli.Get("/file/bot" + emu_.token() + "/photos/other.jpg");
  ASSERT_TRUE(missing);
  // A right token with an unregistered path gives 404, as opposed to the 401 for a wrong token.
  EXPECT_EQ(missing->status, 404);
}

TEST_F(tgemu, HandsRepliesOutPerChatInOrder) {
  ASSERT_EQ(Send("one", true, 7).status, 200);
  ASSERT_EQ(Send("other", true, 8).status, 200);
  ASSERT_EQ(Send("a < b", true, 7).status, 400);  // never reached the chat
  ASSERT_EQ(Send("two", true, 7).status, 200);

  // Turns a timeout into "(none)", so a failed comparison prints which reply was missing and does
  // not dereference an empty optional.
  auto text = [](const std::optional<json>& body) { return body ? body->value("text", "") : "(none)"; };
  EXPECT_EQ(text(emu_.WaitReply(7, seconds(2))), "one");
  // Each chat has its own place in the calls. Reading chat 8 here leaves chat 7 just after "one",
  // so the next read there passes over the rejected "a < b" and gives "two".
  EXPECT_EQ(text(emu_.WaitReply(8, seconds(2))), "other");
  EXPECT_EQ(text(emu_.WaitReply(7, seconds(2))), "two");
  EXPECT_FALSE(emu_.WaitReply(7, milliseconds(200)));

  // A reply that comes later is waited for.
  auto later = std::async(std::launch::async, [this] { return emu_.WaitReply(7, seconds(5)); });
  // Passes whether the waiting thread looks before or after this call is recorded. The main thread
  // must not call WaitReply until later.get() returns, because both would change the driver's map
  // of places; Send reads just the port and the token.
  ASSERT_EQ(Send("three", true, 7).status, 200);
  EXPECT_EQ(text(later.get()), "three");

  // Taken before Reset, since the list is empty afterwards.
  const int64_t last = emu_.Calls().back().seq;
  ASSERT_TRUE(emu_.Reset());
  EXPECT_TRUE(emu_.Calls().empty());
  ASSERT_EQ(Send("four", true, 7).status, 200);
  std::vector<testsupport::Call> now = emu_.Calls();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_GT(now[0].seq, last);  // numbering goes on, so cursors stay valid
  // Reset clears the emulator but the driver still holds chat 7's place at "three". Had the
  // numbers started again from 1, "four" would lie below that place and this wait would time out.
  EXPECT_EQ(text(emu_.WaitReply(7, seconds(2))), "four");
}

// Entities in UTF-16 units: "旅行😀 " is 5 units before the span.
TEST_F(tgemu, EntitiesRepliesAndEditsArriveAsTheServiceShapesThem) {
  const std::string text = "旅行😀 粗体和链接";
  // Units: 旅 0, 行 1, the emoji 2 and 3, the space 4, then 粗体和链接 from 5 to 9, ten in all. The bold
  // span covers all five of the last, the italic one 粗体 and the link 链接. They are given out of
  // order so that the sorting can be seen below.
  const json entities = json::array({json{{"type", "text_link"}, {"offset", 8}, {"length", 2}, {"url", "https://a.example/"}},
                                     json{{"type", "bold"}, {"offset", 5}, {"length", 5}},
                                     json{{"type", "italic"}, {"offset", 5}, {"length", 2}}});
  auto sent = emu_.SendMessage(5, text, {.entities = entities});
  ASSERT_TRUE(sent) << sent.error();

  // Refused as a messenger could never send them.
  struct Bad {
    json entity;
    const char* why;
  };
  // Measured against the same ten units: 8 + 3 reaches 11, one past the end, and offset 3 is the
  // second half of the emoji. None of these may queue an update, or the count of six further down
  // would be off.
  const Bad bad[] = {
      {json{{"type", "bold"}, {"offset", 8}, {"length", 3}}, "past the end"},
      {json{{"type", "bold"}, {"offset", 3}, {"length", 2}}, "splits the emoji's surrogate pair"},
      {json{{"type", "bold"}, {"offset", 0}, {"length", 0}}, "empty"},
      {json{{"type", "text_link"}, {"offset", 0}, {"length", 1}}, "link without url"},
      {json{{"type", "shout"}, {"offset", 0}, {"length", 1}}, "unknown type"},
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(emu_.SendMessage(5, text, {.entities = json::array({b.entity})})) << b.why;
  }

  // A prompt of the bot, answered by a reply to it.
  BotReply prompt = Bot("sendMessage", json{{"chat_id", 5}, {"text", "标签？"},
                                            {"reply_markup", {{"force_reply", true}, {"input_field_placeholder", "标签1，标签2"}}}});
  ASSERT_EQ(prompt.status, 200) << prompt.raw;
  const int64_t prompt_id = prompt.body["result"]["message_id"];
  auto reply = emu_.SendMessage(5, "旅行，美食", {.reply_to = prompt_id});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_FALSE(emu_.SendMessage(5, "x", {.reply_to = 9999})) << "a reply to a message that is not there";
  // The message exists, but in chat 5; a reply is looked up within its own chat.
  EXPECT_FALSE(emu_.SendMessage(6, "x", {.reply_to = prompt_id})) << "a reply to another chat's message";

  auto edit = emu_.EditText(5, sent->message_id, "旅行😀 改过", json::array({json{{"type", "code"}, {"offset", 5}, {"length", 2}}}));
  ASSERT_TRUE(edit) << edit.error();
  EXPECT_EQ(edit->message_id, sent->message_id);
  EXPECT_FALSE(emu_.EditText(5, prompt_id, "not mine")) << "the bot's message";
  // Exactly the edit made above, text and entities alike. It must stay the same as that one to the
  // letter, or it becomes a real change and adds an update.
  EXPECT_FALSE(emu_.EditText(5, sent->message_id, "旅行😀 改过", json::array({json{{"type", "code"}, {"offset", 5}, {"length", 2}}})))
      << "an edit that changes nothing";
  auto photo = emu_.SendPhotoMessage(5, "ph1", "说明", {.entities = json::array({json{{"type", "bold"}, {"offset", 0}, {"length", 2}}})});
  ASSERT_TRUE(photo) << photo.error();
  EXPECT_FALSE(emu_.EditText(5, photo->message_id, "text")) << "a photo's caption is edited as a caption";
  // No entities are passed, so the new caption drops the bold span of the old one instead of
  // keeping offsets that belonged to other text.
  ASSERT_TRUE(emu_.EditCaption(5, photo->message_id, "新说明"));
  // A reply after the edit quotes the message as it now stands.
  auto quoting = emu_.SendMessage(5, "同上", {.reply_to = sent->message_id});
  ASSERT_TRUE(quoting);

  json u = Poll(0);
  // The first text, the reply to the prompt, its edit, the photo, the caption edit and the quoting
  // reply. The bot's own prompt is no update, and the refused calls add none.
  ASSERT_EQ(u.size(), 6u) << u.dump();
  const json& first = u[0]["message"];
  EXPECT_EQ(first["text"], text);
  // In the service's order: by offset, the outer span first.
  EXPECT_EQ(first["entities"], (json::array({entities[1], entities[2], entities[0]})));
  const json& answer = u[1]["message"];
  EXPECT_EQ(answer["reply_to_message"]["message_id"], prompt_id);
  EXPECT_EQ(answer["reply_to_message"]["from"]["is_bot"], true);
  EXPECT_EQ(answer["reply_to_message"]["text"], "标签？");
  const json& edited = u[2]["edited_message"];
  EXPECT_FALSE(u[2].contains("message"));
  EXPECT_EQ(edited["message_id"], sent->message_id);
  EXPECT_EQ(edited["text"], "旅行😀 改过");
  EXPECT_EQ(edited["entities"], (json::array({json{{"type", "code"}, {"offset", 5}, {"length", 2}}})));
  // Not strictly greater, since these times are whole seconds and the edit can fall in the same
  // one as the message.
  EXPECT_GE(edited["edit_date"].get<int64_t>(), edited["date"].get<int64_t>());
  EXPECT_EQ(u[3]["message"]["caption_entities"][0]["type"], "bold");
  EXPECT_EQ(u[4]["edited_message"]["caption"], "新说明");
  EXPECT_FALSE(u[4]["edited_message"].contains("caption_entities"));
  EXPECT_EQ(u[4]["edited_message"]["photo"], u[3]["message"]["photo"]);
  EXPECT_EQ(u[5]["message"]["reply_to_message"]["text"], "旅行😀 改过");
  EXPECT_FALSE(u[5]["message"]["reply_to_message"].contains("reply_to_message"));

  auto shown = emu_.MessageInChat(5, sent->message_id);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ((*shown)["text"], "旅行😀 改过");
}

TEST_F(tgemu, AllowedUpdatesOfTheLatestPollDecideWhichUpdatesAreMade) {
  auto a = emu_.SendMessage(5, "a");
  ASSERT_TRUE(a);
  // Before any poll names a list, edits are made: the service's default.
  auto e1 = emu_.EditText(5, a->message_id, "a1");
  ASSERT_TRUE(e1);
  EXPECT_FALSE(e1->dropped);
  BotReply narrow = Bot("getUpdates", json{{"offset", 0}, {"allowed_updates", {"message", "callback_query"}}});
  ASSERT_EQ(narrow.status, 200);
  // The message and its edit, although the list names no edited_message. The list is applied when
  // an update is made, not when it is handed out, so what was queued earlier is still delivered.
  EXPECT_EQ(narrow.body["result"].size(), 2u) << "those made before the call still come";

  auto e2 = emu_.EditText(5, a->message_id, "a2");
  ASSERT_TRUE(e2);
  // The edit itself succeeds, and just its update is left out. The poll below starts after e1 and
  // finds b alone, which confirms that e2 was never queued.
  EXPECT_TRUE(e2->dropped);
  auto b = emu_.SendMessage(5, "b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->dropped);
  // A poll without the parameter keeps the list; a GET carries it as JSON text.
  json u = Poll(e1->update_id + 1);
  ASSERT_EQ(u.size(), 1u) << u.dump();
  EXPECT_EQ(u[0]["message"]["text"], "b");
  httplib::Client cli("127.0.0.1", emu_.port());
  // The encoded value is ["edited_message"]. It replaces the earlier list and does not add to it,
  // so edits are made again while plain messages, like "c" below, now drop out.
  ASSERT_TRUE(cli.Get("/bot" + emu_.token() + "/getUpdates?offset=" + std::to_string(b->update_id + 1) +
                      "&allowed_updates=%5B%22edited_message%22%5D"));
  auto e3 = emu_.EditText(5, a->message_id, "a3");
  ASSERT_TRUE(e3);
  EXPECT_FALSE(e3->dropped);
  EXPECT_TRUE(emu_.SendMessage(5, "c")->dropped);
  // An empty list is the default again.
  ASSERT_EQ(Bot("getUpdates", json{{"offset", e3->update_id + 1}, {"allowed_updates", json::array()}}).status, 200);
  // The previous poll sent an empty list, which lifts the restriction; without that, "d" would be
  // dropped as "c" was.
  EXPECT_FALSE(emu_.SendMessage(5, "d")->dropped);
}

TEST_F(tgemu, ReactionsAreKeptPerMessageAndCanBeRefused) {
  auto m = emu_.SendMessage(5, "写作");
  ASSERT_TRUE(m);
  // Passes the reaction through as any JSON value, so a case can send a wrong shape such as a bare
  // string. The chat is a parameter for the case where a message id is looked up in the wrong
  // chat.
  auto react = [&](const json& reaction, int64_t message_id, int64_t chat = 5) {
    return Bot("setMessageReaction", json{{"chat_id", chat}, {"message_id", message_id}, {"reaction", reaction}});
  };
  const json writing = json::array({json{{"type", "emoji"}, {"emoji", "✍"}}});
  BotReply ok = react(writing, m->message_id);
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["result"], true);
  EXPECT_EQ(emu_.WaitReaction(5, m->message_id, milliseconds(1000)), "✍");

  struct Case {
    json reaction;
    int64_t message_id;
    int64_t chat;
    const char* description;
  };
  // The first case looks like the accepted reaction but has the variation selector U+FE0F after
  // the sign. Emoji are matched exactly, so an editor that normalises the text would destroy the
  // case. The others cover two reactions at once, a custom emoji, a missing message, another chat
  // and a value that is not a list.
  const Case refused[] = {
      {json::array({json{{"type", "emoji"}, {"emoji", "✍️"}}}), m->message_id, 5, "Bad Request: REACTION_INVALID"},
      {json::array({json{{"type", "emoji"}, {"emoji", "👍"}}, json{{"type", "emoji"}, {"emoji", "🔥"}}}), m->message_id, 5,
       "Bad Request: REACTIONS_TOO_MANY"},
      {json::array({json{{"type", "custom_emoji"}, {"custom_emoji_id", "1"}}}), m->message_id, 5,
       "Bad Request: REACTION_INVALID"},
      {writing, 9999, 5, "Bad Request: message to react not found"},
      {writing, m->message_id, 6, "Bad Request: message to react not found"},
      {json("✍"), m->message_id, 5, "Bad Request: can't parse reaction types JSON object"},
  };
  for (const Case& c : refused) {
    BotReply r = react(c.reaction, c.message_id, c.chat);
    EXPECT_EQ(r.status, 400) << c.reaction.dump();
    EXPECT_EQ(r.body.value("description", ""), c.description) << c.reaction.dump();
  }
  EXPECT_EQ(emu_.Reaction(5, m->message_id).value(), writing) << "refused calls change nothing";

  // A chat where reactions are off refuses every emoji; taking one back still works.
  ASSERT_TRUE(emu_.AllowReactions(false));
  // A new message with no reaction yet, so the refusal cannot have to do with an earlier one. The
  // message that already has a reaction is used next, to show that an empty list still clears it.
  auto m2 = emu_.SendMessage(5, "再写");
  BotReply off = react(writing, m2->message_id);
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body.value("description", ""), "Bad Request: REACTION_INVALID");
  EXPECT_EQ(react(json::array(), m->message_id).status, 200);
  EXPECT_EQ(emu_.Reaction(5, m->message_id).value(), json::array());
  ASSERT_TRUE(emu_.AllowReactions(true));
  // GET requests carry the list as JSON text.
  httplib::Client cli("127.0.0.1", emu_.port());
  // Decoded, the list is [{"type":"emoji","emoji":"👍"}]; F0 9F 91 8D are the UTF-8 bytes of the
  // thumb.
  auto got = cli.Get("/bot" + emu_.token() + "/setMessageReaction?chat_id=5&message_id=" + std::to_string(m2->message_id) +
                     "&reaction=%5B%7B%22type%22%3A%22emoji%22%2C%22emoji%22%3A%22%F0%9F%91%8D%22%7D%5D");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200) << got->body;
  EXPECT_EQ(emu_.WaitReaction(5, m2->message_id, milliseconds(1000)), "👍");
}

TEST_F(tgemu, ForceReplyPromptsAndRepliesOfTheBot) {
  auto m = emu_.SendMessage(5, "原文");
  ASSERT_TRUE(m);
  const json force{{"force_reply", true}, {"input_field_placeholder", "分类1，分类2"}};
  BotReply prompt = Bot("sendMessage", json{{"chat_id", 5}, {"text", "分类？"}, {"reply_markup", force},
                                            {"reply_parameters", {{"message_id", m->message_id}}}});
  ASSERT_EQ(prompt.status, 200) << prompt.raw;
  EXPECT_FALSE(prompt.body["result"].contains("reply_markup")) << "a message carries only inline keyboards";
  EXPECT_EQ(prompt.body["result"]["reply_to_message"]["text"], "原文");
  auto seen = emu_.WaitBotMessage(5, milliseconds(1000));
  ASSERT_TRUE(seen);
  // The markup is absent from the delivered message, so the recorded request is the place to check
  // what the bot asked for. WaitBotMessage returns the two together for that reason.
  EXPECT_EQ(seen->request["reply_markup"], force);
  EXPECT_EQ(seen->message_id, prompt.body["result"]["message_id"]);
  EXPECT_EQ(seen->message["reply_to_message"]["message_id"], m->message_id);

  struct Case {
    json extra;
    int status;
    const char* why;
  };
  // The placeholder may have 64 characters and not 65. Replying to a missing message is an error
  // unless allow_sending_without_reply is set, and then the message goes out without the reply.
  const Case cases[] = {
      {json{{"reply_markup", {{"force_reply", false}}}}, 400, "force_reply must be true"},
      {json{{"reply_markup", {{"force_reply", true}, {"input_field_placeholder", std::string(65, 'x')}}}}, 400,
       "placeholder over 64"},
      {json{{"reply_markup", {{"force_reply", true}, {"input_field_placeholder", std::string(64, 'x')}}}}, 200,
       "placeholder of 64"},
      {json{{"reply_parameters", {{"message_id", 9999}}}}, 400, "reply to a missing message"},
      {json{{"reply_parameters", {{"message_id", 9999}, {"allow_sending_without_reply", true}}}}, 200,
       "allowed without the reply"},
      {json{{"reply_to_message_id", m->message_id}}, 200, "the older parameter"},
  };
  for (const Case& c : cases) {
    json body{{"chat_id", 5}, {"text", "x"}};
    // update lays the case's keys over the plain message, so a case states just what differs from
    // one that would be accepted.
    body.update(c.extra);
    BotReply r = Bot("sendMessage", body);
    EXPECT_EQ(r.status, c.status) << c.why << ": " << r.raw;
  }
  BotReply missing = Bot("sendMessage", json{{"chat_id", 5}, {"text", "x"}, {"reply_parameters", {{"message_id", 9999}}}});
  EXPECT_EQ(missing.body.value("description", ""), "Bad Request: message to be replied not found");
}

TEST_F(tgemu, FilesAlbumsAndTheDownloadLimit) {
  const std::string pdf = "%PDF-1.4 tiny";
  ASSERT_TRUE(emu_.AddFile("doc1", "udoc1", "documents/file_1.pdf", pdf));
  // doc1 was registered first, so the document takes its size and unique id from the file. The
  // video below was not, and so has to state its own size.
  auto doc = emu_.SendDocument(5, {.file_id = "doc1", .file_name = "行程.pdf", .mime_type = "application/pdf",
                                   .caption = "行程表"});
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_TRUE(emu_.SendVideo(5, {.file_id = "vid1", .file_size = 5000, .duration = 7}));
  ASSERT_TRUE(emu_.SendAudio(5, {.file_id = "aud1", .file_name = "歌.mp3"}));
  ASSERT_TRUE(emu_.SendVoice(5, {.file_id = "voc1", .duration = 3}));
  // The kind is not one of the four that SendFile takes, and the next line leaves file_id empty.
  // Both are refused and queue nothing.
  EXPECT_FALSE(emu_.SendFile(5, "animation", {.file_id = "x"}));
  EXPECT_FALSE(emu_.SendDocument(5, {}));

  // Photos and videos may share an album, and parts get consecutive message ids. The calls below
  // mark the limits: at least two parts, documents only among themselves, and no voice messages.
  auto album = emu_.SendAlbum(5, {{.type = "photo", .file_id = "p1", .caption = "一"},
                                  {.type = "photo", .file_id = "p2"},
                                  {.type = "video", .file_id = "v2", .caption = "三"}});
  ASSERT_TRUE(album) << album.error();
  ASSERT_EQ(album->parts.size(), 3u);
  EXPECT_EQ(album->parts[1].message_id, album->parts[0].message_id + 1);
  EXPECT_FALSE(emu_.SendAlbum(5, {{.type = "photo", .file_id = "p1"}})) << "one part is no album";
  EXPECT_FALSE(emu_.SendAlbum(5, {{.type = "photo", .file_id = "p1"}, {.type = "document", .file_id = "d"}}))
      << "documents group only with documents";
  EXPECT_FALSE(emu_.SendAlbum(5, {{.type = "voice", .file_id = "a"}, {.type = "voice", .file_id = "b"}}));
  ASSERT_TRUE(emu_.SendAlbum(5, {{.type = "document", .file_id = "d1"}, {.type = "document", .file_id = "d2"}}));

  json u = Poll(0);
  // Four single files, three parts of the first album and two of the second. The indexes below are
  // 0 to 3, 4 to 6, and 7 and 8.
  ASSERT_EQ(u.size(), 9u) << u.dump();
  EXPECT_EQ(u[0]["message"]["document"], (json{{"file_id", "doc1"}, {"file_unique_id", "udoc1"}, {"file_size", pdf.size()},
                                               {"file_name", "行程.pdf"}, {"mime_type", "application/pdf"}}));
  EXPECT_EQ(u[0]["message"]["caption"], "行程表");
  const json& video = u[1]["message"]["video"];
  EXPECT_EQ(video["file_size"], 5000);
  EXPECT_EQ(video["duration"], 7);
  EXPECT_EQ(video["mime_type"], "video/mp4");
  EXPECT_TRUE(video.contains("width") && video.contains("height"));
  EXPECT_EQ(u[2]["message"]["audio"]["file_name"], "歌.mp3");
  EXPECT_EQ(u[3]["message"]["voice"]["mime_type"], "audio/ogg");
  EXPECT_EQ(u[3]["message"]["voice"]["duration"], 3);
  for (int i = 4; i < 7; ++i) {
    EXPECT_EQ(u[i]["message"]["media_group_id"], album->media_group_id) << i;
  }
  EXPECT_EQ(u[4]["message"]["caption"], "一");
  EXPECT_FALSE(u[5]["message"].contains("caption"));
  EXPECT_TRUE(u[6]["message"].contains("video"));
  EXPECT_NE(u[7]["message"]["media_group_id"], album->media_group_id);
  EXPECT_EQ(u[7]["message"]["media_group_id"], u[8]["message"]["media_group_id"]);

  // getFile and the download serve a file the bot got; over 20 MB the service refuses.
  BotReply info = Bot("getFile", json{{"file_id", "doc1"}});
  ASSERT_EQ(info.status, 200) << info.raw;
  httplib::Client cli("127.0.0.1", emu_.port());
  // The path comes from the getFile answer, so the two steps are joined just as the bot joins
  // them.
  auto got = cli.Get("/file/bot" + emu_.token() + "/" + info.body["result"]["file_path"].get<std::string>());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, pdf);
  // 20971520 bytes. The limit is inclusive: edge has exactly this size and is served, while big is
  // one byte over and refused. Both hold a single byte, so it is the claimed size that gets
  // checked, not the content.
  constexpr int64_t kLimit = 20 * 1024 * 1024;
  ASSERT_TRUE(emu_.AddFile("big", "ubig", "videos/file_2.mp4", "x", kLimit + 1));
  ASSERT_TRUE(emu_.AddFile("edge", "uedge", "videos/file_3.mp4", "x", kLimit));
  BotReply big = Bot("getFile", json{{"file_id", "big"}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, (json{{"ok", false}, {"error_code", 400}, {"description", "Bad Request: file is too big"}}));
  BotReply edge = Bot("getFile", json{{"file_id", "edge"}});
  EXPECT_EQ(edge.status, 200) << edge.raw;
  EXPECT_EQ(edge.body["result"]["file_size"], kLimit);
  // A file too big to fetch can still be sent, and its message tells the size. A bot can thus
  // learn of the limit before it calls getFile.
  auto announced = emu_.SendVideo(5, {.file_id = "big"});
  ASSERT_TRUE(announced);
  // Asking from just after the last update seen confirms all nine, so index 0 is the new video.
  EXPECT_EQ(Poll(u.back()["update_id"].get<int64_t>() + 1)[0]["message"]["video"]["file_size"], kLimit + 1);
}

TEST(tgemu_process, ListensOnAGivenPortAndStopWakesABlockedPoll) {
  // The port was free a moment ago but is not held open, so another program could still take it
  // before the emulator binds.
  const int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  auto emu = testsupport::StartTgEmu(std::string(testsupport::kTestToken), port);
  ASSERT_TRUE(emu) << emu.error();
  EXPECT_EQ(emu->port(), port);
  EXPECT_EQ(emu->base_url(), "http://127.0.0.1:" + std::to_string(port));

  // The poll would last 30 s and the client reads for 40, so an early end must come from the
  // emulator. The task uses emu by reference; the wait below makes sure that the token has been
  // read and the request has arrived before Stop runs.
  auto blocked = std::async(std::launch::async, [&] {
    return Post(port, "/bot" + emu->token() + "/getUpdates", json{{"timeout", 30}}, 40);
  });
  ASSERT_TRUE(emu->WaitPolling(seconds(5)));
  const auto t0 = Clock::now();
  auto stopped = emu->Stop();
  EXPECT_TRUE(stopped) << stopped.error();
  // Below Stop's own limit of 5 s and far below the poll's 30 s, so a shutdown that waits for open
  // polls fails here.
  EXPECT_LT(Clock::now() - t0, seconds(4));
  ASSERT_EQ(blocked.wait_for(seconds(5)), std::future_status::ready);
  // The answer is not checked: what matters is that the blocked request came to an end, with or
  // without a response.
  blocked.get();
}

// A script stops a background tgemu by the id in --pid-file: the file is
// there when the ready line is, names this very process, and goes with it,
// so a later kill by a stale id cannot reach another program.
TEST(tgemu_process, PidFileNamesTheProcessWhileItRuns) {
  // Declared before the child programs, so it is destroyed after them and the folder is still
  // there while they shut down.
  auto dir = testsupport::TempDir::Create("tgemu-pid");
  ASSERT_TRUE(dir) << dir.error();
  const std::string pid_file = dir->Join("运行 中/tgemu.pid");
  // tgemu is given a path whose folder exists, with a space and non-ASCII letters in its name to
  // test the path handling. The second run below points into a folder that nobody creates, which
  // is what makes its write fail.
  std::filesystem::create_directories(platform::FsPath(dir->Join("运行 中")));
  auto emu = testsupport::ChildProgram::Start(
      {.path = TGEMU_BIN, .args = {"--token", std::string(testsupport::kTestToken), "--pid-file", pid_file}});
  ASSERT_TRUE(emu) << emu.error();
  // The file is read only after this line appears. Reading sooner would race with the start of the
  // program.
  ASSERT_TRUE(emu->WaitForLine("tgemu listening on ", seconds(10))) << emu->Output();
  std::string buf;
  auto text = platform::ReadFile(pid_file, buf, 64);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, std::to_string(emu->pid()) + "\n");
  ASSERT_TRUE(emu->Terminate());
  // The exit must be seen before the file is looked for, because Terminate just sends the request
  // and the program removes the file on its way out.
  ASSERT_TRUE(emu->WaitExit(seconds(10)));
  EXPECT_FALSE(std::filesystem::exists(platform::FsPath(pid_file)));

  // A pid file that cannot be written stops tgemu before it says it listens.
  auto bad = testsupport::ChildProgram::Start(
      {.path = TGEMU_BIN, .args = {"--token", std::string(testsupport::kTestToken), "--pid-file", dir->Join("none/x.pid")}});
  ASSERT_TRUE(bad) << bad.error();
  auto status = bad->WaitExit(seconds(10));
  ASSERT_TRUE(status);
  // The program has to end by itself with code 1. The output is checked after the exit, when
  // nothing more can be written, so a missing ready line is final.
  EXPECT_TRUE(status->exited && status->code == 1);
  EXPECT_EQ(bad->Output().find("tgemu listening on"), std::string::npos) << bad->Output();
}

}  // namespace

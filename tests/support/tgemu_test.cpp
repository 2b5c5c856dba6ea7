// The Bot API emulator as the bot meets it: over HTTP, against the running
// program. The suite is named after the program.
#include "tests/support/tgemu.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

struct BotReply {
  bool answered = false;  // false: transport fault (no response)
  int status = 0;
  json body;              // decoded body; discarded when it was no JSON
  std::string raw;
  std::string content_type;
};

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

class tgemu : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::StartTgEmu();
    ASSERT_TRUE(started) << started.error();
    emu_ = std::move(*started);
  }
  // A crash or a leak report in the emulator fails the test that ran it.
  void TearDown() override {
    if (emu_.port() == 0) return;  // SetUp failed
    auto stopped = emu_.Stop();
    EXPECT_TRUE(stopped) << stopped.error();
  }

  BotReply Bot(const std::string& method, const json& body = json::object(), int read_timeout_s = 10) {
    return Post(emu_.port(), "/bot" + emu_.token() + "/" + method, body, read_timeout_s);
  }
  BotReply Send(const std::string& text, bool html = true, int64_t chat = 5) {
    json body{{"chat_id", chat}, {"text", text}};
    if (html) body["parse_mode"] = "HTML";
    return Bot("sendMessage", body);
  }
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
  httplib::Client cli("127.0.0.1", emu_.port());
  auto file = cli.Get("/file/bot123:WRONG/photos/file_3.jpg");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 401);
  EXPECT_EQ(json::parse(file->body, nullptr, false), unauthorized);

  BotReply unknown = Bot("sendPigeon");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, (json{{"ok", false}, {"error_code", 404}, {"description", "Not Found"}}));

  const json good{{"commands", {{{"command", "new"}, {"description", "新建文章"}}, {{"command", "link_add"}, {"description", "添加友链"}}}}};
  EXPECT_EQ(Bot("setMyCommands", good).body, (json{{"ok", true}, {"result", true}}));
  for (const json& bad : {json{{"commands", "new"}}, json{{"commands", {{{"command", "new"}}}}},
                          json{{"commands", {{{"command", "New Post"}, {"description", "x"}}}}}}) {
    SCOPED_TRACE(bad.dump());
    BotReply r = Bot("setMyCommands", bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body["description"].get<std::string>().rfind("Bad Request: ", 0), 0u) << r.raw;
  }

  // Rejected calls are recorded like the others.
  std::vector<testsupport::Call> calls = emu_.Calls();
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
  EXPECT_GE(idle, milliseconds(900));
  EXPECT_LT(idle, seconds(3));

  auto blocked = std::async(std::launch::async, [this] { return Poll(0, 20); });
  ASSERT_TRUE(emu_.WaitPolling(seconds(5)));
  t0 = Clock::now();
  auto id = emu_.SendText(5, "你好");
  ASSERT_TRUE(id) << id.error();
  ASSERT_EQ(blocked.wait_for(seconds(3)), std::future_status::ready);
  EXPECT_LT(Clock::now() - t0, seconds(2));
  json got = blocked.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["update_id"], *id);
  EXPECT_EQ(got[0]["message"]["text"], "你好");

  // A newer poll ends a waiting one, as a second bot instance would.
  auto first = std::async(std::launch::async, [this, id] {
    return Bot("getUpdates", json{{"offset", *id + 1}, {"timeout", 20}}, 30);
  });
  ASSERT_TRUE(emu_.WaitPolling(seconds(5)));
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

  auto ids = [](const json& list) {
    std::vector<int64_t> out;
    for (const json& u : list) out.push_back(u["update_id"].get<int64_t>());
    return out;
  };
  EXPECT_EQ(ids(Poll(0)), (std::vector<int64_t>{*a, *b, *c}));  // nothing confirmed yet
  EXPECT_EQ(ids(Poll(*b)), (std::vector<int64_t>{*b, *c}));
  EXPECT_EQ(ids(Poll(*a)), (std::vector<int64_t>{*b, *c}));    // a was confirmed and is gone
  EXPECT_EQ(ids(Poll(*c + 1)), std::vector<int64_t>{});       // past the sticker, which has no text

  auto seen = emu_.WaitGetUpdates(*c + 1, seconds(2));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->status, 200);
  EXPECT_EQ(emu_.LastGetUpdatesOffset(), *c + 1);
}

// Many clients connecting at the same moment: the listen queue holds them
// all (with the HTTP library's queue of 5, some requests failed unanswered).
TEST_F(tgemu, TakesManyClientsAtOnce) {
  constexpr int kClients = 50, kEach = 40;
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) failed += emu_.SendText(100 + c, "x").has_value() ? 0 : 1;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto state = emu_.Control("GET", "state");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["pending"].size(), static_cast<size_t>(kClients * kEach));
}

TEST_F(tgemu, QueuesUpdatesInTheShapesTheBotReads) {
  // The button press refers to the bot's latest message in the chat.
  BotReply menu = Send("<b>菜单</b>", true, 5);
  ASSERT_EQ(menu.status, 200) << menu.raw;
  ASSERT_TRUE(emu_.SendText(5, "/new@corvel_test_bot 标题", 77));
  ASSERT_TRUE(emu_.SendPhoto(5, "ph1", "猫"));
  auto query = emu_.PressButton(5, "list_2");
  ASSERT_TRUE(query) << query.error();
  ASSERT_TRUE(emu_.SendSticker(-100));
  auto malformed = emu_.SendRaw(json{{"message", "oops"}});
  ASSERT_TRUE(malformed);
  ASSERT_TRUE(emu_.SendRaw(json(42)));
  ASSERT_TRUE(emu_.SendRaw(json{{"update_id", 500}, {"message", {{"chat", {{"id", 5}}}}}}));
  auto after = emu_.SendText(5, "next");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 501);  // ids continue after one a raw update carried

  json u = Poll(0);
  ASSERT_EQ(u.size(), 8u);
  EXPECT_EQ(u[0]["message"]["chat"]["id"], 5);
  EXPECT_EQ(u[0]["message"]["from"]["id"], 77);
  EXPECT_EQ(u[0]["message"]["text"], "/new@corvel_test_bot 标题");
  ASSERT_EQ(u[1]["message"]["photo"].size(), 2u);
  EXPECT_EQ(u[1]["message"]["photo"][1]["file_id"], "ph1");
  EXPECT_EQ(u[1]["message"]["caption"], "猫");
  const json& cb = u[2]["callback_query"];
  EXPECT_EQ(cb["id"], *query);
  EXPECT_EQ(cb["data"], "list_2");
  EXPECT_EQ(cb["message"]["chat"]["id"], 5);
  EXPECT_EQ(cb["message"]["message_id"], menu.body["result"]["message_id"]);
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
    EXPECT_EQ(description.rfind("Bad Request: can't parse entities: ", 0), 0u) << description;
    EXPECT_NE(description.find(c.fault), std::string::npos) << description;
  }
  // The reply carries the text as shown, entities decoded and tags gone.
  EXPECT_EQ(Send("1 &lt; 2 &amp;&amp; <b>3</b> &#65;").body["result"]["text"], "1 < 2 && 3 A");
  EXPECT_EQ(Send("a < b & c", false).status, 200);  // only parse mode HTML is checked
}

TEST_F(tgemu, LimitsLengthAfterParsingAndChecksKeyboards) {
  std::string cjk;
  for (int i = 0; i < 4096; ++i) cjk += "字";
  std::string amps;
  for (int i = 0; i < 4096; ++i) amps += "&amp;";
  EXPECT_EQ(Send(cjk).status, 200);  // UTF-16 code units, not bytes
  EXPECT_EQ(Send("<b>" + cjk + "</b>").status, 200);
  EXPECT_EQ(Send(amps).status, 200);
  BotReply too_long = Send(cjk + "x");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.body["description"], "Bad Request: message is too long");
  // An emoji is two code units, as the service counts.
  std::string emoji;
  for (int i = 0; i < 2048; ++i) emoji += "\U0001F600";
  EXPECT_EQ(Send(emoji).status, 200);
  EXPECT_EQ(Send(emoji + "x").status, 400);
  EXPECT_EQ(Send("<b> </b>").body["description"], "Bad Request: message text is empty");

  auto keyboard = [](json button) { return json{{"inline_keyboard", json::array({json::array({button})})}}; };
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
  ASSERT_TRUE(emu_.SetReply("sendMessage", 502, "<html><body>Bad Gateway</body></html>", 1, "text/html"));
  BotReply page = Send("hi");
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.raw, "<html><body>Bad Gateway</body></html>");
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_EQ(Send("hi").status, 200);  // only the next call

  const std::string too_many =
      R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 3","parameters":{"retry_after":3}})";
  ASSERT_TRUE(emu_.SetReply("getUpdates", 429, too_many));
  for (int i = 0; i < 2; ++i) {
    BotReply r = Bot("getUpdates", json{{"timeout", 0}});
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body["parameters"]["retry_after"], 3);
  }
  ASSERT_TRUE(emu_.ResetReply("getUpdates"));
  EXPECT_EQ(Bot("getUpdates", json{{"timeout", 0}}).status, 200);

  ASSERT_TRUE(emu_.CloseConnection("getMe", 1));
  EXPECT_FALSE(Bot("getMe").answered);
  EXPECT_EQ(Bot("getMe").status, 200);

  std::vector<testsupport::Call> me = emu_.Calls("getMe");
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
  const std::string other = std::to_string(emu_.port() == 65535 ? 1 : emu_.port() + 1);
  const json message{{"chat", 5}, {"text", "/new 网页发来的"}};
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
    if (!c.origin.empty()) headers.emplace("Origin", c.origin);
    auto res = c.method == "GET" ? cli.Get(c.path.c_str(), headers)
                                 : cli.Post(c.path.c_str(), headers, message.dump(), "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(res->body, nullptr, false).value("error_code", 0), 403) << res->body;
    }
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
  const std::string bytes("\xFF\xD8\xFF\x00jpeg\r\n", 10);
  ASSERT_TRUE(emu_.AddFile("ph1", "uq1", "photos/file_3.jpg", bytes));

  BotReply info = Bot("getFile", json{{"file_id", "ph1"}});
  ASSERT_EQ(info.status, 200) << info.raw;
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
  EXPECT_EQ(missing->status, 404);
}

TEST_F(tgemu, HandsRepliesOutPerChatInOrder) {
  ASSERT_EQ(Send("one", true, 7).status, 200);
  ASSERT_EQ(Send("other", true, 8).status, 200);
  ASSERT_EQ(Send("a < b", true, 7).status, 400);  // never reached the chat
  ASSERT_EQ(Send("two", true, 7).status, 200);

  auto text = [](const std::optional<json>& body) { return body ? body->value("text", "") : "(none)"; };
  EXPECT_EQ(text(emu_.WaitReply(7, seconds(2))), "one");
  EXPECT_EQ(text(emu_.WaitReply(8, seconds(2))), "other");
  EXPECT_EQ(text(emu_.WaitReply(7, seconds(2))), "two");
  EXPECT_FALSE(emu_.WaitReply(7, milliseconds(200)));

  // A reply that comes later is waited for.
  auto later = std::async(std::launch::async, [this] { return emu_.WaitReply(7, seconds(5)); });
  ASSERT_EQ(Send("three", true, 7).status, 200);
  EXPECT_EQ(text(later.get()), "three");

  const int64_t last = emu_.Calls().back().seq;
  ASSERT_TRUE(emu_.Reset());
  EXPECT_TRUE(emu_.Calls().empty());
  ASSERT_EQ(Send("four", true, 7).status, 200);
  std::vector<testsupport::Call> now = emu_.Calls();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_GT(now[0].seq, last);  // numbering goes on, so cursors stay valid
  EXPECT_EQ(text(emu_.WaitReply(7, seconds(2))), "four");
}

TEST(tgemu_process, ListensOnAGivenPortAndStopWakesABlockedPoll) {
  const int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  auto emu = testsupport::StartTgEmu(std::string(testsupport::kTestToken), port);
  ASSERT_TRUE(emu) << emu.error();
  EXPECT_EQ(emu->port(), port);
  EXPECT_EQ(emu->base_url(), "http://127.0.0.1:" + std::to_string(port));

  auto blocked = std::async(std::launch::async, [&] {
    return Post(port, "/bot" + emu->token() + "/getUpdates", json{{"timeout", 30}}, 40);
  });
  ASSERT_TRUE(emu->WaitPolling(seconds(5)));
  const auto t0 = Clock::now();
  auto stopped = emu->Stop();
  EXPECT_TRUE(stopped) << stopped.error();
  EXPECT_LT(Clock::now() - t0, seconds(4));
  ASSERT_EQ(blocked.wait_for(seconds(5)), std::future_status::ready);
  blocked.get();
}

}  // namespace

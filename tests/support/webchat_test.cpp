// tgemu's web chat as its page meets it, over HTTP against the running
// program, with this test playing the bot's side through the Bot API.
#include "tests/support/tgemu.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <regex>

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int64_t kChat = 10001;  // tgemu's default web chat

struct Reply {
  int status = 0;
  json body;
  std::string raw;
  httplib::Headers headers;
};

Reply From(const httplib::Result& res) {
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.raw = res->body;
  r.body = json::parse(res->body, nullptr, false);
  r.headers = res->headers;
  return r;
}

class WebChat : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::StartTgEmu();
    ASSERT_TRUE(started) << started.error();
    emu_ = std::move(*started);
  }
  void TearDown() override {
    if (emu_.port() == 0) return;
    auto stopped = emu_.Stop();
    EXPECT_TRUE(stopped) << stopped.error();
  }

  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", emu_.port());
    cli.set_read_timeout(10, 0);
    return cli;
  }
  Reply Get(const std::string& path) const { return From(Client().Get(path)); }
  Reply PostJson(const std::string& path, const json& body, httplib::Headers headers = {}) const {
    return From(Client().Post(path, headers, body.dump(), "application/json"));
  }
  Reply Bot(const std::string& method, const json& body) const {
    return PostJson("/bot" + emu_.token() + "/" + method, body);
  }
  json Events(int64_t after = 0) const { return Get("/_chat/events?after=" + std::to_string(after)).body; }
  // The update the bot would take next, confirming everything before it.
  json NextUpdate() {
    Reply r = Bot("getUpdates", json{{"offset", offset_}, {"timeout", 0}});
    EXPECT_EQ(r.status, 200) << r.raw;
    if (r.body["result"].empty()) return json();
    offset_ = r.body["result"][0]["update_id"].get<int64_t>() + 1;
    return r.body["result"][0];
  }

  testsupport::TgEmu emu_;
  int64_t offset_ = 0;
};

TEST_F(WebChat, PageCarriesItsScriptNonceInItsPolicy) {
  Reply page = Get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.find("Content-Type")->second, "text/html; charset=utf-8");
  const std::string policy = page.headers.find("Content-Security-Policy")->second;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src 'nonce-([0-9a-f]{32})'"))) << policy;
  EXPECT_NE(page.raw.find("<script nonce=\"" + m[1].str() + "\">"), std::string::npos);
  EXPECT_EQ(page.raw.find("@NONCE@"), std::string::npos);
  // A fresh nonce each time.
  EXPECT_NE(Get("/").headers.find("Content-Security-Policy")->second, policy);
}

TEST_F(WebChat, ConversationInOrderWithOnlyThisChatsReplies) {
  json first = Events();
  ASSERT_EQ(first["ok"], true);
  EXPECT_EQ(first["chat_id"], kChat);
  EXPECT_EQ(first["entries"].size(), 0u);

  ASSERT_EQ(PostJson("/_chat/send", json{{"text", "/list 2"}}).status, 200);
  EXPECT_EQ(PostJson("/_chat/send", json{{"text", " \n"}}).status, 400);
  json update = NextUpdate();
  EXPECT_EQ(update["message"]["chat"]["id"], kChat);
  EXPECT_EQ(update["message"]["text"], "/list 2");
  EXPECT_EQ(update["message"]["entities"][0]["type"], "bot_command");

  // A poll past the person's message waits, and wakes for the reply long before its time is up.
  const auto t0 = Clock::now();
  auto waiting = std::async(std::launch::async, [&] { return Get("/_chat/events?after=1&wait_ms=20000").body; });
  json keyboard = json::array({json::array({json{{"text", "下一页 ▶"}, {"callback_data", "list_3"}}})});
  ASSERT_EQ(Bot("sendMessage", json{{"chat_id", 99}, {"text", "elsewhere"}}).status, 200);
  ASSERT_EQ(Bot("sendMessage", json{{"chat_id", kChat},
                                    {"text", "<b>a</b> &lt;b&gt;"},
                                    {"parse_mode", "HTML"},
                                    {"reply_markup", json{{"inline_keyboard", keyboard}}}})
                .status,
            200);
  json woke = waiting.get();
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_EQ(woke["entries"].size(), 1u) << woke.dump();
  const json& reply = woke["entries"][0];
  EXPECT_EQ(reply["side"], "bot");
  EXPECT_EQ(reply["text"], "<b>a</b> &lt;b&gt;");  // the source: the page renders it
  EXPECT_EQ(reply["html"], true);
  EXPECT_EQ(reply["keyboard"], keyboard);
  EXPECT_EQ(woke["bot_polling"], true);  // it just answered

  json all = Events()["entries"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["side"], "me");
  EXPECT_EQ(all[0]["text"], "/list 2");
  EXPECT_EQ(all[0]["message_id"], update["message"]["message_id"]);
  EXPECT_GT(all[1]["id"], all[0]["id"]);
}

TEST_F(WebChat, OnlyButtonsThatAreThereCanBePressed) {
  json keyboard = json::array({json::array({json{{"text", "预览"}, {"callback_data", "session_preview"}}})});
  Reply sent = Bot("sendMessage", json{{"chat_id", kChat}, {"text", "s"}, {"reply_markup", json{{"inline_keyboard", keyboard}}}});
  ASSERT_EQ(sent.status, 200);
  const int64_t message_id = sent.body["result"]["message_id"].get<int64_t>();
  ASSERT_EQ(Bot("sendMessage", json{{"chat_id", kChat}, {"text", "later"}}).status, 200);

  struct Case {
    int64_t message_id;
    std::string data;
    int status;
  } cases[] = {{message_id, "session_preview", 200}, {message_id, "session_publish", 400}, {message_id + 1, "session_preview", 400}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data + " on " + std::to_string(c.message_id));
    EXPECT_EQ(PostJson("/_chat/press", json{{"message_id", c.message_id}, {"data", c.data}}).status, c.status);
  }
  json update = NextUpdate();
  ASSERT_TRUE(update.contains("callback_query")) << update.dump();
  // Under the message that holds the button, not the bot's latest one.
  EXPECT_EQ(update["callback_query"]["message"]["message_id"], message_id);
  EXPECT_EQ(update["callback_query"]["data"], "session_preview");
  EXPECT_TRUE(NextUpdate().is_null());

  const std::string query = update["callback_query"]["id"];
  ASSERT_EQ(Bot("answerCallbackQuery", json{{"callback_query_id", query}, {"text", "好"}}).status, 200);
  json last = Events()["entries"].back();
  EXPECT_EQ(last["kind"], "answer");
  EXPECT_EQ(last["query"], query);
  EXPECT_EQ(last["text"], "好");
}

TEST_F(WebChat, PhotoArrivesInAllItsSizesAndDownloads) {
  auto upload = [&](const httplib::MultipartFormDataItems& items, httplib::Headers headers = {}) {
    return From(Client().Post("/_chat/photo", headers, items));
  };
  // Given largest first: the update lists them smallest first, as the service does.
  httplib::MultipartFormDataItems items = {
      {"caption", "说明", "", ""},
      {"photo0", std::string(3000, 'L'), "l.jpg", "image/jpeg"}, {"width0", "1280", "", ""}, {"height0", "960", "", ""},
      {"photo1", std::string(300, 's'), "s.jpg", "image/jpeg"},  {"width1", "90", "", ""},   {"height1", "68", "", ""},
      {"photo2", std::string(900, 'm'), "m.jpg", "image/jpeg"},  {"width2", "320", "", ""},  {"height2", "240", "", ""},
  };
  Reply foreign = upload(items, {{"Origin", "http://example.org"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body["description"], "Forbidden: foreign origin");
  ASSERT_EQ(upload(items).status, 200);

  json update = NextUpdate();
  ASSERT_TRUE(update.contains("message")) << update.dump();
  const json& photo = update["message"]["photo"];
  ASSERT_EQ(photo.size(), 3u);
  EXPECT_EQ(photo[0]["width"], 90);
  EXPECT_EQ(photo[1]["width"], 320);
  EXPECT_EQ(photo[2]["width"], 1280);
  EXPECT_EQ(photo[2]["file_size"], 3000);
  EXPECT_EQ(update["message"]["caption"], "说明");

  Reply file = Bot("getFile", json{{"file_id", photo[2]["file_id"]}});
  ASSERT_EQ(file.status, 200) << file.raw;
  Reply bytes = Get("/file/bot" + emu_.token() + "/" + file.body["result"]["file_path"].get<std::string>());
  EXPECT_EQ(bytes.raw, std::string(3000, 'L'));

  json entry = Events()["entries"].back();
  EXPECT_EQ(entry["kind"], "photo");
  EXPECT_EQ(entry["width"], 320);  // the page shows a middle size
  EXPECT_EQ(Get(entry["photo"].get<std::string>()).raw, std::string(900, 'm'));

  struct Bad {
    const char* what;
    httplib::MultipartFormDataItems items;
  } bad[] = {
      {"no size", {{"caption", "x", "", ""}}},
      {"no width", {{"photo0", "abc", "a.jpg", "image/jpeg"}, {"height0", "10", "", ""}}},
      {"empty bytes", {{"photo0", "", "a.jpg", "image/jpeg"}, {"width0", "10", "", ""}, {"height0", "10", "", ""}}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_EQ(upload(b.items).status, 400);
  }
  EXPECT_TRUE(NextUpdate().is_null());
}

}  // namespace

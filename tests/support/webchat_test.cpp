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

// Status stays 0 when no HTTP response came back at all, so a check against a real code such as
// 200 also catches a lost connection.
struct Reply {
  int status = 0;
  json body;
  std::string raw;
  httplib::Headers headers;
};

// Flattens a client result into plain values that outlive it. On a transport failure the result
// holds no response to read, so the early return leaves status 0, a null body and empty text.
Reply From(const httplib::Result& res) {
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.raw = res->body;
  // With exceptions turned off, text that isn't JSON gives a discarded value instead of throwing.
  // That is needed because the HTML page and raw file downloads pass through here too; those tests
  // read raw instead.
  r.body = json::parse(res->body, nullptr, false);
  r.headers = res->headers;
  return r;
}

// GoogleTest builds a new fixture for each test, and SetUp starts a program for it. The update
// queue, the conversation and offset_ therefore begin afresh, which the exact entry counts in the
// tests depend on.
class WebChat : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testsupport::StartTgEmu();
    ASSERT_TRUE(started) << started.error();
    emu_ = std::move(*started);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp failed. emu_ is then still default-built, and
    // port 0 means there is nothing to stop.
    if (emu_.port() == 0) return;
    auto stopped = emu_.Stop();
    EXPECT_TRUE(stopped) << stopped.error();
  }

  // A new client for each request, so a poll waiting on another thread shares no connection with
  // the calls made meanwhile. The ten-second read timeout also ends a poll that never wakes: it
  // comes back with a null body and fails the test instead of hanging it.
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
  // Returns the entries whose id is above after, so passing the last id seen gives only what is
  // new, and 0 gives the whole conversation.
  json Events(int64_t after = 0) const { return Get("/_chat/events?after=" + std::to_string(after)).body; }
  // The update the bot would take next, confirming everything before it.
  json NextUpdate() {
    // An offset confirms all updates with lower ids. After taking update 7, offset_ is 8, and the
    // next call drops 7 for good. The zero timeout makes an empty queue answer at once.
    Reply r = Bot("getUpdates", json{{"offset", offset_}, {"timeout", 0}});
    EXPECT_EQ(r.status, 200) << r.raw;
    // Null means the queue was empty; tests use this to show that a refused request sent the bot
    // nothing. When several updates are waiting only the first is taken, and the others come again
    // on the next call.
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
  // The match keeps iterators into policy, so that string has to be a named variable that lives as
  // long as m. Group 1 is the bare nonce, which the script tag must repeat exactly or a browser
  // would refuse to run the script.
  ASSERT_TRUE(std::regex_search(policy, m, std::regex("script-src 'nonce-([0-9a-f]{32})'"))) << policy;
  EXPECT_NE(page.raw.find("<script nonce=\"" + m[1].str() + "\">"), std::string::npos);
  // The marker would still be in the page if the nonce had been filled in at only some of its
  // places.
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
  // Text of nothing but whitespace is refused, and the count of two entries at the end shows that
  // it left none behind.
  EXPECT_EQ(PostJson("/_chat/send", json{{"text", " \n"}}).status, 400);
  json update = NextUpdate();
  EXPECT_EQ(update["message"]["chat"]["id"], kChat);
  EXPECT_EQ(update["message"]["text"], "/list 2");
  // The page sent no entities with this text, so the program itself has to mark the command.
  EXPECT_EQ(update["message"]["entities"][0]["type"], "bot_command");

  // A poll past the person's message waits, and wakes for the reply long before its time is up.
  const auto t0 = Clock::now();
  // The person's message is the first entry of a fresh program and has id 1, so after=1 leaves
  // nothing to return yet. The request runs on its own thread because the test must send the bot's
  // reply while it waits.
  auto waiting = std::async(std::launch::async, [&] { return Get("/_chat/events?after=1&wait_ms=20000").body; });
  // A keyboard is a list of rows, each a list of buttons. json::array is spelled out because
  // nlohmann's braces turn a list of string-led pairs into an object.
  json keyboard = json::array({json::array({json{{"text", "下一页 ▶"}, {"callback_data", "list_3"}}})});
  // Sent before the real reply on purpose: if messages for other chats reached the page, this one
  // would wake the poll or add a second entry to it.
  ASSERT_EQ(Bot("sendMessage", json{{"chat_id", 99}, {"text", "elsewhere"}}).status, 200);
  ASSERT_EQ(Bot("sendMessage", json{{"chat_id", kChat},
                                    {"text", "<b>a</b> &lt;b&gt;"},
                                    {"parse_mode", "HTML"},
                                    {"reply_markup", json{{"inline_keyboard", keyboard}}}})
                .status,
            200);
  json woke = waiting.get();
  // Five seconds is well under both the 20-second wait and the client's 10-second read timeout, so
  // neither running out can pass for a wake-up.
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
  // Page and bot know the message by the same id, which replies, edits and button presses rely on.
  EXPECT_EQ(all[0]["message_id"], update["message"]["message_id"]);
  EXPECT_GT(all[1]["id"], all[0]["id"]);
}

TEST_F(WebChat, OnlyButtonsThatAreThereCanBePressed) {
  json keyboard = json::array({json::array({json{{"text", "预览"}, {"callback_data", "session_preview"}}})});
  Reply sent = Bot("sendMessage", json{{"chat_id", kChat}, {"text", "s"}, {"reply_markup", json{{"inline_keyboard", keyboard}}}});
  ASSERT_EQ(sent.status, 200);
  const int64_t message_id = sent.body["result"]["message_id"].get<int64_t>();
  // This message has no keyboard and makes the first one no longer the latest, so a press has to
  // be matched by message id.
  ASSERT_EQ(Bot("sendMessage", json{{"chat_id", kChat}, {"text", "later"}}).status, 200);

  // The cases are the real button, data that the message doesn't offer, and the right data on the
  // wrong message. Only the first may reach the bot.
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
  // One update for three presses: the two refused ones queued nothing.
  EXPECT_TRUE(NextUpdate().is_null());

  const std::string query = update["callback_query"]["id"];
  ASSERT_EQ(Bot("answerCallbackQuery", json{{"callback_query_id", query}, {"text", "好"}}).status, 200);
  // The bot's answer joins the conversation as an entry of its own, tied to the press by the query
  // id.
  json last = Events()["entries"].back();
  EXPECT_EQ(last["kind"], "answer");
  EXPECT_EQ(last["query"], query);
  EXPECT_EQ(last["text"], "好");
}

TEST_F(WebChat, PhotoArrivesInAllItsSizesAndDownloads) {
  // Headers are empty by default, so an ordinary upload here carries no Origin, and that is
  // accepted.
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
  // The same valid parts are sent, so only the Origin can be the cause of the refusal. Had this
  // upload been queued as well, the last NextUpdate of the test would find a second photo.
  Reply foreign = upload(items, {{"Origin", "http://example.org"}});
  EXPECT_EQ(foreign.status, 400);
  EXPECT_EQ(foreign.body["error"], "foreign origin");
  ASSERT_EQ(upload(items).status, 200);

  json update = NextUpdate();
  ASSERT_TRUE(update.contains("message")) << update.dump();
  // A reference into update, which must not be reassigned while photo is in use.
  const json& photo = update["message"]["photo"];
  ASSERT_EQ(photo.size(), 3u);
  // Widths went in as 1280, 90, 320 and come out as 90, 320, 1280. Each size has its own length
  // and fill letter, so a mix-up between dimensions and bytes would show.
  EXPECT_EQ(photo[0]["width"], 90);
  EXPECT_EQ(photo[1]["width"], 320);
  EXPECT_EQ(photo[2]["width"], 1280);
  EXPECT_EQ(photo[2]["file_size"], 3000);
  EXPECT_EQ(update["message"]["caption"], "说明");

  // Downloading takes two steps: getFile turns the id into a path, and the bytes are then fetched
  // under the token's file address.
  Reply file = Bot("getFile", json{{"file_id", photo[2]["file_id"]}});
  ASSERT_EQ(file.status, 200) << file.raw;
  Reply bytes = Get("/file/bot" + emu_.token() + "/" + file.body["result"]["file_path"].get<std::string>());
  EXPECT_EQ(bytes.raw, std::string(3000, 'L'));

  json entry = Events()["entries"].back();
  EXPECT_EQ(entry["kind"], "photo");
  EXPECT_EQ(entry["width"], 320);  // the page shows a middle size
  // The entry holds a path on this same server, and 900 times 'm' is what was uploaded with width
  // 320.
  EXPECT_EQ(Get(entry["photo"].get<std::string>()).raw, std::string(900, 'm'));

  // Each upload lacks one thing a photo needs; what names it in the failure trace.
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

TEST_F(WebChat, FormattingRepliesEditsAndReactionsBetweenPageAndBot) {
  // The bot's prompt asks for a reply; the page learns its placeholder.
  Reply prompt = Bot("sendMessage", json{{"chat_id", kChat}, {"text", "标签？"},
                                         {"reply_markup", {{"force_reply", true}, {"input_field_placeholder", "标签1，标签2"}}}});
  ASSERT_EQ(prompt.status, 200) << prompt.raw;
  const int64_t prompt_id = prompt.body["result"]["message_id"];
  json entries = Events()["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["force_reply"]["placeholder"], "标签1，标签2");

  // Offsets count UTF-16 units, as in the Bot API. The emoji takes two and the space one, so the
  // two bold characters start at 3; counting code points would give 2.
  const json bold = json::array({json{{"type", "bold"}, {"offset", 3}, {"length", 2}}});
  Reply sent = PostJson("/_chat/send", json{{"text", "😀 粗体"}, {"entities", bold}, {"reply_to", prompt_id}});
  ASSERT_EQ(sent.status, 200) << sent.raw;
  json update = NextUpdate();
  // msg points into update, which is assigned again after the edit below. The id is copied into
  // mine for that reason, and msg must not be used past that point.
  const json& msg = update["message"];
  EXPECT_EQ(msg["entities"], bold);
  EXPECT_EQ(msg["reply_to_message"]["message_id"], prompt_id);
  const int64_t mine = msg["message_id"];
  // The entity claims nine units of a text that has one, so it runs past the end.
  EXPECT_EQ(PostJson("/_chat/send", json{{"text", "x"}, {"entities", json::array({json{{"type", "bold"}, {"offset", 0}, {"length", 9}}})}}).status,
            400);
  EXPECT_EQ(PostJson("/_chat/send", json{{"text", "x"}, {"reply_to", 9999}}).status, 400);

  // Refused sends leave nothing in the conversation.
  entries = Events()["entries"];
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[1]["reply_to"]["text"], "标签？");
  EXPECT_EQ(entries[1]["message_id"], mine);

  const json code = json::array({json{{"type", "code"}, {"offset", 0}, {"length", 2}}});
  Reply edit = PostJson("/_chat/edit", json{{"message_id", mine}, {"text", "改过"}, {"entities", code}});
  ASSERT_EQ(edit.status, 200) << edit.raw;
  update = NextUpdate();
  EXPECT_EQ(update["edited_message"]["message_id"], mine);
  EXPECT_EQ(update["edited_message"]["text"], "改过");
  EXPECT_EQ(update["edited_message"]["entities"], code);
  // Only the person's own messages can be edited from the page; the prompt belongs to the bot.
  EXPECT_EQ(PostJson("/_chat/edit", json{{"message_id", prompt_id}, {"text", "not mine"}}).status, 400);
  EXPECT_EQ(PostJson("/_chat/edit", json{{"message_id", mine}, {"text", "x"}}, {{"Origin", "http://example.org"}}).status,
            400);

  ASSERT_EQ(Bot("setMessageReaction", json{{"chat_id", kChat}, {"message_id", mine},
                                            {"reaction", json::array({json{{"type", "emoji"}, {"emoji", "✍"}}})}})
                .status,
            200);
  // Asks only for what came after the person's message. An edit and a reaction arrive as new
  // entries with higher ids, so a page that polls by id learns of them. The two refused edits
  // would show here as extra entries.
  entries = Events(entries.back()["id"].get<int64_t>())["entries"];
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[0]["kind"], "edit");
  EXPECT_EQ(entries[0]["entities"], code);
  // The whole object is compared, so an unexpected extra field fails too. The id and time can't be
  // known beforehand and are taken from the entry itself.
  EXPECT_EQ(entries[1], (json{{"id", entries[1]["id"]}, {"time_ms", entries[1]["time_ms"]}, {"side", "bot"},
                              {"kind", "reaction"}, {"message_id", mine}, {"emoji", {"✍"}}}));
  // A reply to the edited message quotes it as it now stands.
  ASSERT_EQ(PostJson("/_chat/send", json{{"text", "再说"}, {"reply_to", mine}}).status, 200);
  EXPECT_EQ(Events()["entries"].back()["reply_to"]["text"], "改过");
}

TEST_F(WebChat, FilesAndAlbumsRegisterForDownloadAndTheLimitHolds) {
  auto media = [&](const httplib::MultipartFormDataItems& items) { return From(Client().Post("/_chat/media", items)); };
  // Builds the parts of one photo in a single size. The first number in a name is the item's place
  // in the album, the second the size: photo(1, bytes) gives kind1, photo1_0, width1_0 and
  // height1_0.
  auto photo = [](int k, const std::string& bytes) {
    const std::string n = std::to_string(k);
    return httplib::MultipartFormDataItems{{"kind" + n, "photo", "", ""},
                                           {"photo" + n + "_0", bytes, "p.jpg", "image/jpeg"},
                                           {"width" + n + "_0", "320", "", ""},
                                           {"height" + n + "_0", "240", "", ""}};
  };
  httplib::MultipartFormDataItems album = {{"caption", "两张", "", ""}};
  for (int k = 0; k < 2; ++k) {
    auto part = photo(k, std::string(100 + k, 'p'));
    album.insert(album.end(), part.begin(), part.end());
  }
  ASSERT_EQ(media(album).status, 200);
  // One upload reaches the bot as one update per photo, in order. The shared group id is what
  // marks them as an album, and the caption travels on the first alone.
  json first = NextUpdate()["message"];
  json second = NextUpdate()["message"];
  ASSERT_TRUE(first.contains("media_group_id")) << first.dump();
  EXPECT_EQ(first["media_group_id"], second["media_group_id"]);
  EXPECT_EQ(first["caption"], "两张");
  EXPECT_FALSE(second.contains("caption"));
  json entries = Events()["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1]["message_id"], second["message_id"]);
  // A photo's edit is of its caption, and may take it away.
  ASSERT_EQ(PostJson("/_chat/edit", json{{"message_id", first["message_id"]}, {"text", ""}}).status, 200);
  json edited = NextUpdate()["edited_message"];
  EXPECT_EQ(edited["message_id"], first["message_id"]);
  EXPECT_FALSE(edited.contains("caption")) << edited.dump();
  EXPECT_EQ(edited["media_group_id"], first["media_group_id"]);

  // A picture sent as a file, under the name it was picked with.
  const std::string png("\x89PNG\r\n\x1a\n-bytes", 14);
  ASSERT_EQ(media({{"kind0", "document", "", ""}, {"file0", png, "../海边.PNG", "image/png"}}).status, 200);
  const json doc = NextUpdate()["message"]["document"];
  EXPECT_EQ(doc["file_name"], "../海边.PNG");
  EXPECT_EQ(doc["mime_type"], "image/png");
  EXPECT_EQ(doc["file_size"], png.size());
  Reply info = Bot("getFile", json{{"file_id", doc["file_id"]}});
  ASSERT_EQ(info.status, 200) << info.raw;
  const std::string path = info.body["result"]["file_path"];
  // The bot is told the picked name unchanged, but the download path doesn't use it: the program
  // makes its own name and keeps only the extension, in lower case.
  EXPECT_TRUE(path.starts_with("documents/file_") && path.ends_with(".png")) << path;
  EXPECT_EQ(Get("/file/bot" + emu_.token() + "/" + path).raw, png);

  ASSERT_EQ(media({{"kind0", "voice", "", ""}, {"file0", "OggS-voice", "rec.ogg", "audio/ogg"}, {"duration0", "4", "", ""}})
                .status,
            200);
  const json voice = NextUpdate()["message"]["voice"];
  // The form sends the duration as text, and the bot gets a number.
  EXPECT_EQ(voice["duration"], 4);
  EXPECT_FALSE(voice.contains("file_name"));

  // Over the 20 MB a bot may download: it arrives, and getFile refuses it.
  ASSERT_EQ(media({{"kind0", "video", "", ""}, {"file0", std::string(20 * 1024 * 1024 + 1, 'v'), "big.mp4", "video/mp4"}})
                .status,
            200);
  const json video = NextUpdate()["message"]["video"];
  // 20971521 bytes, one more than the limit, so this checks the exact edge. The upload itself
  // succeeds, and the refusal comes only when the bot asks for the file.
  EXPECT_EQ(video["file_size"], 20 * 1024 * 1024 + 1);
  Reply big = Bot("getFile", json{{"file_id", video["file_id"]}});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body["description"], "Bad Request: file is too big");

  // An album that mixes a document with a photo is refused whole.
  httplib::MultipartFormDataItems mixed = photo(0, "p");
  // The photo at index 0 is valid by itself, so the empty queue below also shows that no part of a
  // refused album gets through.
  mixed.push_back({"kind1", "document", "", ""});
  mixed.push_back({"file1", "d", "d.txt", "text/plain"});
  EXPECT_EQ(media(mixed).status, 400);
  EXPECT_EQ(media({{"kind0", "sticker", "", ""}, {"file0", "s", "s.webp", "image/webp"}}).status, 400);
  EXPECT_TRUE(NextUpdate().is_null());
  // Two album photos, one caption edit, the document, the voice and the video make six; the
  // refused uploads add none.
  EXPECT_EQ(Events()["entries"].size(), 6u);
}

}  // namespace

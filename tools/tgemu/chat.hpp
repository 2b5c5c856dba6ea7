// The web chat: a person talks to the bot from a browser page that tgemu
// serves at "/", as one private chat with a fixed id. The person's messages,
// photos and button presses become updates in the emulator's queue; what the
// bot sends to that chat is kept here in order and handed to the page by a
// long poll. The page renders the replies itself (chat_page.html).
#pragma once

#include <atomic>
#include <expected>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tools/tgemu/emulator.hpp"

namespace tgemu {

// The chat page, embedded at build time (generated from chat_page.html).
extern const std::string_view kChatPage;

// One size of a photo the person sends: the page scales the picture itself,
// so each size is a real image of the width and height it claims.
struct PhotoSize {
  int width = 0;
  int height = 0;
  std::string bytes;
};

// One picked file as the page sends it: a photo in its sizes, or a file
// with its kind ("document", "video", "audio", "voice").
struct Upload {
  std::string kind;
  std::vector<PhotoSize> sizes;  // photo
  std::string bytes;             // the others
  std::string file_name;
  std::string mime_type;
  int width = 0, height = 0, duration = 0;  // video; duration also audio and voice
};

class WebChat {
 public:
  // Installs itself as emu's observer; emu must outlive it.
  WebChat(Emulator& emu, int64_t chat_id);

  int64_t chat_id() const { return chat_id_; }

  // A message typed by the person (commands included), with the box's
  // formatting as entities and, when reply_to is not 0, as a reply to that
  // message; 400 when blank.
  HttpReply SendText(const std::string& text, const nlohmann::json& entities = nullptr, int64_t reply_to = 0);
  // The person changes their message message_id: its text, or its caption.
  HttpReply Edit(int64_t message_id, const std::string& text, const nlohmann::json& entities);
  // Picked files: one goes as its own message, several as one album. The
  // caption belongs to the first.
  HttpReply SendUploads(std::vector<Upload> uploads, const std::string& caption, const nlohmann::json& entities,
                        int64_t reply_to);
  // A photo in several sizes, smallest first, each registered for getFile
  // and download; 400 without a size or with a size that is no image size.
  HttpReply SendPhoto(std::vector<PhotoSize> sizes, const std::string& caption);
  // A press of button data under the bot's message message_id.
  HttpReply Press(int64_t message_id, const std::string& data);
  // The conversation after entry id after, with the bot's name, its command
  // list and whether it is polling; with wait_ms > 0 blocks until there is a
  // newer entry, the time is up or Stop.
  HttpReply Events(int64_t after, int64_t wait_ms);
  // The bytes of a photo the person sent (one of its middle sizes), for the page.
  HttpReply Photo(const std::string& file_id);

  // Ends blocked event polls and makes later ones return at once.
  void Stop();

 private:
  void Observe(const std::string& method, const nlohmann::json& request, const nlohmann::json& result);
  // Appends an entry and returns its id; expects mu_ held.
  int64_t Append(nlohmann::json entry);
  // What a reply to message_id shows in its bubble; null when the page has no such message.
  nlohmann::json QuoteOf(int64_t message_id) const;  // expects mu_ held
  // Registers an upload's file(s) and returns the members of its queue
  // request and of its entry, or a fault.
  std::expected<std::pair<nlohmann::json, nlohmann::json>, HttpReply> Register(const Upload& up);

  Emulator& emu_;
  const int64_t chat_id_;
  // Tells the page that the conversation it holds came from an earlier run.
  const std::string instance_;

  std::atomic<int64_t> last_bot_ms_{0};  // when the bot last answered, ms since the epoch

  std::mutex mu_;  // guards every member below; taken inside the emulator's lock, never around it
  std::condition_variable changed_;
  bool stopping_ = false;
  int64_t next_entry_ = 1;
  int64_t next_photo_ = 1;
  std::vector<nlohmann::json> entries_;       // ordered by "id"
  std::map<std::string, std::string> shown_;  // file_id -> bytes the page shows for a sent photo
};

// Adds the page at "/" and its API under "/_chat/" to svr. Register before
// any catch-all route.
void AddChatRoutes(httplib::Server& svr, WebChat& chat);

// An integer query parameter; 0 when it is missing or no integer.
int64_t ParamInt(const httplib::Request& req, const char* key);

}  // namespace tgemu

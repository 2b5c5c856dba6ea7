// The bot's only door to the Telegram Bot API: single method calls over one
// shared HTTP client, text messages with the plain-text fallback, readers for
// decoded replies, the allow list, and the routing of button callbacks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace botdesk::tgcore {

using Json = nlohmann::json;

struct Error {
  enum class Kind {
    Encode,     // the body could not be encoded; nothing was sent
    Transport,  // no reply: address, connection, TLS, reading
    Decode,     // a reply that is no JSON object (an HTML page from a proxy, truncated JSON)
    Api,        // a JSON reply whose "ok" is not true (SendMessage only)
  };
  Kind kind = Kind::Transport;
  std::string text;  // never holds the bot token
  int code = 0;      // HTTP status for Decode; "error_code" for Api
};

// Sets the method base `api_base` + "/bot" + token. Call once before any call.
void Init(std::string_view token, std::string_view api_base = "https://api.telegram.org");

// POSTs body as JSON to method and returns the decoded reply object; neither
// the HTTP status nor "ok" is looked at. No overall time limit.
std::expected<Json, Error> TG(std::string_view method, const Json& body);

// Sends text with parse mode HTML and link previews off; keys of opts (a JSON
// object, or null) replace body keys. A reply whose "ok" is not true is an Api
// error with its "description"; flood control (429 with retry_after, capped at
// 60 s) waits and sends once more; an error that mentions "parse" or "HTML"
// sends once more without parse mode and returns that result.
std::expected<void, Error> SendMessage(int64_t chatID, std::string_view text, const Json& opts = nullptr);

// Downloads a file by the path that getFile returned (bytes of any HTTP 200 reply).
std::expected<std::string, Error> DownloadFile(std::string_view file_path);

// m[key] if it is text, else "" (also when m is no object).
std::string GetString(const Json& m, std::string_view key);
// m[key] if it is a number, as int64 (integers exact, fractions cut toward zero), else 0.
int64_t GetInt64(const Json& m, std::string_view key);
// True when allowedIDs is empty or holds chatID.
bool Allowed(int64_t chatID, const std::vector<int64_t>& allowedIDs);

// Escapes user text for an HTML-mode message: & < > as entities.
std::string EscapeHTML(std::string_view s);
// s with every occurrence of the bot token replaced by a mask.
std::string MaskToken(std::string_view s);

// What the button callbacks reach; every operation replies to the chat itself.
class TgHandler {
 public:
  virtual ~TgHandler() = default;
  virtual void Feeds(int64_t chatID, const std::string& page) = 0;
  virtual void Links(int64_t chatID, const std::string& page) = 0;
  virtual void List(int64_t chatID, const std::string& page) = 0;
  virtual void MenuCallback(int64_t chatID, const std::string& action) = 0;
  virtual void SessionCallback(int64_t chatID, const std::string& action) = 0;
  virtual void Trash(int64_t chatID, const std::string& page) = 0;
};

// Routes callback data by prefix ("session_", "menu_", then "list_", "links_",
// "feeds_", "trash_") and then answers the query; empty data is neither routed nor
// answered. A handler that throws still gets its query answered; the
// exception is then rethrown for the caller to log.
void HandleCallback(int64_t chatID, const std::string& queryID, const std::string& data, TgHandler& h);

}  // namespace botdesk::tgcore

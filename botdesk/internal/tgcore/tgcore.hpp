// The bot's only door to the Telegram Bot API: single method calls over one
// shared HTTP client, text messages with the plain-text fallback, readers for
// decoded replies, the allow list, and the routing of button callbacks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "text/markdown.hpp"

namespace botdesk::logging {
class Logger;
}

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
  std::string body;  // the undecodable reply for Decode, for a caller to search; never logged
};

// Time and size limits of the calls. A server that never answers, or never
// stops answering, must not stop the bot: every call ends by its limit, a
// long poll by its own "timeout" plus poll_extra_ms.
struct Limits {
  int64_t call_ms = 60000;        // every method but getUpdates
  int64_t poll_extra_ms = 15000;  // added to getUpdates' "timeout"
  int64_t download_ms = 120000;   // file downloads
  int64_t stall_ms = 30000;       // a call or download that brings no byte for this long is abandoned
  size_t max_reply_bytes = 64 << 20;     // a method's reply; far above any real one
  size_t max_download_bytes = 20 << 20;  // a file: the service's own download limit
};

// The service's limit on a message text, in UTF-16 code units after entity parsing.
inline constexpr size_t kMaxMessageUnits = 4096;
// The longest flood-control or refusal pause honoured, however long the service asks for.
inline constexpr int64_t kMaxRetryAfterS = 60;

// Sets the method base `api_base` + "/bot" + token. Call once before any call.
void Init(std::string_view token, std::string_view api_base = "https://api.telegram.org");
// Replaces the time limits (tests shorten them). Call before any call.
void SetLimits(const Limits& limits);
// Where "tg send failed" records go; none until set. Call before any call.
void SetLogger(logging::Logger* log);

// POSTs body as JSON to method and returns the decoded reply object; neither
// the HTTP status nor "ok" is looked at. Ends by the method's time limits,
// or at a reply over max_reply_bytes, with a Transport error naming the limit.
std::expected<Json, Error> TG(std::string_view method, const Json& body);

// Sends text with parse mode HTML and link previews off; keys of opts (a JSON
// object, or null) replace body keys. A text over the service's limit goes as
// several messages (SplitMessage), "reply_markup" on the last one only. A reply
// whose "ok" is not true is an Api error with its "description"; flood control
// (429 with retry_after) waits and sends again, up to three sends in all; an error that mentions
// "parse" or "HTML" sends once more without parse mode and returns that
// result. A send that still fails is logged as WARN "tg send failed".
std::expected<void, Error> SendMessage(int64_t chatID, std::string_view text, const Json& opts = nullptr);
// A message with an inline keyboard (reply_markup) and parse mode HTML, split
// like SendMessage with the keyboard on the last part; no plain-text fallback.
// disablePreview adds "disable_web_page_preview": true. Failures are logged as
// for SendMessage.
std::expected<void, Error> SendKeyboard(int64_t chatID, std::string_view text, const Json& replyMarkup,
                                        bool disablePreview);

// Sets the bot's reaction (one emoji) on a message. A reply whose "ok" is
// not true is an Api error with its "error_code" and "description"; nothing
// is logged here.
std::expected<void, Error> SetMessageReaction(int64_t chatID, int64_t messageID, std::string_view emoji);

// The formatting spans of a message under key ("entities" of a text,
// "caption_entities" of a caption); spans with a missing or negative offset
// or length are left out.
std::vector<text::Entity> Entities(const Json& msg, std::string_view key);

// Downloads a file by the path that getFile returned (bytes of any HTTP 200
// reply); a file over max_download_bytes is a Transport error naming the limit.
std::expected<std::string, Error> DownloadFile(std::string_view file_path);

// Decodes a reply text into a JSON object. A lone surrogate escape ("\ud800")
// and an invalid UTF-8 byte read as U+FFFD, as the service's own clients read
// them; anything else that is no JSON object fails with the parser's message.
std::expected<Json, std::string> DecodeJSON(std::string_view raw);

// Cuts text into messages of at most limit UTF-16 code units of visible text
// (html: after tags are dropped and entities decoded), at the last line break
// that fits, else the last blank, else a character boundary; never inside a
// tag or an entity. Tags open at a cut are closed at the end of the part and
// opened again at the start of the next. A text within the limit is one part.
std::vector<std::string> SplitMessage(std::string_view text, bool html, size_t limit = kMaxMessageUnits);
// UTF-16 code units of s (invalid bytes count one each); text::Utf16Units.
inline size_t Utf16Units(std::string_view s) { return text::Utf16Units(s); }

// parameters.retry_after of a reply in seconds, at most kMaxRetryAfterS; 0 when absent.
int64_t RetryAfterS(const Json& reply);

// m[key] if it is text, else "" (also when m is no object).
std::string GetString(const Json& m, std::string_view key);
// m[key] if it is a number, as int64 (integers exact, fractions cut toward zero), else 0.
int64_t GetInt64(const Json& m, std::string_view key);
// True when allowAll is set or allowedIDs holds chatID. An empty list allows
// nobody: a mistyped list must not open the bot to everyone.
bool Allowed(int64_t chatID, const std::vector<int64_t>& allowedIDs, bool allowAll = false);

// Escapes user text for an HTML-mode message: & < > as entities.
std::string EscapeHTML(std::string_view s);
// s with every spelling of the bot token and of its secret part (after the
// colon) replaced by "***": as is, percent-encoded in any case, JSON-escaped.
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

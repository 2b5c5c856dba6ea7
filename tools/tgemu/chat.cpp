/*
 * Keeps one chat's conversation as a numbered log and serves it over HTTP. What the person does is
 * logged and queued in the emulator as an update; what the bot does comes back through the
 * emulator's observer and is logged by Observe. Events blocks until the log holds something newer
 * than the page has seen. The observer runs with the emulator's lock held and then takes mu_, so
 * code here must release mu_ before it calls an emulator method that locks, or the two threads can
 * deadlock.
 */
#include "tools/tgemu/chat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

namespace tgemu {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxSizes = 10;
constexpr std::size_t kMaxPhotoBytes = 10 * 1024 * 1024;  // the service's limit for a photo
constexpr int kMaxSide = 10000;
// Caps how long one events request can hold its server thread, whatever the page asks for.
constexpr int64_t kMaxWaitMs = 30000;
// The page shows sent photos at most this wide; a larger size only costs bytes.
constexpr int kShownWidth = 800;
// How long after its last observed call the bot still counts as polling in Events.
constexpr int64_t kBusyMs = 10000;

// Wall-clock time, for stamps the page can show; waits use the steady Clock, which a clock change
// cannot shift.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives two hex digits per byte, so RandomHex(4) is 8 characters long.
std::string RandomHex(int bytes) {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < bytes; ++i) {
    const unsigned v = rd() & 0xFF;
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

// With the replace handler, invalid UTF-8 in a message becomes U+FFFD; the default handler would
// throw and lose the whole reply.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
HttpReply Reply(int status, const json& j) { return HttpReply{status, Dump(j), "application/json", false}; }
HttpReply Ok(json j = json::object()) {
  j["ok"] = true;
  return Reply(200, j);
}
HttpReply Fault(const std::string& error) { return Reply(400, json{{"ok", false}, {"error", error}}); }

// Looks at ASCII white space only; empty text counts as blank, since all_of is true for an empty
// range.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// A member that may be missing or of another type in a request.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Rows and buttons of an unexpected shape are skipped, and a missing keyboard (null) simply holds
// no button.
bool KeyboardHas(const json& keyboard, const std::string& data) {
  if (!keyboard.is_array()) return false;
  for (const json& row : keyboard) {
    if (!row.is_array()) continue;
    for (const json& button : row) {
      if (button.is_object() && button.value("callback_data", "") == data) return true;
    }
  }
  return false;
}

}  // namespace

// The start time together with four random bytes makes instance_ differ between runs, even for two
// started in the same millisecond.
WebChat::WebChat(Emulator& emu, int64_t chat_id)
    : emu_(emu), chat_id_(chat_id), instance_(std::to_string(NowMs()) + "-" + RandomHex(4)) {
  emu_.SetObserver([this](const std::string& method, const json& request, const json& result) {
    // A fault of the page's record must not fail the bot's call.
    try {
      Observe(method, request, result);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tgemu: web chat: %s\n", e.what());
    }
  });
}

// Ids start at 1 and grow by one in the order of the push_back calls, which keeps entries_ sorted
// by id. Events relies on this when it looks at the last entry only.
int64_t WebChat::Append(json entry) {
  const int64_t id = next_entry_++;
  entry["id"] = id;
  if (!entry.contains("time_ms")) entry["time_ms"] = NowMs();
  entries_.push_back(std::move(entry));
  changed_.notify_all();
  return id;
}

// Fills in the id the emulator gave to an entry that was logged with 0. It locks mu_ itself, so it
// must not be called with mu_ held.
void WebChat::SetMessageId(int64_t entry_id, int64_t message_id) {
  std::lock_guard lock(mu_);
  for (json& e : entries_) {
    if (e["id"] == entry_id) e["message_id"] = message_id;
  }
}

// Runs on the thread of the bot's request, inside the emulator's lock, so it must not call
// emulator methods that lock. The time is stored before the chat is checked: a message to another
// chat also shows that the bot is alive.
void WebChat::Observe(const std::string& method, const json& request, const json& result) {
  last_bot_ms_ = NowMs();
  if (method == "sendmessage") {
    // Ids are compared as JSON values, so a chat named by text never equals the numeric chat_id_,
    // and a missing id reads as null.
    if (!result.is_object() || !result.contains("chat") || result["chat"].value("id", json()) != json(chat_id_)) return;
    std::string mode = Str(request, "parse_mode");
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    json entry{{"side", "bot"},
               {"kind", "message"},
               {"message_id", result.value("message_id", 0)},
               {"text", Str(request, "text")},
               {"html", mode == "html"}};
    if (auto markup = result.find("reply_markup"); markup != result.end() && markup->contains("inline_keyboard")) {
      entry["keyboard"] = (*markup)["inline_keyboard"];
    }
    std::lock_guard lock(mu_);
    Append(std::move(entry));
  } else if (method == "answercallbackquery") {
    // A missing or non-boolean flag counts as false.
    auto alert = request.find("show_alert");
    json entry{{"side", "bot"},
               {"kind", "answer"},
               {"query", Str(request, "callback_query_id")},
               {"text", Str(request, "text")},
               {"show_alert", alert != request.end() && alert->is_boolean() && alert->get<bool>()}};
    std::lock_guard lock(mu_);
    Append(std::move(entry));
  }
}

// Logs the message with message_id 0, queues it, then fills in the real id. The emulator's reply
// goes back unchanged, so the page sees its error if queuing fails.
HttpReply WebChat::SendText(const std::string& text) {
  if (IsBlank(text)) return Fault("\"text\" must not be blank");
  // Logged before it is queued: the bot may answer before this thread
  // returns, and the page must show the question first.
  int64_t entry = 0;
  {
    std::lock_guard lock(mu_);
    entry = Append(json{{"side", "me"}, {"kind", "message"}, {"message_id", 0}, {"text", text}});
  }
  // mu_ is free again here, as QueueMessage takes the emulator's lock.
  HttpReply queued = emu_.QueueMessage(json{{"chat", chat_id_}, {"text", text}});
  // Parsing without exceptions gives a discarded value for a bad body, which is_object then turns
  // away.
  const json answer = json::parse(queued.body, nullptr, false);
  if (queued.status == 200 && answer.is_object()) SetMessageId(entry, answer.value("message_id", 0));
  return queued;
}

// Checks every size first, so that a bad one leaves nothing registered. Then each size becomes a
// file in the emulator, one is chosen for the page, the entry is logged and the update queued
// last, when all its file ids can be fetched.
HttpReply WebChat::SendPhoto(std::vector<PhotoSize> sizes, const std::string& caption) {
  if (sizes.empty() || sizes.size() > kMaxSizes) return Fault("a photo needs 1 to 10 sizes");
  for (const PhotoSize& s : sizes) {
    if (s.width < 1 || s.height < 1 || s.width > kMaxSide || s.height > kMaxSide) return Fault("bad photo size");
    if (s.bytes.empty() || s.bytes.size() > kMaxPhotoBytes) return Fault("a photo size must hold 1 byte to 10 MB");
  }
  // Orders by area, smallest first, the order in which the update lists them; sizes of equal area
  // keep the order they came in.
  std::stable_sort(sizes.begin(), sizes.end(), [](const PhotoSize& a, const PhotoSize& b) {
    return static_cast<int64_t>(a.width) * a.height < static_cast<int64_t>(b.width) * b.height;
  });

  int64_t photo = 0;
  {
    // The number is taken under the lock so that two photos sent at once get different file ids.
    std::lock_guard lock(mu_);
    photo = next_photo_++;
  }
  // With instance_ in the name, a file id from an earlier run cannot match a new photo.
  const std::string stem = "chat-photo-" + instance_ + "-" + std::to_string(photo);
  json photo_sizes = json::array();
  std::string shown_id;
  const PhotoSize* shown = nullptr;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const PhotoSize& s = sizes[i];
    const std::string file_id = stem + "-" + std::to_string(i);
    const std::string unique_id = "u" + RandomHex(8);
    HttpReply added = emu_.AddFile(file_id, unique_id, "photos/file_" + std::to_string(photo) + "_" +
                                                           std::to_string(i) + ".jpg",
                                   s.bytes);
    // Nothing is logged or queued yet, so a refused file leaves no half-sent photo in the
    // conversation.
    if (added.status != 200) return added;
    photo_sizes.push_back(json{{"file_id", file_id},
                               {"file_unique_id", unique_id},
                               {"file_size", s.bytes.size()},
                               {"width", s.width},
                               {"height", s.height}});
    // The first size is taken in any case and a later one replaces it only when it is at most 800
    // wide. Widths 320, 800 and 1280 give 800; a single size of 1280 is shown as it is.
    if (shown == nullptr || s.width <= kShownWidth) {
      shown = &s;
      shown_id = file_id;
    }
  }

  int64_t entry = 0;
  {
    std::lock_guard lock(mu_);
    // Stored in the same locked block as the entry, so a page that sees the entry can already load
    // its photo. shown is set, since sizes is not empty.
    shown_[shown_id] = shown->bytes;
    entry = Append(json{{"side", "me"},
                        {"kind", "photo"},
                        {"message_id", 0},
                        {"text", caption},
                        {"photo", "/_chat/photos/" + shown_id},
                        {"width", shown->width},
                        {"height", shown->height}});
  }
  // The sizes are passed as objects, not bare ids, so QueuePhoto keeps their real width and
  // height.
  json req{{"chat", chat_id_}, {"photo", photo_sizes}};
  if (!caption.empty()) req["caption"] = caption;
  HttpReply queued = emu_.QueuePhoto(req);
  const json answer = json::parse(queued.body, nullptr, false);
  if (queued.status == 200 && answer.is_object()) SetMessageId(entry, answer.value("message_id", 0));
  return queued;
}

HttpReply WebChat::Press(int64_t message_id, const std::string& data) {
  {
    // The service only lets a person press a button that is there.
    std::lock_guard lock(mu_);
    // Searches the whole log, so buttons under older bot messages can still be pressed. Both the
    // message id and the data must match.
    const bool found = std::any_of(entries_.begin(), entries_.end(), [&](const json& e) {
      return e["side"] == "bot" && e.value("message_id", 0) == message_id && KeyboardHas(e.value("keyboard", json()), data);
    });
    if (!found) return Fault("no such button");
  }
  return emu_.QueueCallback(json{{"chat", chat_id_}, {"data", data}, {"message_id", message_id}});
}

// Waits under mu_, copies the newer entries, then asks the emulator for its state with mu_
// released. When the time runs out the reply is still a success, with an empty entry list.
HttpReply WebChat::Events(int64_t after, int64_t wait_ms) {
  json entries = json::array();
  {
    std::unique_lock lock(mu_);
    // A negative wait counts as 0, which makes the call return at once.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(wait_ms, 0, kMaxWaitMs));
    // The last entry has the highest id, so it alone decides whether anything is new.
    auto newer = [&] { return !entries_.empty() && entries_.back()["id"].get<int64_t>() > after; };
    while (!newer() && !stopping_ && Clock::now() < deadline) changed_.wait_until(lock, deadline);
    for (const json& e : entries_) {
      if (e["id"].get<int64_t>() > after) entries.push_back(e);
    }
  }
  // Read after the wait, so the command list and the poll state are current.
  const json state = json::parse(emu_.State(0).body, nullptr, false);
  const json bot = emu_.BotUser();
  json commands = state.is_object() ? state.value("commands", json()) : json();
  // Between two polls the bot is busy, not gone: a bot that just answered counts as there.
  const bool polling = (state.is_object() && state.value("polls_waiting", 0) > 0) || NowMs() - last_bot_ms_ < kBusyMs;
  // The list is null until the bot has set commands; the page gets an array either way.
  if (!commands.is_array()) commands = json::array();
  return Ok(json{{"instance", instance_},
                 {"chat_id", chat_id_},
                 {"bot", json{{"name", bot.value("first_name", "")}, {"username", bot.value("username", "")}}},
                 {"commands", commands},
                 {"bot_polling", polling},
                 {"entries", entries}});
}

HttpReply WebChat::Photo(const std::string& file_id) {
  std::lock_guard lock(mu_);
  auto it = shown_.find(file_id);
  if (it == shown_.end()) return Reply(404, json{{"ok", false}, {"error", "no such photo"}});
  return HttpReply{200, it->second, "image/jpeg", false};
}

// The flag changes under mu_, so a poll cannot check it, miss the change and then sleep through
// the notification.
void WebChat::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

// std::stoll reads a leading number, so "12ab" gives 12; text without one, or a value out of
// range, throws and becomes 0.
int64_t ParamInt(const httplib::Request& req, const char* key) {
  if (!req.has_param(key)) return 0;
  try {
    return std::stoll(req.get_param_value(key));
  } catch (const std::exception&) {
    return 0;
  }
}

// ---- HTTP ----------------------------------------------------------------------

namespace {

void Send(httplib::Response& res, const HttpReply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type.c_str());
  res.set_header("Cache-Control", "no-store");
}

// A page of another site may post forms to loopback; the chat takes only
// requests from its own page (browsers name the page's origin on a POST).
bool SameOrigin(const httplib::Request& req) {
  if (!req.has_header("Origin")) return true;  // not a browser, or the browser says nothing
  return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

// A parse error yields a discarded value, so broken JSON and JSON of another type both end as
// nullopt.
std::optional<json> JsonBody(const httplib::Request& req) {
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Returns 0 for a missing or unreadable field, which SendPhoto then refuses as a bad size.
int IntField(const httplib::Request& req, const std::string& key) {
  if (!req.has_file(key)) return 0;
  try {
    return std::stoi(req.get_file_value(key).content);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// The handlers keep a reference to chat, so it must outlive the serving of svr.
void AddChatRoutes(httplib::Server& svr, WebChat& chat) {
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The page's own script carries a fresh nonce and nothing else may run:
    // even markup that slipped into a reply could not execute.
    const std::string nonce = RandomHex(16);
    std::string page(kChatPage);
    // The nonce holds only hex digits, so the search can restart at the same place without finding
    // a placeholder inside the inserted text. 7 is the length of "@NONCE@".
    for (std::size_t at = page.find("@NONCE@"); at != std::string::npos; at = page.find("@NONCE@", at)) {
      page.replace(at, 7, nonce);
    }
    res.set_content(page, "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'nonce-" + nonce +
                       "'; style-src 'unsafe-inline'; img-src 'self' blob: data:; connect-src 'self'; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
  });

  // Without "after" the value is 0, and as ids start at 1 the page gets the whole conversation.
  svr.Get("/_chat/events", [&chat](const httplib::Request& req, httplib::Response& res) {
    Send(res, chat.Events(ParamInt(req, "after"), ParamInt(req, "wait_ms")));
  });
  svr.Get(R"(/_chat/photos/([A-Za-z0-9_-]+))", [&chat](const httplib::Request& req, httplib::Response& res) {
    Send(res, chat.Photo(req.matches[1].str()));
  });

  svr.Post("/_chat/send", [&chat](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req);
    if (!SameOrigin(req)) return Send(res, Fault("foreign origin"));
    // The non-const operator[] adds a null for a missing key, so absent and wrongly typed members
    // fail the same check.
    if (!body || !(*body)["text"].is_string()) return Send(res, Fault("expected {\"text\": \"...\"}"));
    Send(res, chat.SendText((*body)["text"].get<std::string>()));
  });
  svr.Post("/_chat/press", [&chat](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req);
    if (!SameOrigin(req)) return Send(res, Fault("foreign origin"));
    if (!body || !(*body)["message_id"].is_number_integer() || !(*body)["data"].is_string()) {
      return Send(res, Fault("expected {\"message_id\": N, \"data\": \"...\"}"));
    }
    Send(res, chat.Press((*body)["message_id"].get<int64_t>(), (*body)["data"].get<std::string>()));
  });
  // multipart/form-data: "caption", and per size i "photo<i>" with
  // "width<i>" and "height<i>".
  svr.Post("/_chat/photo", [&chat](const httplib::Request& req, httplib::Response& res) {
    if (!SameOrigin(req)) return Send(res, Fault("foreign origin"));
    std::vector<PhotoSize> sizes;
    // Reads up to one size more than allowed, so that SendPhoto sees the excess and refuses the
    // photo instead of having it cut silently. Sizes must be numbered from 0 without a gap, as the
    // first missing one ends the loop.
    for (std::size_t i = 0; i <= kMaxSizes; ++i) {
      const std::string n = std::to_string(i);
      if (!req.has_file("photo" + n)) break;
      sizes.push_back(PhotoSize{IntField(req, "width" + n), IntField(req, "height" + n),
                                req.get_file_value("photo" + n).content});
    }
    const std::string caption = req.has_file("caption") ? req.get_file_value("caption").content : "";
    Send(res, chat.SendPhoto(std::move(sizes), caption));
  });
}

}  // namespace tgemu

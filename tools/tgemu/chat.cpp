/*
 * Backs a web page that plays a person's side of a chat with a bot running against the emulator.
 * The page's HTTP calls become updates queued in the emulator, while an observer set there records
 * the bot's own calls. Both sides land in one log, entries_, whose ids only grow; Events hands the
 * page what is newer than the id it names, waiting if need be. mu_ guards the log and the photos
 * kept for display, and changed_ wakes waiting requests. Sent messages are logged before they are
 * queued and removed again if the emulator refuses them.
 */
#include "tools/tgemu/chat.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <random>

#include "text/text.hpp"

namespace tgemu {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxSizes = 10;
constexpr std::size_t kMaxPhotoBytes = 10 * 1024 * 1024;  // the service's limit for a photo
constexpr int kMaxSide = 10000;
constexpr int64_t kMaxWaitMs = 30000;
// The page shows sent photos at most this wide; a larger size only costs bytes.
constexpr int kShownWidth = 800;
constexpr int64_t kBusyMs = 10000;
// A file the page sends may be larger than the bot may download (20 MB), so
// that refusal can be tried; the service itself would take 2 GB.
constexpr std::size_t kMaxFileBytes = 50 * 1024 * 1024;
constexpr std::size_t kMaxAlbum = 10;
constexpr std::size_t kMaxQuoteRunes = 100;

// Wall-clock time, used for entry times and for the age of the bot's last call. Waiting uses the
// steady Clock instead, so a changed system time cannot stretch or cut a wait.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gives two digits per byte, so RandomHex(8) is 16 characters long.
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

// The replace handler turns invalid UTF-8 into U+FFFD; the default handler would throw on it, and
// text from a request may hold such bytes.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
HttpReply Reply(int status, const json& j) { return HttpReply{status, Dump(j), "application/json", false}; }
HttpReply Ok(json j = json::object()) {
  j["ok"] = true;
  return Reply(200, j);
}
HttpReply Fault(const std::string& error) { return Reply(400, json{{"ok", false}, {"error", error}}); }

// Empty text is blank too, since all_of holds for an empty range. Only ASCII white space counts
// here, not the wider set of text::IsSpace.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// A member that may be missing or of another type in a request.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A number a request may carry as text (GET parameters).
int64_t AnyInt(const json& j) {
  // Text is read up to the first character that is no digit, so "12ab" gives 12. Text without a
  // leading number, or one out of range, makes stoll throw and ends as 0, the same as a missing
  // value.
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_string()) {
    try {
      return std::stoll(j.get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return 0;
}

// The extension of a sender's file name, kept only when it is plain: the
// file's path on the service is made here, never taken from the sender.
std::string Extension(const std::string& name, const std::string& fallback) {
  const std::size_t dot = name.rfind('.');
  // The difference counts the dot, so an extension has at most 8 characters. "photo.jpeg" has its
  // dot at 5 and a size of 10, which gives 5 and passes; a name that ends in a dot gets the
  // fallback.
  if (dot == std::string::npos || dot + 1 == name.size() || name.size() - dot > 9) return fallback;
  std::string ext = name.substr(dot + 1);
  // The character is taken as unsigned because isalnum is undefined for negative values, which
  // bytes of non-ASCII names could be.
  const bool plain = std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); });
  if (!plain) return fallback;
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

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

// instance_ joins the start time with 8 random hex digits, so that two runs are told apart even if
// they start in the same millisecond. It goes into the file ids made by Register and into the
// replies of Events. The observer holds this, so the object must live for as long as the emulator
// may call it.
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

// The caller holds mu_. Ids are given out in the order of the log, so the last entry has the
// highest one, which Events relies on. An id is not used again after its entry is erased.
int64_t WebChat::Append(json entry) {
  const int64_t id = next_entry_++;
  entry["id"] = id;
  if (!entry.contains("time_ms")) entry["time_ms"] = NowMs();
  entries_.push_back(std::move(entry));
  changed_.notify_all();
  return id;
}

// Turns a call of the bot into a log entry: a message, a reaction or an answer to a button press.
// Any other method only refreshes last_bot_ms_, which Events uses to tell whether the bot is
// there. The lock is taken late, once the entry is built from the call's own data.
void WebChat::Observe(const std::string& method, const json& request, const json& result) {
  last_bot_ms_ = NowMs();
  if (method == "sendmessage") {
    // The chat is taken from the result, not from the request. Ids are compared as JSON values, so
    // a missing one is null and matches no number.
    if (!result.is_object() || !result.contains("chat") || result["chat"].value("id", json()) != json(chat_id_)) return;
    std::string mode = Str(request, "parse_mode");
    std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::tolower(c); });
    json entry{{"side", "bot"},
               {"kind", "message"},
               {"message_id", result.value("message_id", 0)},
               {"text", Str(request, "text")},
               {"html", mode == "html"}};
    // The keyboard comes from the result, that is, as the emulator stored it with the message;
    // Press later looks for buttons in this copy.
    if (auto markup = result.find("reply_markup"); markup != result.end() && markup->contains("inline_keyboard")) {
      entry["keyboard"] = (*markup)["inline_keyboard"];
    }
    // A ForceReply is in the request only: the chat acts on it, the message does not carry it.
    if (auto markup = request.find("reply_markup"); markup != request.end() && markup->is_object() &&
                                                    markup->value("force_reply", false)) {
      entry["force_reply"] = json{{"placeholder", Str(*markup, "input_field_placeholder")}};
    }
    // Needed before QuoteOf, which reads entries_, and held until Append is done.
    std::lock_guard lock(mu_);
    if (auto quoted = result.find("reply_to_message"); quoted != result.end() && quoted->is_object()) {
      entry["reply_to"] = QuoteOf(quoted->value("message_id", int64_t{0}));
    }
    Append(std::move(entry));
  } else if (method == "setmessagereaction") {
    if (AnyInt(request.value("chat_id", json())) != chat_id_) return;
    json reaction = request.value("reaction", json::array());
    // A request may carry the list as JSON text. Parsing without exceptions gives a discarded
    // value for bad text, which is no array, so the emoji list stays empty.
    if (reaction.is_string()) reaction = json::parse(reaction.get<std::string>(), nullptr, false);
    json emoji = json::array();
    if (reaction.is_array()) {
      for (const json& r : reaction) {
        // Reactions without an "emoji" member are left out. An empty list is still logged, so the
        // page learns that the message now has none to show.
        if (r.is_object() && r.contains("emoji")) emoji.push_back(r["emoji"]);
      }
    }
    std::lock_guard lock(mu_);
    Append(json{{"side", "bot"},
                {"kind", "reaction"},
                {"message_id", AnyInt(request.value("message_id", json()))},
                {"emoji", emoji}});
  } else if (method == "answercallbackquery") {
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

// Builds the short form of a message that a reply shows above itself. The caller holds mu_. The
// result is null when no entry has the id. Reactions are skipped because they carry the id of the
// message they belong to and would otherwise replace its text.
json WebChat::QuoteOf(int64_t message_id) const {
  json quote;
  for (const json& e : entries_) {
    if (e.value("message_id", int64_t{0}) != message_id || e["kind"] == "reaction") continue;
    std::string shown = Str(e, "text");
    if (e["kind"] == "photo" && shown.empty()) shown = "图片";
    if (e["kind"] == "file" && shown.empty()) shown = Str(e, "file_name");
    // An edit entry comes later and wins.
    quote = json{{"message_id", message_id}, {"side", e["side"]}, {"text", text::FirstRunes(shown, kMaxQuoteRunes)}};
  }
  return quote;
}

// Logs a text message of the page's user and queues it for the bot. The reply of the emulator goes
// back to the page unchanged, whether it accepts or refuses.
HttpReply WebChat::SendText(const std::string& text, const json& entities, int64_t reply_to) {
  if (IsBlank(text)) return Fault("\"text\" must not be blank");
  // Logged, with the id it will have, before it is queued: the bot may
  // answer before this thread returns, and the page must show the question
  // first, ready to be edited.
  const int64_t message_id = emu_.ReserveMessageIds(1)[0];
  int64_t entry = 0;
  json req{{"chat", chat_id_}, {"text", text}, {"message_id", message_id}};
  {
    std::lock_guard lock(mu_);
    json e{{"side", "me"}, {"kind", "message"}, {"message_id", message_id}, {"text", text}};
    if (entities.is_array() && !entities.empty()) {
      e["entities"] = entities;
      req["entities"] = entities;
    }
    if (reply_to != 0) {
      // The log keeps a copy of the quoted text as it reads now, while the emulator gets only the
      // id and resolves it itself.
      e["reply_to"] = QuoteOf(reply_to);
      req["reply_to"] = reply_to;
    }
    entry = Append(std::move(e));
  }
  // mu_ is free again at this point, so Observe can log an answer of the bot while this call is
  // still running.
  HttpReply queued = emu_.QueueMessage(req);
  if (queued.status != 200) {
    // Refused (entities or a reply that do not fit): the chat never had it.
    std::lock_guard lock(mu_);
    // Found by entry id and not by position, since other entries may have been added behind it in
    // the meantime.
    std::erase_if(entries_, [&](const json& e) { return e["id"] == entry; });
  }
  return queued;
}

// Changes a message the page's user sent. The log is not rewritten: an "edit" entry is added with
// the same message_id, and readers let the later entry win. Unlike a send, the edit is logged only
// after the emulator has accepted it, so there is nothing to take back on refusal.
HttpReply WebChat::Edit(int64_t message_id, const std::string& text, const json& entities) {
  std::string kind;
  {
    std::lock_guard lock(mu_);
    for (const json& e : entries_) {
      // Edit entries share the message's id but not its kind, so they are skipped and kind ends up
      // as "message", "photo" or "file". Zero is ruled out because it also stands for a missing
      // id.
      if (e["side"] == "me" && message_id != 0 && e.value("message_id", int64_t{0}) == message_id &&
          e["kind"] != "edit") {
        kind = e["kind"].get<std::string>();
      }
    }
  }
  if (kind.empty()) return Fault("no such message of yours");
  const bool is_text = kind == "message";
  // A text message cannot be emptied, but a caption can: for a photo or file, empty text is passed
  // on.
  if (is_text && IsBlank(text)) return Fault("\"text\" must not be blank");
  json req{{"chat", chat_id_}, {"message_id", message_id}, {is_text ? "text" : "caption", text}};
  if (entities.is_array() && !entities.empty()) req[is_text ? "entities" : "caption_entities"] = entities;
  HttpReply queued = emu_.QueueEdit(req);
  if (queued.status != 200) return queued;
  json e{{"side", "me"}, {"kind", "edit"}, {"message_id", message_id}, {"text", text}};
  if (entities.is_array() && !entities.empty()) e["entities"] = entities;
  std::lock_guard lock(mu_);
  Append(std::move(e));
  return queued;
}

// The case of one photo with no entities and no reply, sent along the same path as everything
// else.
HttpReply WebChat::SendPhoto(std::vector<PhotoSize> sizes, const std::string& caption) {
  std::vector<Upload> one(1);
  one[0].kind = "photo";
  one[0].sizes = std::move(sizes);
  return SendUploads(std::move(one), caption, nullptr, 0);
}

// Checks one upload, stores its bytes in the emulator and returns two objects: the item for the
// emulator's request, and the entry for the log. The entry still lacks side, message_id and text,
// which SendUploads fills in. A refusal comes back as the HTTP reply to send.
std::expected<std::pair<json, json>, HttpReply> WebChat::Register(const Upload& up) {
  int64_t n = 0;
  {
    std::lock_guard lock(mu_);
    // Photos and other files draw from one counter. The number makes file ids and paths unique
    // within this run, and is used up even if the upload is then refused.
    n = next_photo_++;
  }
  if (up.kind == "photo") {
    std::vector<PhotoSize> sizes = up.sizes;
    if (sizes.empty() || sizes.size() > kMaxSizes) return std::unexpected(Fault("a photo needs 1 to 10 sizes"));
    for (const PhotoSize& s : sizes) {
      if (s.width < 1 || s.height < 1 || s.width > kMaxSide || s.height > kMaxSide) {
        return std::unexpected(Fault("bad photo size"));
      }
      if (s.bytes.empty() || s.bytes.size() > kMaxPhotoBytes) {
        return std::unexpected(Fault("a photo size must hold 1 byte to 10 MB"));
      }
    }
    // Sizes are ordered from the smallest area to the largest, whatever order the page sent them
    // in. The choice of the size to show below depends on this, and so do the index numbers in the
    // file ids.
    std::stable_sort(sizes.begin(), sizes.end(), [](const PhotoSize& a, const PhotoSize& b) {
      return static_cast<int64_t>(a.width) * a.height < static_cast<int64_t>(b.width) * b.height;
    });
    const std::string stem = "chat-photo-" + instance_ + "-" + std::to_string(n);
    json photo_sizes = json::array();
    std::string shown_id;
    const PhotoSize* shown = nullptr;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const PhotoSize& s = sizes[i];
      const std::string file_id = stem + "-" + std::to_string(i);
      const std::string unique_id = "u" + RandomHex(8);
      HttpReply added = emu_.AddFile(file_id, unique_id,
                                     "photos/file_" + std::to_string(n) + "_" + std::to_string(i) + ".jpg", s.bytes);
      if (added.status != 200) return std::unexpected(added);
      photo_sizes.push_back(json{{"file_id", file_id},
                                 {"file_unique_id", unique_id},
                                 {"file_size", s.bytes.size()},
                                 {"width", s.width},
                                 {"height", s.height}});
      // The smallest size is taken first, so there is always one, and each later size that is not
      // too wide replaces it. Widths 90, 320, 800 and 1280 end at 800; a single size of 1280 is
      // shown as it is.
      if (shown == nullptr || s.width <= kShownWidth) {
        shown = &s;
        shown_id = file_id;
      }
    }
    {
      std::lock_guard lock(mu_);
      // A copy kept for Photo, which serves it under the path given in the entry below. The other
      // sizes are held by the emulator alone.
      shown_[shown_id] = shown->bytes;
    }
    return std::pair{json{{"type", "photo"}, {"photo", photo_sizes}},
                     json{{"kind", "photo"},
                          {"photo", "/_chat/photos/" + shown_id},
                          {"width", shown->width},
                          {"height", shown->height}}};
  }

  // The service's folders for each kind of file.
  static const std::map<std::string, std::pair<std::string, std::string>> kFolders = {
      {"document", {"documents", "bin"}}, {"video", {"videos", "mp4"}},
      {"audio", {"music", "mp3"}},        {"voice", {"voice", "oga"}}};
  // Photos have returned above, so only the kinds in the table pass here.
  auto folder = kFolders.find(up.kind);
  if (folder == kFolders.end()) return std::unexpected(Fault("unknown kind of file"));
  if (up.bytes.empty() || up.bytes.size() > kMaxFileBytes) {
    return std::unexpected(Fault("a file must hold 1 byte to 50 MB"));
  }
  const std::string file_id = "chat-" + up.kind + "-" + instance_ + "-" + std::to_string(n);
  const std::string unique_id = "u" + RandomHex(8);
  // The folder and number are chosen here and only a plain extension is taken over: a document
  // "Report.PDF" with number 7 becomes documents/file_7.pdf, one without an extension
  // documents/file_7.bin.
  const std::string path = folder->second.first + "/file_" + std::to_string(n) + "." +
                           Extension(up.file_name, folder->second.second);
  HttpReply added = emu_.AddFile(file_id, unique_id, path, up.bytes);
  if (added.status != 200) return std::unexpected(added);
  json req{{"type", up.kind}, {"file_id", file_id}};
  // A voice message has no name; the others keep the one picked.
  const std::string name = text::FirstRunes(up.file_name, 255);
  if (up.kind != "voice" && !name.empty()) req["file_name"] = name;
  if (!up.mime_type.empty()) req["mime_type"] = up.mime_type;
  // Both sides must be known; IntField gives 0 for a missing one, and then neither is sent.
  if (up.kind == "video" && up.width > 0 && up.height > 0) {
    req["width"] = up.width;
    req["height"] = up.height;
  }
  if (up.kind != "document" && up.duration > 0) req["duration"] = up.duration;
  json entry{{"kind", "file"},
             {"media", up.kind},
             {"file_name", up.kind == "voice" ? "语音消息" : name},
             {"mime_type", up.mime_type},
             {"size", up.bytes.size()}};
  return std::pair{req, entry};
}

// Sends one file or an album. All parts are registered before anything is logged or an id is
// reserved, so a bad part leaves no entry behind. Then the entries are logged, and last the
// request is queued, in the same order as in SendText and for the same reason.
HttpReply WebChat::SendUploads(std::vector<Upload> uploads, const std::string& caption, const json& entities,
                               int64_t reply_to) {
  if (uploads.empty() || uploads.size() > kMaxAlbum) return Fault("send 1 to 10 files at once");
  std::vector<json> reqs;
  std::vector<json> shown;
  for (const Upload& up : uploads) {
    auto registered = Register(up);
    if (!registered) return registered.error();
    reqs.push_back(std::move(registered->first));
    shown.push_back(std::move(registered->second));
  }
  // The caption (and a reply) go with the first part, as the messenger sends an album.
  if (!caption.empty()) {
    reqs[0]["caption"] = caption;
    if (entities.is_array() && !entities.empty()) reqs[0]["caption_entities"] = entities;
  }
  // One id per part, in the order of the parts; ids[i] belongs to both reqs[i] and shown[i].
  const std::vector<int64_t> ids = emu_.ReserveMessageIds(reqs.size());
  std::vector<int64_t> entry_ids;
  {
    std::lock_guard lock(mu_);
    // The lock covers the whole loop, so the parts of an album stand next to each other in the log
    // and no entry of the bot comes between them.
    for (std::size_t i = 0; i < shown.size(); ++i) {
      json e = std::move(shown[i]);
      e["side"] = "me";
      e["message_id"] = ids[i];
      e["text"] = i == 0 ? caption : "";
      if (i == 0 && entities.is_array() && !entities.empty()) e["entities"] = entities;
      if (i == 0 && reply_to != 0) e["reply_to"] = QuoteOf(reply_to);
      if (shown.size() > 1) e["album"] = true;
      entry_ids.push_back(Append(std::move(e)));
    }
  }
  HttpReply queued;
  // A single file has its own kind of request: the type picks the call and is taken out, and the
  // id is a plain number. In an album each item keeps its type, and the ids go along as a list.
  if (reqs.size() == 1) {
    json req = reqs[0];
    const std::string kind = req["type"].get<std::string>();
    req.erase("type");
    req["chat"] = chat_id_;
    req["message_id"] = ids[0];
    if (reply_to != 0) req["reply_to"] = reply_to;
    queued = kind == "photo" ? emu_.QueuePhoto(req) : emu_.QueueMedia(kind, req);
  } else {
    json req{{"chat", chat_id_}, {"items", reqs}, {"message_ids", ids}};
    if (reply_to != 0) req["reply_to"] = reply_to;
    queued = emu_.QueueAlbum(req);
  }
  if (queued.status != 200) {
    // Refused (an album that mixes kinds, a caption too long): the chat never had it.
    std::lock_guard lock(mu_);
    // All parts go together, since the emulator refuses or takes the request as a whole.
    std::erase_if(entries_, [&](const json& e) {
      return std::find(entry_ids.begin(), entry_ids.end(), e["id"].get<int64_t>()) != entry_ids.end();
    });
  }
  return queued;
}

HttpReply WebChat::Press(int64_t message_id, const std::string& data) {
  {
    // The service only lets a person press a button that is there.
    std::lock_guard lock(mu_);
    // The message id and the button's data must match in the same entry of the bot, so data from
    // another message's keyboard is refused.
    const bool found = std::any_of(entries_.begin(), entries_.end(), [&](const json& e) {
      return e["side"] == "bot" && e.value("message_id", 0) == message_id && KeyboardHas(e.value("keyboard", json()), data);
    });
    if (!found) return Fault("no such button");
  }
  // Queued after the lock is released, so that the bot's answer can be logged by Observe without
  // waiting for this call.
  return emu_.QueueCallback(json{{"chat", chat_id_}, {"data", data}, {"message_id", message_id}});
}

// A long poll: returns the entries with an id above after, and waits for the first one if there is
// none yet. Without news it answers with an empty list when the time is up, so the page can simply
// ask again with the same id.
HttpReply WebChat::Events(int64_t after, int64_t wait_ms) {
  json entries = json::array();
  {
    std::unique_lock lock(mu_);
    // A negative wait counts as 0, which answers at once; anything above 30 seconds is cut to
    // that.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::clamp<int64_t>(wait_ms, 0, kMaxWaitMs));
    // Ids rise along the log, so looking at the last entry is enough. The wait below tests this
    // again after each wake-up, since a wake-up may be spurious or meant for an older after.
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
  if (!commands.is_array()) commands = json::array();
  return Ok(json{{"instance", instance_},
                 {"chat_id", chat_id_},
                 {"bot", json{{"name", bot.value("first_name", "")}, {"username", bot.value("username", "")}}},
                 {"commands", commands},
                 {"bot_polling", polling},
                 {"entries", entries}});
}

// Knows only the sizes that Register picked for display; the file id of any other size gives 404.
HttpReply WebChat::Photo(const std::string& file_id) {
  std::lock_guard lock(mu_);
  auto it = shown_.find(file_id);
  if (it == shown_.end()) return Reply(404, json{{"ok", false}, {"error", "no such photo"}});
  return HttpReply{200, it->second, "image/jpeg", false};
}

// The flag is set under mu_, so a request between its check and its wait cannot miss the wake-up.
// From then on Events no longer waits but still answers with what is in the log.
void WebChat::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

// Gives 0 for a missing parameter and for one that is no number or out of range. For "wait_ms"
// that means no waiting.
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
  // Host carries the port as well, so a page from another port of the same machine counts as
  // foreign. Only plain http matches.
  return req.get_header_value("Origin") == "http://" + req.get_header_value("Host");
}

// Gives nothing for text that is no JSON and also for JSON that is no object, so the handlers can
// look up members without a further check.
std::optional<json> JsonBody(const httplib::Request& req) {
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Reads a number from a multipart field, with 0 for a missing or bad one. Register refuses a photo
// size with a 0 side, and leaves a 0 out of the request for other files.
int IntField(const httplib::Request& req, const std::string& key) {
  if (!req.has_file(key)) return 0;
  try {
    return std::stoi(req.get_file_value(key).content);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// The handlers hold chat by reference, so it must outlive the server's use of them. Each POST
// handler checks the origin before it touches the chat.
void AddChatRoutes(httplib::Server& svr, WebChat& chat) {
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The page's own script carries a fresh nonce and nothing else may run:
    // even markup that slipped into a reply could not execute.
    const std::string nonce = RandomHex(16);
    std::string page(kChatPage);
    // The search goes on from the place just filled. The nonce is hex and holds no "@", so it
    // cannot form a new mark and the loop ends; 7 is the length of the mark.
    for (std::size_t at = page.find("@NONCE@"); at != std::string::npos; at = page.find("@NONCE@", at)) {
      page.replace(at, 7, nonce);
    }
    res.set_content(page, "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
    // Everything not listed is blocked by default-src. connect-src 'self' is what lets the script
    // call the /_chat routes, and blob: allows media the page holds in memory.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'nonce-" + nonce +
                       "'; style-src 'unsafe-inline'; img-src 'self' blob: data:; media-src blob:; connect-src 'self'; "
                       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
  });

  svr.Get("/_chat/events", [&chat](const httplib::Request& req, httplib::Response& res) {
    Send(res, chat.Events(ParamInt(req, "after"), ParamInt(req, "wait_ms")));
  });
  // The pattern covers the letters, digits and hyphens that Register builds photo ids from. A
  // slash does not match, so an id cannot reach into another path.
  svr.Get(R"(/_chat/photos/([A-Za-z0-9_-]+))", [&chat](const httplib::Request& req, httplib::Response& res) {
    Send(res, chat.Photo(req.matches[1].str()));
  });

  svr.Post("/_chat/send", [&chat](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req);
    if (!SameOrigin(req)) return Send(res, Fault("foreign origin"));
    // On a body that is an object, [] adds a null for a missing "text", which then fails the type
    // check like any wrong type.
    if (!body || !(*body)["text"].is_string()) return Send(res, Fault("expected {\"text\": \"...\"}"));
    Send(res, chat.SendText((*body)["text"].get<std::string>(), body->value("entities", json()),
                            AnyInt(body->value("reply_to", json()))));
  });
  svr.Post("/_chat/edit", [&chat](const httplib::Request& req, httplib::Response& res) {
    auto body = JsonBody(req);
    if (!SameOrigin(req)) return Send(res, Fault("foreign origin"));
    if (!body || !(*body)["message_id"].is_number_integer() || !(*body)["text"].is_string()) {
      return Send(res, Fault("expected {\"message_id\": N, \"text\": \"...\"}"));
    }
    Send(res, chat.Edit((*body)["message_id"].get<int64_t>(), (*body)["text"].get<std::string>(),
                        body->value("entities", json())));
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
    // Reads up to 11 sizes, one more than allowed, so that Register sees the excess and refuses it
    // instead of the list being cut silently. Numbering starts at 0 and must have no gap, as the
    // first missing number ends the loop.
    for (std::size_t i = 0; i <= kMaxSizes; ++i) {
      const std::string n = std::to_string(i);
      if (!req.has_file("photo" + n)) break;
      sizes.push_back(PhotoSize{IntField(req, "width" + n), IntField(req, "height" + n),
                                req.get_file_value("photo" + n).content});
    }
    const std::string caption = req.has_file("caption") ? req.get_file_value("caption").content : "";
    Send(res, chat.SendPhoto(std::move(sizes), caption));
  });
  // multipart/form-data: "caption", "entities" (JSON), "reply_to", and per
  // part k "kind<k>"; a photo with "photo<k>_<i>", "width<k>_<i>",
  // "height<k>_<i>" per size, any other kind with "file<k>" (its name and
  // type as the browser gives them) and "width<k>", "height<k>", "duration<k>".
  svr.Post("/_chat/media", [&chat](const httplib::Request& req, httplib::Response& res) {
    if (!SameOrigin(req)) return Send(res, Fault("foreign origin"));
    std::vector<Upload> uploads;
    // One part beyond the limit is read here as well, so SendUploads can refuse an album of 11 or
    // more.
    for (std::size_t k = 0; k <= kMaxAlbum; ++k) {
      const std::string n = std::to_string(k);
      if (!req.has_file("kind" + n)) break;
      Upload up;
      up.kind = req.get_file_value("kind" + n).content;
      if (up.kind == "photo") {
        for (std::size_t i = 0; i <= kMaxSizes; ++i) {
          const std::string m = n + "_" + std::to_string(i);
          if (!req.has_file("photo" + m)) break;
          up.sizes.push_back(PhotoSize{IntField(req, "width" + m), IntField(req, "height" + m),
                                       req.get_file_value("photo" + m).content});
        }
      } else if (req.has_file("file" + n)) {
        const auto& file = req.get_file_value("file" + n);
        up.bytes = file.content;
        up.file_name = file.filename;
        up.mime_type = file.content_type;
        up.width = IntField(req, "width" + n);
        up.height = IntField(req, "height" + n);
        up.duration = IntField(req, "duration" + n);
      }
      uploads.push_back(std::move(up));
    }
    auto field = [&](const char* key) { return req.has_file(key) ? req.get_file_value(key).content : std::string(); };
    // A missing field is parsed as empty text, which gives a discarded value; it is replaced by
    // null below, so SendUploads sees either an array or nothing.
    const json entities = json::parse(field("entities"), nullptr, false);
    Send(res, chat.SendUploads(std::move(uploads), field("caption"), entities.is_array() ? entities : json(),
                               IntField(req, "reply_to")));
  });
}

}  // namespace tgemu

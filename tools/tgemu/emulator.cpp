/*
 * Plays the messenger's side of the Bot API from memory: control calls put updates into a sorted
 * queue, the bot's getUpdates polls read them out, and what the bot calls is recorded with its
 * outcome. BotCall records first, then looks for a canned reply, and only then runs the method, so
 * a test can override any method name. Messages from both sides share one store and one id
 * counter, which lets replies, edits and reactions find them. One mutex guards this state, and one
 * condition variable wakes the blocked polls, Calls, State and hanging replies. The helpers that
 * touch state expect the lock to be held already.
 */
#include "tools/tgemu/emulator.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>

#include "text/text.hpp"
#include "tools/tgemu/entities.hpp"
#include "tools/tgemu/html_text.hpp"

namespace tgemu {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Text, caption and placeholder limits are compared with UTF-16 units, the callback data limit
// with bytes: 22 characters of three UTF-8 bytes each make 66 bytes and are refused as button
// data.
constexpr std::size_t kMaxTextUnits = 4096;
constexpr std::size_t kMaxCallbackDataBytes = 64;
// A longer poll timeout is cut to this value, not refused.
constexpr int64_t kMaxPollTimeoutS = 3600;
constexpr std::size_t kMaxCaptionUnits = 1024;
constexpr std::size_t kMaxPlaceholderUnits = 64;
// Bots may download files up to this size; getFile refuses larger ones.
constexpr int64_t kMaxDownloadBytes = 20 * 1024 * 1024;

// Every kind of update, and those delivered while no poll named any.
constexpr std::string_view kUpdateTypes[] = {
    "message", "edited_message", "channel_post", "edited_channel_post", "business_connection", "business_message",
    "edited_business_message", "deleted_business_messages", "message_reaction", "message_reaction_count",
    "inline_query", "chosen_inline_result", "callback_query", "shipping_query", "pre_checkout_query",
    "purchased_paid_media", "poll", "poll_answer", "my_chat_member", "chat_member", "chat_join_request", "chat_boost",
    "removed_chat_boost"};
// Wanted withholds these kinds while allowed_updates_ is empty; the bot has to name them in
// allowed_updates to get them.
constexpr std::string_view kOptInUpdates[] = {"chat_member", "message_reaction", "message_reaction_count"};

// Changes ASCII letters only and does not depend on the locale, so the bytes of UTF-8 characters
// pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Wall-clock time, for the dates and call times that others read. Deadlines use the steady Clock
// instead, so that setting the system time cannot stretch or cut a wait.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t NowS() { return NowMs() / 1000; }

// Request data may hold any bytes; a record must still serialise.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The last value is the drop flag: Finish records a dropped reply with status 0. The hang flag
// that may follow it keeps its default here.
HttpReply JsonReply(int status, const json& j) { return HttpReply{status, Dump(j), "application/json", false}; }
HttpReply Ok(const json& result) { return JsonReply(200, json{{"ok", true}, {"result", result}}); }
HttpReply ApiError(int code, const std::string& description) {
  return JsonReply(code, json{{"ok", false}, {"error_code", code}, {"description", description}});
}
HttpReply BadRequest(const std::string& detail) { return ApiError(400, "Bad Request: " + detail); }

// Control API replies carry "ok" and, on a fault, "error".
HttpReply ControlOk(json j = json::object()) {
  j["ok"] = true;
  return JsonReply(200, j);
}
HttpReply ControlError(const std::string& error) { return JsonReply(400, json{{"ok", false}, {"error", error}}); }

// An optional integer member. The service takes numbers and numeric texts
// alike (query strings carry only texts).
std::expected<std::optional<int64_t>, std::string> IntParam(const json& body, const char* key) {
  // There are three outcomes to tell apart: an error for a wrong value, an empty optional when the
  // member is missing or null, and the number. Callers therefore check twice before they use it.
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number: "12" gives 12, while "12a", "+5" and an empty text end in
    // the fault below.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  }
  return std::unexpected(std::string("wrong parameter ") + key);
}

// Stricter than IntParam: a value of another type counts as missing. A "chat" sent as the text "5"
// is thus reported as required, and an optional member of the wrong type falls back to its
// default.
std::optional<int64_t> ControlInt(const json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string ControlString(const json& req, const char* key, std::string fallback = "") {
  auto it = req.find(key);
  if (it == req.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// An empty text is blank too, since all_of holds for an empty range. Only these four ASCII
// characters count as blank, so a no-break space is content.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Checks an inline keyboard the way the service parses one; returns the
// detail of the first fault.
std::optional<std::string> CheckReplyMarkup(const json& markup) {
  // Two shapes are known, a ForceReply and an inline keyboard; any other markup, such as a custom
  // reply keyboard, ends in the parse fault. An empty optional means no fault.
  if (markup.is_object() && markup.contains("force_reply")) {
    // ForceReply: the chat opens a reply to this message at once.
    if (markup["force_reply"] != json(true)) return "can't parse reply keyboard markup JSON object";
    if (auto p = markup.find("input_field_placeholder"); p != markup.end()) {
      if (!p->is_string()) return "field \"input_field_placeholder\" must be of type String";
      // Counted in UTF-16 units, so 32 emoji of two units each just fit (64) and 33 do not (66).
      const std::size_t n = Utf16Length(p->get_ref<const std::string&>());
      if (n < 1 || n > kMaxPlaceholderUnits) return "input field placeholder must be 1-64 characters long";
    }
    return std::nullopt;
  }
  if (!markup.is_object() || !markup.contains("inline_keyboard")) {
    return "can't parse reply keyboard markup JSON object";
  }
  const json& rows = markup["inline_keyboard"];
  if (!rows.is_array()) return "field \"inline_keyboard\" of the InlineKeyboardMarkup must be an Array";
  // An empty list of rows, or an empty row, passes because the loops have nothing to check.
  for (const json& row : rows) {
    if (!row.is_array()) return "field \"inline_keyboard\" of the InlineKeyboardMarkup must be an Array of Arrays";
    for (const json& button : row) {
      if (!button.is_object()) return "can't parse inline keyboard button: InlineKeyboardButton must be an Object";
      auto text = button.find("text");
      if (text == button.end() || !text->is_string()) {
        return "can't parse inline keyboard button: Field \"text\" must be of type String";
      }
      auto data = button.find("callback_data");
      // callback_data is the one button action known here, so a button that carries only a url
      // gets this fault as well.
      if (data == button.end()) return "can't parse inline keyboard button: Text buttons are unallowed in the inline keyboard";
      if (!data->is_string()) return "can't parse inline keyboard button: Field \"callback_data\" must be of type String";
      const std::size_t n = data->get_ref<const std::string&>().size();
      if (n == 0 || n > kMaxCallbackDataBytes) return "BUTTON_DATA_INVALID";
    }
  }
  return std::nullopt;
}

// The name comes without its slash: "start" passes, "/start" and "Start" do not.
bool IsCommandName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Reading stops at the first character that is no digit, so "123:abc" gives 123. A token without
// leading digits, or with a number too large for 64 bits, gives 1, so the bot's id is positive in
// either case.
int64_t BotIdFromToken(const std::string& token) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), id);
  return (ec == std::errc() && id > 0) ? id : 1;
}

json CallJson(int64_t seq, const std::string& method, const json& body, const std::string& raw, int status,
              bool overridden, bool dropped, int64_t time_ms, const json& result) {
  json j{{"seq", seq},           {"method", method},   {"body", body},      {"status", status},
         {"overridden", overridden}, {"dropped", dropped}, {"time_ms", time_ms}};
  // A null body means that the request could not be read as a JSON object; the raw text is then
  // the only trace of what the bot sent.
  if (body.is_null()) j["raw"] = raw;
  if (!result.is_null()) j["result"] = result;
  return j;
}

// A chat id as the service takes it: an integer, or a text (a number or an
// @username). Sets num when it is a number.
std::expected<json, std::string> ChatIdParam(const json& body, std::optional<int64_t>& num) {
  // num stays empty for an @username. Callers use that to skip the message store, whose keys need
  // a numeric chat.
  auto it = body.find("chat_id");
  if (it == body.end() || it->is_null()) return std::unexpected("chat_id is empty");
  if (it->is_number_integer()) {
    num = it->get<int64_t>();
    return *num;
  }
  if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::unexpected("chat_id must be an Integer or a String");
  }
  const std::string& s = it->get_ref<const std::string&>();
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) {
    // The text "42" is returned as the number 42, so the message shows the same chat id whichever
    // form the bot used.
    num = v;
    return v;
  }
  return s;
}

// An object parameter that GET requests carry as JSON text.
json ObjectParam(const json& body, const char* key) {
  // A missing member gives null, and text that does not parse gives a discarded value, which is
  // neither null, object nor array. The type checks of the callers therefore catch bad JSON
  // without an exception.
  auto it = body.find(key);
  if (it == body.end()) return json();
  if (it->is_string()) return json::parse(it->get<std::string>(), nullptr, false);
  return *it;
}

// A quoted message: the service nests replies one level deep.
json Quoted(json message) {
  // Works on its own copy, so the stored message keeps its quote. Without the cut, each reply in a
  // chain would carry the whole chain before it.
  message.erase("reply_to_message");
  return message;
}

}  // namespace

// The id is read from token_ because the parameter has been moved from by then; token_ must
// therefore be declared before bot_id_ in the class.
Emulator::Emulator(std::string token) : token_(std::move(token)), bot_id_(BotIdFromToken(token_)) {}

// ---- recording ---------------------------------------------------------------

Emulator::Call& Emulator::Record(const std::string& method, const std::optional<json>& body, const std::string& raw) {
  // Numbers grow by one and calls are appended, which keeps calls_ sorted by seq for the binary
  // searches in FindCall and Calls. The returned reference must not be used after a wait: the lock
  // is released there, and other calls or a Reset may change calls_.
  Call call;
  call.seq = next_seq_++;
  call.method = method;
  call.body = body ? *body : json();
  if (!body) call.raw = raw;
  call.time_ms = NowMs();
  calls_.push_back(std::move(call));
  // Wakes Calls at once, so a call is visible before it has an answer, for example a getUpdates
  // that is still blocking. Finish notifies again once the outcome is known.
  changed_.notify_all();
  return calls_.back();
}

HttpReply Emulator::Finish(Call& call, HttpReply reply) {
  // Status 0 marks a call that got no HTTP answer because its connection is to be dropped.
  call.status = reply.drop ? 0 : reply.status;
  call.dropped = reply.drop;
  changed_.notify_all();
  return reply;
}

HttpReply Emulator::Observed(Call& call, const std::string& method, const json& request, HttpReply reply) {
  // Only successful answers reach the observer, and canned ones do not, since BotCall returns
  // those earlier. The result is read back from the reply body, so the observer gets what the bot
  // gets.
  if (reply.status == 200) {
    const json answer = json::parse(reply.body, nullptr, false);
    if (answer.is_object() && answer.contains("result")) {
      call.result = answer["result"];
      // Runs with the emulator's lock held. An observer that calls a locking method of the
      // emulator would deadlock.
      if (observer_) observer_(method, request, answer["result"]);
    }
  }
  return Finish(call, std::move(reply));
}

Emulator::Call* Emulator::FindCall(int64_t seq) {
  // Gives null when a Reset emptied calls_ in the meantime. Reset leaves next_seq_ alone, so an
  // old number cannot match a newer call.
  auto it = std::lower_bound(calls_.begin(), calls_.end(), seq, [](const Call& c, int64_t s) { return c.seq < s; });
  return (it != calls_.end() && it->seq == seq) ? &*it : nullptr;
}

std::optional<HttpReply> Emulator::Canned(Call& call) {
  // With after 1 and times 2, the first call runs normally, the second and third get the canned
  // reply, and the fourth runs normally again because the entry was erased.
  auto it = canned_.find(Lower(call.method));
  if (it == canned_.end()) return std::nullopt;
  if (it->second.after > 0) {
    --it->second.after;
    return std::nullopt;
  }
  // Copied out before the next line, which may erase the entry the values come from. A remaining
  // count that starts at 0 is never lowered, so such a reply stays until it is reset or replaced.
  HttpReply reply{it->second.status, it->second.body, it->second.content_type, it->second.drop, it->second.hang};
  if (it->second.remaining > 0 && --it->second.remaining == 0) canned_.erase(it);
  call.overridden = true;
  if (reply.hang) return reply;  // left open; CannedOrHang finishes it
  return Finish(call, std::move(reply));
}

std::optional<HttpReply> Emulator::CannedOrHang(std::unique_lock<std::mutex>& lock, int64_t seq) {
  // An empty result tells the caller to go on with the real method. The lock is released only for
  // a hanging reply, and that path ends in a reply, so a caller that goes on has held the lock
  // throughout.
  Call* call = FindCall(seq);
  if (!call) return std::nullopt;
  auto reply = Canned(*call);
  if (!reply || !reply->hang) return reply;
  while (!stopping_) changed_.wait(lock);
  // Other calls were recorded meanwhile; find this one anew.
  HttpReply dropped{200, "", "application/json", true, false};
  // Reached only after Stop. If a Reset removed the record meanwhile, there is nothing to finish,
  // but the connection is dropped all the same.
  if (Call* again = FindCall(seq)) return Finish(*again, dropped);
  return dropped;
}

// ---- Bot API -----------------------------------------------------------------

HttpReply Emulator::BotCall(const std::string& method, bool token_ok, const std::optional<json>& body,
                            const std::string& raw) {
  std::unique_lock lock(mu_);
  // Recorded before any check, so refused and malformed calls show up in Calls as well.
  Call& call = Record(method, body, raw);
  // Comes before the canned replies: a wrong token is refused even for an overridden method, and
  // does not use up one of the reply's times.
  if (!token_ok) return Finish(call, ApiError(401, "Unauthorized"));
  const int64_t seq = call.seq;
  // call stays valid after this line, because the only path that waits also returns here.
  if (auto canned = CannedOrHang(lock, seq)) return *canned;
  // Checked after the canned replies, so an override answers even a request whose body is
  // unreadable.
  if (!body) return Finish(call, BadRequest("request body must be a JSON object"));

  const std::string name = Lower(method);  // the service matches method names in any case
  // Takes the number and not the Call, because the poll releases the lock while it waits and must
  // look its record up again.
  if (name == "getupdates") return GetUpdates(lock, call.seq, *body);
  if (name == "getme") {
    json me = BotUser();
    me["can_join_groups"] = true;
    me["can_read_all_group_messages"] = false;
    me["supports_inline_queries"] = false;
    return Finish(call, Ok(me));
  }
  // Methods that go through Observed are the ones the observer hears about, under their lower-case
  // name; the others only finish their record.
  if (name == "sendmessage") return Observed(call, name, *body, SendMessage(*body));
  if (name == "setmycommands") return Finish(call, SetMyCommands(*body));
  if (name == "answercallbackquery") return Observed(call, name, *body, AnswerCallbackQuery(*body));
  if (name == "getfile") return Finish(call, GetFile(*body));
  if (name == "setmessagereaction") return Observed(call, name, *body, SetMessageReaction(*body));
  return Finish(call, ApiError(404, "Not Found"));
}

HttpReply Emulator::GetUpdates(std::unique_lock<std::mutex>& lock, int64_t seq, const json& body) {
  auto finish = [&](HttpReply reply) {
    // Other calls may have been recorded while this one waited; find it anew.
    if (Call* call = FindCall(seq)) return Finish(*call, std::move(reply));
    changed_.notify_all();
    return reply;
  };
  // All three numbers are checked before anything changes, so a malformed poll neither confirms
  // updates nor displaces the poll that is running.
  auto offset_p = IntParam(body, "offset");
  auto limit_p = IntParam(body, "limit");
  auto timeout_p = IntParam(body, "timeout");
  if (!offset_p) return finish(BadRequest(offset_p.error()));
  if (!limit_p) return finish(BadRequest(limit_p.error()));
  if (!timeout_p) return finish(BadRequest(timeout_p.error()));
  const int64_t offset = offset_p->value_or(0);
  // Out-of-range values are moved to the nearest bound, not refused: 0 becomes 1 and 500 becomes
  // 100.
  const int64_t limit = std::clamp<int64_t>(limit_p->value_or(100), 1, 100);
  const int64_t timeout_s = std::clamp<int64_t>(timeout_p->value_or(0), 0, kMaxPollTimeoutS);
  last_offset_ = offset;
  // Applies to updates made from now on, as with the service: those already
  // waiting are delivered all the same.
  if (json wanted = ObjectParam(body, "allowed_updates"); wanted.is_array()) {
    // An empty list restores the default kinds. A poll without the member, or with text that is no
    // JSON list, never gets here and keeps the list of an earlier poll.
    allowed_updates_.clear();
    for (const json& t : wanted) {
      if (t.is_string()) allowed_updates_.insert(t.get<std::string>());
    }
  }

  // The newest poll wins. An older one that is still waiting holds a smaller number, notices the
  // difference when it wakes and answers 409; without the notify below it would sleep on until its
  // deadline.
  const int64_t generation = ++poll_generation_;
  changed_.notify_all();

  // Asking for an offset confirms every update below it; the service then
  // forgets them. A negative offset keeps only that many of the newest.
  if (offset > 0) {
    // With keys 5, 7 and 9 waiting, offset 8 removes 5 and 7 and leaves 9.
    std::erase_if(pending_, [&](const Pending& p) { return p.key < offset; });
  } else if (offset < 0 && static_cast<int64_t>(pending_.size()) > -offset) {
    // With five updates waiting, offset -2 erases the first three. With two or fewer the condition
    // above fails and all are kept.
    pending_.erase(pending_.begin(), pending_.end() + offset);
  }

  auto collect = [&] {
    json list = json::array();
    for (const Pending& p : pending_) {
      // Needed although lower keys were erased above: while the poll waits, QueueRaw may insert an
      // update with a smaller id of its own. Delivery removes nothing from pending_, so an update
      // comes again until a later offset confirms it.
      if (offset > 0 && p.key < offset) continue;
      if (static_cast<int64_t>(list.size()) >= limit) break;
      list.push_back(p.update);
    }
    return list;
  };

  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  // Collected once before the loop, so a poll with timeout 0 still returns what is waiting, or an
  // empty list at once.
  json list = collect();
  while (list.empty() && !stopping_ && Clock::now() < deadline) {
    if (generation != poll_generation_) {
      return finish(ApiError(409, "Conflict: terminated by other getUpdates request; make sure that only one bot "
                                  "instance is running"));
    }
    // Raised only around the wait itself, so State can tell a poll that is really blocked from one
    // that is still being set up.
    ++polls_waiting_;
    changed_.notify_all();  // a test may be waiting for the poll to block
    // Any change wakes this, not just a new update, hence the fresh collect and the loop.
    changed_.wait_until(lock, deadline);
    --polls_waiting_;
    list = collect();
  }
  // Catches an older poll whose deadline passed just as it was displaced: the loop then ended by
  // the clock, before its own check could run.
  if (list.empty() && generation != poll_generation_ && !stopping_) {
    return finish(ApiError(409, "Conflict: terminated by other getUpdates request; make sure that only one bot "
                                "instance is running"));
  }
  return finish(Ok(list));
}

HttpReply Emulator::SendMessage(const json& body) {
  // Every check comes before the message id is taken, so a refused message uses no id and leaves
  // the stores as they were.
  std::optional<int64_t> chat_num;
  auto chat_p = ChatIdParam(body, chat_num);
  if (!chat_p) return BadRequest(chat_p.error());
  const json chat_id = *chat_p;

  auto text_it = body.find("text");
  if (text_it == body.end() || text_it->is_null()) return BadRequest("message text is empty");
  if (!text_it->is_string()) return BadRequest("field \"text\" must be of type String");
  const std::string& text = text_it->get_ref<const std::string&>();

  std::string mode;
  if (auto pm = body.find("parse_mode"); pm != body.end() && !pm->is_null()) {
    if (!pm->is_string()) return BadRequest("unsupported parse_mode");
    mode = Lower(pm->get_ref<const std::string&>());
  }
  // From here on the checks and the stored message use the visible text. In HTML mode that is what
  // ParseHtmlText returns, so the limit applies to its length and not to that of the text as sent.
  std::string visible = text;
  if (mode == "html") {
    auto parsed = ParseHtmlText(text);
    if (!parsed) return BadRequest("can't parse entities: " + parsed.error());
    visible = std::move(*parsed);
  } else if (!mode.empty() && mode != "markdown" && mode != "markdownv2") {
    return BadRequest("unsupported parse_mode");
  }
  // Markdown modes are taken unchecked: nothing in this system sends them.
  if (IsBlank(visible)) return BadRequest("message text is empty");
  // The service counts UTF-16 code units: an emoji counts two.
  if (Utf16Length(visible) > kMaxTextUnits) return BadRequest("message is too long");

  json markup;
  if (auto rm = body.find("reply_markup"); rm != body.end() && !rm->is_null()) {
    if (auto fault = CheckReplyMarkup(*rm)) return BadRequest(*fault);
    markup = *rm;
  }

  // reply_parameters, or the older reply_to_message_id beside
  // allow_sending_without_reply.
  json quoted;
  {
    json params = ObjectParam(body, "reply_parameters");
    if (!params.is_null() && !params.is_object()) return BadRequest("can't parse reply parameters JSON object");
    if (params.is_null() && body.contains("reply_to_message_id")) {
      // Brought into the newer shape so that one path below checks both. When both forms are
      // present, reply_parameters wins.
      params = json{{"message_id", body["reply_to_message_id"]},
                    {"allow_sending_without_reply", body.value("allow_sending_without_reply", json(false))}};
    }
    if (params.is_object()) {
      auto id = IntParam(params, "message_id");
      // The outer test is for a wrong value, the inner one for a missing id; the number itself is
      // read with two stars below.
      if (!id || !*id) return BadRequest("can't parse reply parameters JSON object");
      // A chat given by @username has no stored messages, so its reply target is never found. The
      // message then goes out without a quote if that was allowed, and is refused otherwise.
      auto found = chat_num ? messages_.find({*chat_num, **id}) : messages_.end();
      if (found != messages_.end()) {
        quoted = Quoted(found->second);
      } else if (params.value("allow_sending_without_reply", json(false)) != json(true)) {
        return BadRequest("message to be replied not found");
      }
    }
  }

  const int64_t message_id = next_message_id_++;
  // QueueCallback takes this as the message whose button is pressed when a test names none.
  if (chat_num) last_message_[*chat_num] = message_id;
  json chat{{"id", chat_id}, {"type", chat_num && *chat_num < 0 ? "group" : "private"}};
  json result{{"message_id", message_id}, {"from", BotUser()}, {"chat", chat}, {"date", NowS()}, {"text", visible}};
  if (!quoted.is_null()) result["reply_to_message"] = quoted;
  // A message carries only an inline keyboard; a ForceReply acts on the
  // person's chat and is not part of it.
  if (markup.is_object() && markup.contains("inline_keyboard")) result["reply_markup"] = markup;
  // Stored with the bot as sender, which is how QueueEdit later knows that the person may not edit
  // it.
  if (chat_num) messages_[{*chat_num, message_id}] = result;
  return Ok(result);
}

HttpReply Emulator::SetMyCommands(const json& body) {
  auto it = body.find("commands");
  if (it == body.end() || it->is_null()) return BadRequest("parameter \"commands\" is required");
  if (!it->is_array()) return BadRequest("can't parse commands JSON object");
  if (it->size() > 100) return BadRequest("too many commands");
  // The whole list is checked before commands_ is assigned, so one bad entry leaves the previous
  // commands in place.
  for (const json& c : *it) {
    if (!c.is_object()) return BadRequest("can't parse BotCommand: BotCommand must be an Object");
    auto command = c.find("command");
    auto description = c.find("description");
    if (command == c.end() || !command->is_string()) {
      return BadRequest("can't parse BotCommand: Field \"command\" must be of type String");
    }
    if (description == c.end() || !description->is_string()) {
      return BadRequest("can't parse BotCommand: Field \"description\" must be of type String");
    }
    if (!IsCommandName(command->get_ref<const std::string&>())) return BadRequest("BOT_COMMAND_INVALID");
    const std::size_t n = text::RuneCount(description->get_ref<const std::string&>());
    if (n == 0 || n > 256) return BadRequest("BOT_COMMAND_DESCRIPTION_INVALID");
  }
  commands_ = *it;
  return Ok(true);
}

HttpReply Emulator::AnswerCallbackQuery(const json& body) {
  const std::string id = ControlString(body, "callback_query_id");
  // Erasing the id makes each query answerable once: a second answer finds nothing and gets the
  // fault below. Ids become open in QueueCallback and QueueRaw.
  if (id.empty() || open_queries_.erase(id) == 0) {
    return BadRequest("query is too old and response timeout expired or query ID is invalid");
  }
  return Ok(true);
}

HttpReply Emulator::GetFile(const json& body) {
  // A missing or non-text file_id is looked up as an empty text and not found, because AddFile
  // refuses empty ids.
  auto it = files_.find(ControlString(body, "file_id"));
  if (it == files_.end()) return BadRequest("invalid file_id");
  const File& f = it->second;
  // This is the size claimed at registration, so a test can provoke the refusal with a few real
  // bytes. Exactly 20971520 bytes still pass.
  if (f.size > kMaxDownloadBytes) return BadRequest("file is too big");
  return Ok(json{{"file_id", f.file_id},
                 {"file_unique_id", f.unique_id},
                 {"file_size", f.size},
                 {"file_path", f.path}});
}

HttpReply Emulator::Download(const std::string& file_path, bool token_ok) {
  std::unique_lock lock(mu_);
  // Recorded under the name "download", which is therefore also the name for canned replies and
  // for the filter of Calls.
  Call& call = Record("download", json{{"file_path", file_path}}, "");
  if (!token_ok) return Finish(call, ApiError(401, "Unauthorized"));
  if (auto canned = CannedOrHang(lock, call.seq)) return *canned;
  // files_ is keyed by file id while the bot asks by the path it got from GetFile, hence the
  // search through the values.
  for (const auto& [id, f] : files_) {
    if (f.path == file_path) return Finish(call, HttpReply{200, f.bytes, "application/octet-stream", false});
  }
  return Finish(call, ApiError(404, "Not Found"));
}

// ---- updates -----------------------------------------------------------------

json Emulator::User(int64_t id) const {
  return json{{"id", id}, {"is_bot", false}, {"first_name", "Tester"}, {"language_code", "zh-hans"}};
}

json Emulator::BotUser() const {
  return json{{"id", bot_id_}, {"is_bot", true}, {"first_name", "Corvel Test Bot"}, {"username", "corvel_test_bot"}};
}

// Lets a caller know a message's id before the message is queued. NewMessage accepts only ids
// handed out here, and each of them once.
std::vector<int64_t> Emulator::ReserveMessageIds(std::size_t n) {
  std::lock_guard lock(mu_);
  std::vector<int64_t> ids;
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back(next_message_id_++);
    reserved_ids_.insert(ids.back());
  }
  return ids;
}

// Builds a message but does not store it; QueueMessages does that. The reservation and the reply
// target are checked before an id is used up, so a refused request can be repeated with the same
// reserved id.
std::expected<json, std::string> Emulator::NewMessage(int64_t chat, const json& req, const json& content) {
  int64_t message_id = 0;
  if (auto id = ControlInt(req, "message_id")) {
    if (!reserved_ids_.contains(*id)) return std::unexpected("\"message_id\" was not reserved");
    message_id = *id;
  }
  json quoted;
  if (auto r = req.find("reply_to"); r != req.end() && !r->is_null()) {
    if (!r->is_number_integer()) return std::unexpected("\"reply_to\" must be a message id");
    auto it = messages_.find({chat, r->get<int64_t>()});
    if (it == messages_.end()) {
      return std::unexpected("no message " + r->dump() + " in chat " + std::to_string(chat) + " to reply to");
    }
    quoted = Quoted(it->second);
  }
  // In a private chat the person's id and the chat's id are the same, so the chat serves as the
  // default sender.
  const int64_t from = ControlInt(req, "from").value_or(chat);
  json chat_obj{{"id", chat}, {"type", chat < 0 ? "group" : "private"}};
  if (chat > 0) chat_obj["first_name"] = "Tester";
  if (message_id == 0) {
    message_id = next_message_id_++;
  } else {
    // Frees the reservation now that the id is in use; a second message with the same id is
    // refused above.
    reserved_ids_.erase(message_id);
  }
  json msg{{"message_id", message_id}, {"from", User(from)}, {"chat", chat_obj}, {"date", NowS()}};
  if (!quoted.is_null()) msg["reply_to_message"] = quoted;
  // Copied last, so a member of content replaces one of the same name set above.
  for (const auto& [k, v] : content.items()) msg[k] = v;
  return msg;
}

// The first known kind found in the update decides. An empty allowed_updates_ means the default
// set: everything but the opt-in kinds.
bool Emulator::Wanted(const json& update) const {
  if (!update.is_object()) return true;
  for (std::string_view type : kUpdateTypes) {
    if (!update.contains(type)) continue;
    if (allowed_updates_.empty()) {
      return std::find(std::begin(kOptInUpdates), std::end(kOptInUpdates), type) == std::end(kOptInUpdates);
    }
    return allowed_updates_.contains(std::string(type));
  }
  return true;  // no kind the service knows: a test's own shape, delivered as it is
}

// Keeps pending_ sorted by key, which GetUpdates relies on when it cuts off the oldest updates.
// The key is the update's own update_id if that is an integer, otherwise the next free number.
Emulator::Queued Emulator::Enqueue(json update, bool assign_id) {
  int64_t key = 0;
  auto id = update.is_object() ? update.find("update_id") : update.end();
  if (update.is_object() && id != update.end() && id->is_number_integer()) {
    key = id->get<int64_t>();
    // Generated ids stay above any given one: after an update with id 50 the next is at least 51,
    // while a given id of 5 does not set the counter back.
    next_update_id_ = std::max(next_update_id_, key + 1);
  } else {
    key = next_update_id_++;
    // Without assign_id the update goes out lacking an update_id, but its key still orders it and
    // lets an offset confirm it.
    if (assign_id && update.is_object()) update["update_id"] = key;
  }
  // The service never makes an update the bot did not ask for.
  if (!Wanted(update)) return Queued{key, true};
  // The position after all equal keys keeps updates with the same id in the order they arrived;
  // duplicates are not merged.
  auto pos = std::upper_bound(pending_.begin(), pending_.end(), key,
                              [](int64_t k, const Pending& p) { return k < p.key; });
  pending_.insert(pos, Pending{key, std::move(update)});
  changed_.notify_all();
  return Queued{key, false};
}

// Needs at least one message, since the reply is built from the first. Also serves edits: the new
// version replaces the stored one under the same id.
HttpReply Emulator::QueueMessages(int64_t chat, const std::vector<json>& messages, const char* update_type) {
  json update_ids = json::array();
  json message_ids = json::array();
  bool dropped = false;
  for (const json& msg : messages) {
    const int64_t message_id = msg["message_id"].get<int64_t>();
    // Stored even when the update is filtered out below, so the message can still be replied to,
    // edited or reacted to.
    messages_[{chat, message_id}] = msg;
    const Queued q = Enqueue(json{{update_type, msg}}, true);
    dropped = dropped || q.dropped;
    update_ids.push_back(q.update_id);
    message_ids.push_back(message_id);
  }
  json reply{{"update_id", update_ids.front()}, {"message_id", message_ids.front()}};
  // The second condition is for an edited album part, which arrives alone but still belongs to its
  // group.
  if (messages.size() > 1 || messages.front().contains("media_group_id")) {
    reply["update_ids"] = update_ids;
    reply["message_ids"] = message_ids;
    reply["media_group_id"] = messages.front().value("media_group_id", "");
  }
  // Said, not refused: the person sent it; the bot's poll filters it out.
  if (dropped) reply["dropped"] = "not in allowed_updates";
  return ControlOk(reply);
}

namespace {

// Adds "caption" and "caption_entities" of req to content.
std::optional<std::string> AddCaption(json& content, const json& req) {
  // Returns the fault, or an empty optional when all is well. A missing or empty caption adds
  // nothing to content, which QueueEdit uses to remove a caption.
  auto caption = req.find("caption");
  if (caption == req.end() || caption->is_null()) {
    if (req.contains("caption_entities")) return "\"caption_entities\" need a \"caption\"";
    return std::nullopt;
  }
  if (!caption->is_string()) return "\"caption\" must be a string";
  const std::string& text = caption->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  if (Utf16Length(text) > kMaxCaptionUnits) return "a caption holds at most 1024 UTF-16 units";
  content["caption"] = text;
  auto entities = CheckEntities(text, req.value("caption_entities", json()));
  if (!entities) return "caption_entities: " + entities.error();
  if (!entities->empty()) content["caption_entities"] = *entities;
  return std::nullopt;
}

// The text's entities: those given, and a bot_command at the start as the
// messenger marks it.
std::expected<json, std::string> TextEntities(const std::string& text, const json& given) {
  // Reads only its arguments, so QueueMessage can call it before taking the lock.
  auto entities = CheckEntities(text, given);
  if (!entities) return std::unexpected("entities: " + entities.error());
  if (!text.empty() && text[0] == '/') {
    const bool marked = std::any_of(entities->begin(), entities->end(), [](const json& e) {
      return e["offset"] == 0 && e["type"] == "bot_command";
    });
    if (!marked) {
      // For "/start now" the space is at 6, giving an entity of offset 0 and length 6. Without a
      // separator the result is npos, and substr then takes the whole text.
      const std::size_t end = text.find_first_of(" \n\t");
      // Put at the front because its offset is 0 and the entities after it start later or at the
      // same place.
      entities->insert(entities->begin(), json{{"type", "bot_command"},
                                               {"offset", 0},
                                               {"length", Utf16Length(text.substr(0, end))}});
    }
  }
  return entities;
}

const char* const kMediaKinds[] = {"document", "video", "audio", "voice"};

}  // namespace

HttpReply Emulator::QueueMessage(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  if (!req.contains("text") || !req["text"].is_string()) return ControlError("\"text\" (string) is required");
  const std::string text = req["text"].get<std::string>();
  auto entities = TextEntities(text, req.value("entities", json()));
  if (!entities) return ControlError(entities.error());
  json content{{"text", text}};
  if (!entities->empty()) content["entities"] = *entities;
  // Held from taking the message id to queueing the update, so another request cannot slip between
  // the two and swap the order.
  std::lock_guard lock(mu_);
  auto msg = NewMessage(*chat, req, content);
  if (!msg) return ControlError(msg.error());
  return QueueMessages(*chat, {*msg}, "message");
}

std::expected<json, std::string> Emulator::PhotoContent(const json& req) {
  // Expects the lock held, since it looks up files_. Entries that are objects are passed on as
  // they are; plain ids get made-up sizes.
  if (!req.contains("photo") || !req["photo"].is_array() || req["photo"].empty()) {
    return std::unexpected("\"photo\" (list of file ids or PhotoSize objects) is required");
  }
  // The service lists the sizes smallest first; the widths only look the part.
  static constexpr int kWidths[] = {90, 320, 800, 1280};
  json sizes = json::array();
  for (std::size_t i = 0; i < req["photo"].size(); ++i) {
    const json& p = req["photo"][i];
    if (!p.is_string()) {
      sizes.push_back(p);
      continue;
    }
    const std::string id = p.get<std::string>();
    // The second id gets 320 by 240 and, if it is not registered, a size of 2000 bytes. From the
    // fourth id on the width stays at 1280.
    const int w = kWidths[std::min<std::size_t>(i, 3)];
    auto f = files_.find(id);
    sizes.push_back(json{{"file_id", id},
                         {"file_unique_id", f != files_.end() ? f->second.unique_id : "u-" + id},
                         {"file_size", f != files_.end() ? f->second.size : static_cast<int64_t>(1000 * (i + 1))},
                         {"width", w},
                         {"height", w * 3 / 4}});
  }
  json content{{"photo", sizes}};
  if (auto fault = AddCaption(content, req)) return std::unexpected(*fault);
  return content;
}

std::expected<json, std::string> Emulator::MediaContent(const std::string& kind, const json& req) {
  const std::string file_id = ControlString(req, "file_id");
  if (file_id.empty()) return std::unexpected("\"file_id\" (string) is required");
  // An id that was never registered is accepted, so a test can send a file that the bot then fails
  // to fetch. For a registered file the stored size wins over the request's.
  auto f = files_.find(file_id);
  json file{{"file_id", file_id}, {"file_unique_id", f != files_.end() ? f->second.unique_id : "u-" + file_id}};
  if (f != files_.end()) {
    file["file_size"] = f->second.size;
  } else if (auto size = ControlInt(req, "file_size")) {
    file["file_size"] = *size;
  }
  // Texts are left out when empty, while numbers are written each time, with the fallback if the
  // request has none.
  auto text = [&](const char* key, const char* fallback = nullptr) {
    const std::string v = ControlString(req, key, fallback ? fallback : "");
    if (!v.empty()) file[key] = v;
  };
  auto number = [&](const char* key, int64_t fallback) { file[key] = ControlInt(req, key).value_or(fallback); };
  // The members each object has, with the messenger's usual defaults.
  if (kind == "document") {
    text("file_name");
    text("mime_type");
  } else if (kind == "video") {
    number("width", 1280);
    number("height", 720);
    number("duration", 1);
    text("file_name");
    text("mime_type", "video/mp4");
  } else if (kind == "audio") {
    number("duration", 1);
    text("performer");
    text("title");
    text("file_name");
    text("mime_type", "audio/mpeg");
  } else if (kind == "voice") {
    number("duration", 1);
    text("mime_type", "audio/ogg");
  } else {
    return std::unexpected("unknown kind of file \"" + kind + "\"");
  }
  json content{{kind, file}};
  if (auto fault = AddCaption(content, req)) return std::unexpected(*fault);
  return content;
}

HttpReply Emulator::QueuePhoto(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  // Taken before the content is built, unlike in QueueMessage, because PhotoContent reads files_.
  std::lock_guard lock(mu_);
  auto content = PhotoContent(req);
  if (!content) return ControlError(content.error());
  auto msg = NewMessage(*chat, req, *content);
  if (!msg) return ControlError(msg.error());
  return QueueMessages(*chat, {*msg}, "message");
}

HttpReply Emulator::QueueMedia(const std::string& kind, const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  std::lock_guard lock(mu_);
  auto content = MediaContent(kind, req);
  if (!content) return ControlError(content.error());
  auto msg = NewMessage(*chat, req, *content);
  if (!msg) return ControlError(msg.error());
  return QueueMessages(*chat, {*msg}, "message");
}

HttpReply Emulator::QueueAlbum(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  const json items = req.value("items", json());
  if (!items.is_array() || items.size() < 2 || items.size() > 10) {
    return ControlError("\"items\" must list 2 to 10 photos, videos, documents or audios");
  }
  std::lock_guard lock(mu_);
  // Photos and videos mix; documents and audios each group only with their own kind.
  std::set<std::string> kinds;
  // All items are checked and built before the first message takes an id, so a bad item refuses
  // the album without a trace.
  std::vector<json> contents;
  for (const json& item : items) {
    const std::string kind = item.is_object() ? item.value("type", "") : "";
    std::expected<json, std::string> content = std::unexpected("each item needs a \"type\"");
    if (kind == "photo") {
      content = PhotoContent(item);
    } else if (kind == "video" || kind == "document" || kind == "audio") {
      content = MediaContent(kind, item);
    } else if (!kind.empty()) {
      content = std::unexpected("a " + kind + " cannot be part of an album");
    }
    if (!content) return ControlError(content.error());
    // Videos count as photos here, so a mix of the two leaves one kind in the set, while a photo
    // beside a document leaves two and is refused below.
    kinds.insert(kind == "video" ? "photo" : kind);
    contents.push_back(std::move(*content));
  }
  if (kinds.size() > 1) return ControlError("an album mixes only photos and videos");
  const std::string group = std::to_string(13000000000000000 + next_media_group_++);
  std::vector<json> messages;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // The shared group id is all that ties the parts together; each part is otherwise a message
    // and an update of its own.
    contents[i]["media_group_id"] = group;
    // A reply, when asked for, is the first part's.
    json part_req = i == 0 ? req : json{{"from", req.value("from", json())}};
    // An album takes its reserved ids from "message_ids", one for each part in order. Parts beyond
    // the end of that list get fresh ids.
    part_req.erase("message_id");
    if (auto ids = req.find("message_ids"); ids != req.end() && ids->is_array() && i < ids->size()) {
      part_req["message_id"] = (*ids)[i];
    }
    auto msg = NewMessage(*chat, part_req, contents[i]);
    if (!msg) return ControlError(msg.error());
    messages.push_back(std::move(*msg));
  }
  return QueueMessages(*chat, messages, "message");
}

HttpReply Emulator::QueueEdit(const json& req) {
  auto chat = ControlInt(req, "chat");
  auto message_id = ControlInt(req, "message_id");
  if (!chat || !message_id) return ControlError("\"chat\" and \"message_id\" (integers) are required");
  std::lock_guard lock(mu_);
  auto it = messages_.find({*chat, *message_id});
  if (it == messages_.end()) return ControlError("no message " + std::to_string(*message_id) + " in this chat");
  // A working copy: the stored message stays as it was if the edit is refused, and serves as the
  // old version in the comparison below.
  json msg = it->second;
  if (msg["from"].value("is_bot", false)) return ControlError("the person can edit only their own messages");
  if (msg.contains("text")) {
    if (!req.contains("text") || !req["text"].is_string() || IsBlank(req["text"].get<std::string>())) {
      return ControlError("a text message needs a new \"text\"");
    }
    const std::string text = req["text"].get<std::string>();
    auto entities = TextEntities(text, req.value("entities", json()));
    if (!entities) return ControlError(entities.error());
    msg["text"] = text;
    // The old entities refer to offsets in the old text and must go even when the new text has
    // none.
    msg.erase("entities");
    if (!entities->empty()) msg["entities"] = *entities;
  } else {
    const bool media = std::any_of(std::begin(kMediaKinds), std::end(kMediaKinds),
                                   [&](const char* k) { return msg.contains(k); }) ||
                       msg.contains("photo");
    if (!media) return ControlError("this message has no text or caption to edit");
    if (req.contains("text")) return ControlError("a photo or file message takes a new \"caption\", not \"text\"");
    json content;
    if (auto fault = AddCaption(content, req)) return ControlError(*fault);
    // Removed only after the new caption has passed its checks. If the request has none or an
    // empty one, nothing is put back and the caption is gone.
    msg.erase("caption");
    msg.erase("caption_entities");
    for (const auto& [k, v] : content.items()) msg[k] = v;
  }
  // The messenger sends no edit that changes nothing, so neither is there an update.
  auto same = [&](const char* key) { return msg.value(key, json()) == it->second.value(key, json()); };
  // A member missing on either side compares as null, so adding or removing a caption or its
  // entities counts as a change.
  if (same("text") && same("entities") && same("caption") && same("caption_entities")) {
    return ControlError("message is not modified");
  }
  // Keeps the edit from being dated before the message itself if the system clock was set back.
  msg["edit_date"] = std::max(NowS(), msg.value("date", int64_t{0}));
  return QueueMessages(*chat, {msg}, "edited_message");
}

HttpReply Emulator::QueueCallback(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  if (!req.contains("data") || !req["data"].is_string()) return ControlError("\"data\" (string) is required");
  std::lock_guard lock(mu_);
  // The counter advances even when the request brings its own id, because the fallback is built
  // before the call.
  const std::string query_id = ControlString(req, "id", "cbq-" + std::to_string(next_query_++));
  // The pressed button sits under the bot's latest message in that chat
  // unless the test names another.
  int64_t message_id = ControlInt(req, "message_id").value_or(0);
  if (message_id == 0) {
    auto last = last_message_.find(*chat);
    message_id = last != last_message_.end() ? last->second : 0;
  }
  // Only a stub of the message, without its text or keyboard. The id is 0 when the test names none
  // and the bot has sent nothing to this chat.
  json message{{"message_id", message_id},
               {"from", BotUser()},
               {"chat", json{{"id", *chat}, {"type", *chat < 0 ? "group" : "private"}}},
               {"date", NowS()}};
  json query{{"id", query_id},
             {"from", User(ControlInt(req, "from").value_or(*chat))},
             {"message", message},
             {"chat_instance", std::to_string(*chat)},
             {"data", req["data"]}};
  // Opens the query for AnswerCallbackQuery, which would otherwise refuse the bot's answer.
  open_queries_.insert(query_id);
  const Queued q = Enqueue(json{{"callback_query", query}}, true);
  json reply{{"update_id", q.update_id}, {"callback_query_id", query_id}};
  if (q.dropped) reply["dropped"] = "not in allowed_updates";
  return ControlOk(reply);
}

HttpReply Emulator::QueueSticker(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  std::lock_guard lock(mu_);
  // The id depends on the message id, known only once the message exists.
  auto msg = NewMessage(*chat, req, json::object());
  if (!msg) return ControlError(msg.error());
  // Message 7 gets "sticker-7". The id is not registered as a file, so getFile refuses it unless a
  // test adds a file under that id.
  const std::string file_id = "sticker-" + std::to_string((*msg)["message_id"].get<int64_t>());
  (*msg)["sticker"] = json{{"file_id", file_id}, {"file_unique_id", "u-" + file_id},
                           {"type", "regular"},  {"width", 512},
                           {"height", 512},      {"is_animated", false},
                           {"is_video", false},  {"emoji", "👍"}};
  return QueueMessages(*chat, {*msg}, "message");
}

HttpReply Emulator::QueueRaw(const json& update, bool assign_id) {
  std::lock_guard lock(mu_);
  // The update is queued as given; only a callback query's id is noted, so that the bot can answer
  // it. A message inside a raw update is not stored, so the bot cannot reply or react to it.
  if (update.is_object()) {
    auto cb = update.find("callback_query");
    if (cb != update.end() && cb->is_object() && cb->contains("id") && (*cb)["id"].is_string()) {
      open_queries_.insert((*cb)["id"].get<std::string>());
    }
  }
  const Queued q = Enqueue(update, assign_id);
  json reply{{"update_id", q.update_id}};
  if (q.dropped) reply["dropped"] = "not in allowed_updates";
  return ControlOk(reply);
}

// ---- reactions -----------------------------------------------------------------

HttpReply Emulator::SetMessageReaction(const json& body) {
  std::optional<int64_t> chat;
  auto chat_p = ChatIdParam(body, chat);
  if (!chat_p) return BadRequest(chat_p.error());
  auto message_id = IntParam(body, "message_id");
  if (!message_id) return BadRequest(message_id.error());
  if (!*message_id) return BadRequest("message_id is empty");
  json reaction = ObjectParam(body, "reaction");
  // A call without a reaction is the same as one with an empty list: it takes the present reaction
  // back.
  if (reaction.is_null()) reaction = json::array();
  if (!reaction.is_array()) return BadRequest("can't parse reaction types JSON object");
  for (const json& r : reaction) {
    if (!r.is_object() || !r.contains("type") || !r["type"].is_string()) {
      return BadRequest("can't parse ReactionType: ReactionType must be an Object with a type");
    }
    const std::string type = r["type"].get<std::string>();
    if (type == "emoji") {
      if (!r.contains("emoji") || !r["emoji"].is_string()) {
        return BadRequest("can't parse ReactionTypeEmoji: Field \"emoji\" must be of type String");
      }
      if (!IsReactionEmoji(r["emoji"].get_ref<const std::string&>())) return BadRequest("REACTION_INVALID");
    } else if (type == "custom_emoji" || type == "paid") {
      return BadRequest("REACTION_INVALID");  // not for bots in this chat
    } else {
      return BadRequest("unsupported reaction type");
    }
  }
  // Counted after the entries are checked, so two reactions of which one is invalid report the
  // invalid one.
  if (reaction.size() > 1) return BadRequest("REACTIONS_TOO_MANY");
  auto it = chat ? messages_.find({*chat, **message_id}) : messages_.end();
  // Past this line chat is known to hold a number, since an @username leads to end() above. The
  // code below relies on that.
  if (it == messages_.end()) return BadRequest("message to react not found");
  // Where reactions are off no emoji is available; taking one back still works.
  if (!reactions_allowed_ && !reaction.empty()) return BadRequest("REACTION_INVALID");
  if (reaction.empty()) {
    reactions_.erase({*chat, **message_id});
  } else {
    reactions_[{*chat, **message_id}] = reaction;
  }
  return Ok(true);
}

HttpReply Emulator::Message(int64_t chat, int64_t message_id) {
  std::lock_guard lock(mu_);
  auto it = messages_.find({chat, message_id});
  if (it == messages_.end()) return ControlError("no message " + std::to_string(message_id) + " in this chat");
  auto r = reactions_.find({chat, message_id});
  return ControlOk(json{{"message", it->second}, {"reaction", r != reactions_.end() ? r->second : json::array()}});
}

HttpReply Emulator::AllowReactions(const json& req) {
  auto allowed = req.find("allowed");
  if (allowed == req.end() || !allowed->is_boolean()) return ControlError("\"allowed\" (boolean) is required");
  std::lock_guard lock(mu_);
  // One switch for all chats. Reactions already set stay, and Reset turns it on again.
  reactions_allowed_ = allowed->get<bool>();
  return ControlOk();
}

// ---- inspection and canned replies -----------------------------------------------

HttpReply Emulator::Calls(const std::string& method, int64_t after, int64_t wait_ms) {
  std::unique_lock lock(mu_);
  const std::string want = Lower(method);
  auto select = [&] {
    json list = json::array();
    // after is exclusive: a caller that passes the last_seq of one reply as the next after gets
    // only newer calls.
    auto it = std::upper_bound(calls_.begin(), calls_.end(), after, [](int64_t s, const Call& c) { return s < c.seq; });
    for (; it != calls_.end(); ++it) {
      if (!want.empty() && Lower(it->method) != want) continue;
      list.push_back(CallJson(it->seq, it->method, it->body, it->raw, it->status, it->overridden, it->dropped,
                              it->time_ms, it->result));
    }
    return list;
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(wait_ms, 0));
  json list = select();
  // A call ends the wait as soon as it is recorded, so it may be listed before its outcome is
  // filled in.
  while (list.empty() && !stopping_ && Clock::now() < deadline) {
    changed_.wait_until(lock, deadline);
    list = select();
  }
  // last_seq covers all methods, not just the ones the filter let through.
  return ControlOk(json{{"calls", list}, {"last_seq", next_seq_ - 1}});
}

HttpReply Emulator::SetReply(const json& req) {
  const std::string method = ControlString(req, "method");
  if (method.empty()) return ControlError("\"method\" (string) is required");
  CannedReply c;
  c.status = static_cast<int>(ControlInt(req, "status").value_or(200));
  // A text body is sent exactly as given, so a test can answer with broken JSON; any other value
  // is serialised.
  if (auto b = req.find("body"); b != req.end()) c.body = b->is_string() ? b->get<std::string>() : Dump(*b);
  c.content_type = ControlString(req, "content_type", "application/json");
  c.drop = req.value("close", false);
  c.hang = req.value("hang", false);
  c.remaining = std::max<int64_t>(ControlInt(req, "times").value_or(0), 0);
  c.after = std::max<int64_t>(ControlInt(req, "after").value_or(0), 0);
  if (c.status < 100 || c.status > 599) return ControlError("\"status\" must be an HTTP status");
  std::lock_guard lock(mu_);
  // Replaces an earlier reply for the method together with its counts. The key is in lower case
  // because Canned looks it up that way.
  canned_[Lower(method)] = std::move(c);
  return ControlOk();
}

HttpReply Emulator::ResetReply(const json& req) {
  const std::string method = ControlString(req, "method");
  std::lock_guard lock(mu_);
  if (method.empty()) {
    // Affects later calls only; one that is already hanging stays open until Stop.
    canned_.clear();
  } else {
    canned_.erase(Lower(method));
  }
  return ControlOk();
}

HttpReply Emulator::AddFile(const std::string& file_id, const std::string& unique_id, const std::string& file_path,
                            std::string bytes, std::optional<int64_t> claimed_size) {
  if (file_id.empty() || file_path.empty()) return ControlError("\"file_id\" and \"file_path\" are required");
  if (claimed_size && *claimed_size < 0) return ControlError("\"file_size\" must not be negative");
  // Read before bytes is moved away below. A claimed size changes what getFile reports, while
  // Download still sends the real bytes.
  const auto size = claimed_size.value_or(static_cast<int64_t>(bytes.size()));
  std::lock_guard lock(mu_);
  files_[file_id] = File{file_id, unique_id.empty() ? "u-" + file_id : unique_id, file_path, std::move(bytes), size};
  return ControlOk();
}

HttpReply Emulator::State(int64_t wait_polling_ms) {
  // Lets a test wait until the bot is blocked in a poll. Running out of time is no fault, so the
  // caller has to look at polls_waiting in the reply.
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(wait_polling_ms, 0));
  while (polls_waiting_ == 0 && !stopping_ && Clock::now() < deadline) changed_.wait_until(lock, deadline);
  json pending = json::array();
  for (const Pending& p : pending_) pending.push_back(p.update);
  json canned = json::array();
  for (const auto& [m, c] : canned_) canned.push_back(m);
  return ControlOk(json{{"pending", pending},
                        {"polls_waiting", polls_waiting_},
                        {"last_offset", last_offset_},
                        {"next_update_id", next_update_id_},
                        {"last_seq", next_seq_ - 1},
                        {"commands", commands_},
                        {"canned", canned}});
}

HttpReply Emulator::Reset() {
  std::lock_guard lock(mu_);
  // The counters for calls, messages and updates are left alone, so ids from before a reset do not
  // come back. allowed_updates_ stays as well, as a bot that keeps polling may not name its kinds
  // again.
  pending_.clear();
  calls_.clear();
  canned_.clear();
  files_.clear();
  open_queries_.clear();
  last_message_.clear();
  messages_.clear();
  reactions_.clear();
  reactions_allowed_ = true;
  commands_ = json();
  changed_.notify_all();
  return ControlOk();
}

void Emulator::Stop() {
  std::lock_guard lock(mu_);
  // Set under the lock, so a waiter cannot test the flag and then miss the notify. Polls without
  // updates return an empty list and hanging replies are dropped; later waits end at once, since
  // nothing here clears the flag.
  stopping_ = true;
  changed_.notify_all();
}

}  // namespace tgemu

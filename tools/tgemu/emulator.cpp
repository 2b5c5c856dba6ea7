/*
 * Plays the Bot API server from memory and lets a test feed and inspect it. BotCall records a
 * call, lets a canned reply answer it first and otherwise hands it to the method's handler; the
 * Queue methods build updates that Enqueue places in pending_, where GetUpdates picks them up. One
 * mutex, mu_, guards the shared state, and one condition, changed_, wakes every kind of waiter, so
 * each waiter checks its own condition again after waking. Private helpers expect mu_ to be held,
 * while the public entry points take it themselves.
 */
#include "tools/tgemu/emulator.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <expected>

#include "text/text.hpp"
#include "tools/tgemu/html_text.hpp"

namespace tgemu {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxTextUnits = 4096;
constexpr std::size_t kMaxCallbackDataBytes = 64;
// Upper bound in seconds for the timeout of a getUpdates call.
constexpr int64_t kMaxPollTimeoutS = 3600;

// Folds ASCII letters only. Canned replies are stored and looked up through it, so "getMe" and
// "GETME" share one entry.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Wall-clock time for stamps in records and messages; deadlines use the steady Clock instead.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t NowS() { return NowMs() / 1000; }

// Request data may hold any bytes; a record must still serialise.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

HttpReply JsonReply(int status, const json& j) { return HttpReply{status, Dump(j), "application/json", false}; }
HttpReply Ok(const json& result) { return JsonReply(200, json{{"ok", true}, {"result", result}}); }
// The code serves both as the HTTP status and as "error_code" in the body.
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
  auto it = body.find(key);
  // An explicit null counts as missing, so the caller's default applies.
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  // The cast drops the fraction: 2.9 becomes 2.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be the number. "12" is accepted, while "12x", " 12" and the empty text
    // fall through to the error.
    if (ec == std::errc() && end == s.data() + s.size() && !s.empty()) return v;
  }
  return std::unexpected(std::string("wrong parameter ") + key);
}

// Stricter than IntParam: only a JSON integer counts, and a wrong type looks the same to the
// caller as a missing member.
std::optional<int64_t> ControlInt(const json& req, const char* key) {
  auto it = req.find(key);
  if (it == req.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// A member of another type gives the fallback, just as a missing one does.
std::string ControlString(const json& req, const char* key, std::string fallback = "") {
  auto it = req.find(key);
  if (it == req.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Empty text is blank too, as all_of holds for an empty range.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// Checks an inline keyboard the way the service parses one; returns the
// detail of the first fault.
std::optional<std::string> CheckReplyMarkup(const json& markup) {
  if (!markup.is_object() || !markup.contains("inline_keyboard")) {
    return "can't parse reply keyboard markup JSON object";
  }
  const json& rows = markup["inline_keyboard"];
  if (!rows.is_array()) return "field \"inline_keyboard\" of the InlineKeyboardMarkup must be an Array";
  for (const json& row : rows) {
    if (!row.is_array()) return "field \"inline_keyboard\" of the InlineKeyboardMarkup must be an Array of Arrays";
    for (const json& button : row) {
      if (!button.is_object()) return "can't parse inline keyboard button: InlineKeyboardButton must be an Object";
      auto text = button.find("text");
      if (text == button.end() || !text->is_string()) {
        return "can't parse inline keyboard button: Field \"text\" must be of type String";
      }
      auto data = button.find("callback_data");
      if (data == button.end()) return "can't parse inline keyboard button: Text buttons are unallowed in the inline keyboard";
      if (!data->is_string()) return "can't parse inline keyboard button: Field \"callback_data\" must be of type String";
      // The limit counts bytes, not characters: 21 Chinese characters of 3 bytes each make 63 and
      // pass, 22 make 66 and fail.
      const std::size_t n = data->get_ref<const std::string&>().size();
      if (n == 0 || n > kMaxCallbackDataBytes) return "BUTTON_DATA_INVALID";
    }
  }
  return std::nullopt;
}

// Takes the name without its slash, since '/' is outside the allowed set, as are upper-case
// letters.
bool IsCommandName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// from_chars stops at the first non-digit, so a token that begins "123:" gives 123. A token
// without a positive leading number gives 1, so the bot has a usable id in any case.
int64_t BotIdFromToken(const std::string& token) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), id);
  return (ec == std::errc() && id > 0) ? id : 1;
}

// A null body means the request was not readable as a JSON object, and only then is the raw text
// included.
json CallJson(int64_t seq, const std::string& method, const json& body, const std::string& raw, int status,
              bool overridden, bool dropped, int64_t time_ms) {
  json j{{"seq", seq},           {"method", method},   {"body", body},      {"status", status},
         {"overridden", overridden}, {"dropped", dropped}, {"time_ms", time_ms}};
  if (body.is_null()) j["raw"] = raw;
  return j;
}

}  // namespace

// bot_id_ is computed from the member, because the parameter has been moved from by then; token_
// must therefore be declared before bot_id_.
Emulator::Emulator(std::string token) : token_(std::move(token)), bot_id_(BotIdFromToken(token_)) {}

// ---- recording ---------------------------------------------------------------

Emulator::Call& Emulator::Record(const std::string& method, const std::optional<json>& body, const std::string& raw) {
  // Expects mu_ held. Sequence numbers only grow, so calls_ stays sorted by seq, as FindCall and
  // Calls need for their binary searches. The returned reference is good only while the lock is
  // kept: once a wait releases it, other calls can be added or Reset can clear the list.
  Call call;
  call.seq = next_seq_++;
  call.method = method;
  call.body = body ? *body : json();
  if (!body) call.raw = raw;
  call.time_ms = NowMs();
  calls_.push_back(std::move(call));
  changed_.notify_all();
  return calls_.back();
}

// Writes the outcome into the record and passes the reply through. A dropped reply is recorded
// with status 0, since the client gets no HTTP status.
HttpReply Emulator::Finish(Call& call, HttpReply reply) {
  call.status = reply.drop ? 0 : reply.status;
  call.dropped = reply.drop;
  changed_.notify_all();
  return reply;
}

// Hands the observer the "result" of a successful answer and then finishes the call. The observer
// runs with mu_ held, so calling back into a method that locks would deadlock. Canned replies do
// not come this way and are not observed.
HttpReply Emulator::Observed(Call& call, const std::string& method, const json& request, HttpReply reply) {
  if (observer_ && reply.status == 200) {
    const json answer = json::parse(reply.body, nullptr, false);
    if (answer.is_object() && answer.contains("result")) observer_(method, request, answer["result"]);
  }
  return Finish(call, std::move(reply));
}

// Returns null when the record is gone, which happens if Reset ran while the call was waiting. The
// pointer is subject to the same limit as the reference from Record.
Emulator::Call* Emulator::FindCall(int64_t seq) {
  auto it = std::lower_bound(calls_.begin(), calls_.end(), seq, [](const Call& c, int64_t s) { return c.seq < s; });
  return (it != calls_.end() && it->seq == seq) ? &*it : nullptr;
}

std::optional<HttpReply> Emulator::Canned(Call& call) {
  auto it = canned_.find(Lower(call.method));
  if (it == canned_.end()) return std::nullopt;
  // Copied before the count is touched, because the next line may erase the entry it comes from.
  HttpReply reply{it->second.status, it->second.body, it->second.content_type, it->second.drop, it->second.hang};
  // A count of 2 serves two calls: the first leaves 1, the second reaches 0 and erases the entry.
  // A count that starts at 0 is never lowered, so that reply stays until it is reset or replaced.
  if (it->second.remaining > 0 && --it->second.remaining == 0) canned_.erase(it);
  call.overridden = true;
  if (reply.hang) return reply;  // left open; CannedOrHang finishes it
  return Finish(call, std::move(reply));
}

// An empty result means that no canned reply exists and the caller should go on as usual; in that
// case no wait has happened, so the caller's Call reference still holds.
std::optional<HttpReply> Emulator::CannedOrHang(std::unique_lock<std::mutex>& lock, int64_t seq) {
  Call* call = FindCall(seq);
  if (!call) return std::nullopt;
  auto reply = Canned(*call);
  // A hanging reply sleeps until Stop. The wait releases mu_, so other calls are served meanwhile.
  if (!reply || !reply->hang) return reply;
  while (!stopping_) changed_.wait(lock);
  // Other calls were recorded meanwhile; find this one anew.
  HttpReply dropped{200, "", "application/json", true, false};
  if (Call* again = FindCall(seq)) return Finish(*again, dropped);
  // Reset removed the record, so there is nothing to finish, but the connection is dropped all the
  // same.
  return dropped;
}

// ---- Bot API -----------------------------------------------------------------

HttpReply Emulator::BotCall(const std::string& method, bool token_ok, const std::optional<json>& body,
                            const std::string& raw) {
  // Held for the whole call and released only inside waits, so the other handlers run from check
  // to change without another call in between.
  std::unique_lock lock(mu_);
  // Recorded before any check, so a test also sees calls with a bad token or an unreadable body.
  Call& call = Record(method, body, raw);
  // Checked before the canned replies, so a call with a wrong token does not use up one of their
  // counts.
  if (!token_ok) return Finish(call, ApiError(401, "Unauthorized"));
  const int64_t seq = call.seq;
  // Comes before the body check, so a canned reply can answer even a request whose body could not
  // be read.
  if (auto canned = CannedOrHang(lock, seq)) return *canned;
  if (!body) return Finish(call, BadRequest("request body must be a JSON object"));

  const std::string name = Lower(method);  // the service matches method names in any case
  // Gets the sequence number instead of the reference, because a long poll may wait and the
  // reference can go stale.
  if (name == "getupdates") return GetUpdates(lock, call.seq, *body);
  if (name == "getme") {
    json me = BotUser();
    me["can_join_groups"] = true;
    me["can_read_all_group_messages"] = false;
    me["supports_inline_queries"] = false;
    return Finish(call, Ok(me));
  }
  // The handler has done its work by the time Observed runs, so the observer learns only of
  // messages that were accepted.
  if (name == "sendmessage") return Observed(call, name, *body, SendMessage(*body));
  if (name == "setmycommands") return Finish(call, SetMyCommands(*body));
  if (name == "answercallbackquery") return Observed(call, name, *body, AnswerCallbackQuery(*body));
  if (name == "getfile") return Finish(call, GetFile(*body));
  return Finish(call, ApiError(404, "Not Found"));
}

// Confirms old updates, then returns pending ones or waits for some until the timeout. Only the
// newest poll may wait: each call raises poll_generation_, and an older waiter that notices ends
// with 409.
HttpReply Emulator::GetUpdates(std::unique_lock<std::mutex>& lock, int64_t seq, const json& body) {
  auto finish = [&](HttpReply reply) {
    // Other calls may have been recorded while this one waited; find it anew.
    if (Call* call = FindCall(seq)) return Finish(*call, std::move(reply));
    changed_.notify_all();
    return reply;
  };
  // All three parameters are checked before any state changes, so a faulty request neither
  // confirms updates nor ends another poll.
  auto offset_p = IntParam(body, "offset");
  auto limit_p = IntParam(body, "limit");
  auto timeout_p = IntParam(body, "timeout");
  if (!offset_p) return finish(BadRequest(offset_p.error()));
  if (!limit_p) return finish(BadRequest(limit_p.error()));
  if (!timeout_p) return finish(BadRequest(timeout_p.error()));
  const int64_t offset = offset_p->value_or(0);
  // Values out of range are moved to the nearest bound, not refused: 0 becomes 1 and 500 becomes
  // 100.
  const int64_t limit = std::clamp<int64_t>(limit_p->value_or(100), 1, 100);
  const int64_t timeout_s = std::clamp<int64_t>(timeout_p->value_or(0), 0, kMaxPollTimeoutS);
  last_offset_ = offset;

  // Together with the notification below, this makes a poll that is already waiting wake up and
  // see that it was replaced.
  const int64_t generation = ++poll_generation_;
  changed_.notify_all();

  // Asking for an offset confirms every update below it; the service then
  // forgets them. A negative offset keeps only that many of the newest.
  if (offset > 0) {
    // With updates 5, 6 and 7 pending, offset 7 removes 5 and 6.
    std::erase_if(pending_, [&](const Pending& p) { return p.key < offset; });
  } else if (offset < 0 && static_cast<int64_t>(pending_.size()) > -offset) {
    // With five updates pending, offset -2 erases from the start up to two before the end, so the
    // two newest remain. This relies on pending_ being sorted by key.
    pending_.erase(pending_.begin(), pending_.end() + offset);
  }

  // Copies updates without removing them. Until a later call confirms them with a higher offset,
  // they are delivered again.
  auto collect = [&] {
    json list = json::array();
    for (const Pending& p : pending_) {
      // A raw update with an id below the offset can still arrive during the wait; it must not be
      // delivered.
      if (offset > 0 && p.key < offset) continue;
      if (static_cast<int64_t>(list.size()) >= limit) break;
      list.push_back(p.update);
    }
    return list;
  };

  // With a timeout of 0 the deadline has passed when the loop tests it, so the call answers at
  // once.
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_s);
  json list = collect();
  while (list.empty() && !stopping_ && Clock::now() < deadline) {
    // Tested only while the list is empty: a replaced poll that wakes to find updates returns them
    // instead of the conflict.
    if (generation != poll_generation_) {
      return finish(ApiError(409, "Conflict: terminated by other getUpdates request; make sure that only one bot "
                                  "instance is running"));
    }
    // Counts only polls that are really asleep, which is what State waits for and reports.
    ++polls_waiting_;
    changed_.notify_all();  // a test may be waiting for the poll to block
    changed_.wait_until(lock, deadline);
    --polls_waiting_;
    list = collect();
  }
  // The loop can also end by the deadline before it sees the new generation; a replaced poll then
  // still gets the conflict and not an empty success. During Stop the empty list is returned
  // instead.
  if (list.empty() && generation != poll_generation_ && !stopping_) {
    return finish(ApiError(409, "Conflict: terminated by other getUpdates request; make sure that only one bot "
                                "instance is running"));
  }
  return finish(Ok(list));
}

// Makes all its checks before it changes anything, so a refused message uses up no message id and
// does not become the chat's last message.
HttpReply Emulator::SendMessage(const json& body) {
  auto chat_it = body.find("chat_id");
  if (chat_it == body.end() || chat_it->is_null()) return BadRequest("chat_id is empty");
  json chat_id;
  std::optional<int64_t> chat_num;
  if (chat_it->is_number_integer()) {
    chat_num = chat_it->get<int64_t>();
    chat_id = *chat_num;
  } else if (chat_it->is_string() && !chat_it->get_ref<const std::string&>().empty()) {
    const std::string& s = chat_it->get_ref<const std::string&>();
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A text that is wholly a number becomes one, so "42" and 42 name the same chat in
    // last_message_ and in the result the observer compares.
    if (ec == std::errc() && end == s.data() + s.size()) {
      chat_num = v;
      chat_id = v;
    } else {
      // Other text is kept as the id. Such a chat gets no entry in last_message_, whose keys are
      // numbers.
      chat_id = s;
    }
  } else {
    return BadRequest("chat_id must be an Integer or a String");
  }

  auto text_it = body.find("text");
  if (text_it == body.end() || text_it->is_null()) return BadRequest("message text is empty");
  if (!text_it->is_string()) return BadRequest("field \"text\" must be of type String");
  const std::string& text = text_it->get_ref<const std::string&>();

  std::string mode;
  if (auto pm = body.find("parse_mode"); pm != body.end() && !pm->is_null()) {
    if (!pm->is_string()) return BadRequest("unsupported parse_mode");
    mode = Lower(pm->get_ref<const std::string&>());
  }
  // The blank and length checks below apply to this text, which in HTML mode is what ParseHtmlText
  // returns and not the raw markup.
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

  const int64_t message_id = next_message_id_++;
  // Remembered so that QueueCallback can place a button press under it when the test names no
  // message.
  if (chat_num) last_message_[*chat_num] = message_id;
  // A negative number means a group; a positive number or a text id is reported as private.
  json chat{{"id", chat_id}, {"type", chat_num && *chat_num < 0 ? "group" : "private"}};
  json result{{"message_id", message_id}, {"from", BotUser()}, {"chat", chat}, {"date", NowS()}, {"text", visible}};
  if (!markup.is_null()) result["reply_markup"] = markup;
  return Ok(result);
}

// Checks the whole list before storing it, so one bad command leaves the earlier list in place. An
// empty array is valid and clears the commands.
HttpReply Emulator::SetMyCommands(const json& body) {
  auto it = body.find("commands");
  if (it == body.end() || it->is_null()) return BadRequest("parameter \"commands\" is required");
  if (!it->is_array()) return BadRequest("can't parse commands JSON object");
  if (it->size() > 100) return BadRequest("too many commands");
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
    // Counts characters, so 256 Chinese characters pass although they take 768 bytes.
    const std::size_t n = text::RuneCount(description->get_ref<const std::string&>());
    if (n == 0 || n > 256) return BadRequest("BOT_COMMAND_DESCRIPTION_INVALID");
  }
  commands_ = *it;
  return Ok(true);
}

HttpReply Emulator::AnswerCallbackQuery(const json& body) {
  const std::string id = ControlString(body, "callback_query_id");
  // Erasing is both the test and the use: a query can be answered once, and a second answer gets
  // the same error as an unknown id.
  if (id.empty() || open_queries_.erase(id) == 0) {
    return BadRequest("query is too old and response timeout expired or query ID is invalid");
  }
  return Ok(true);
}

HttpReply Emulator::GetFile(const json& body) {
  // A missing id reads as empty text, which is never found because AddFile refuses an empty id.
  auto it = files_.find(ControlString(body, "file_id"));
  if (it == files_.end()) return BadRequest("invalid file_id");
  const File& f = it->second;
  return Ok(json{{"file_id", f.file_id},
                 {"file_unique_id", f.unique_id},
                 {"file_size", f.bytes.size()},
                 {"file_path", f.path}});
}

// The second way in for the bot besides BotCall, with the same order of record, token and canned
// reply, and with its own locking.
HttpReply Emulator::Download(const std::string& file_path, bool token_ok) {
  std::unique_lock lock(mu_);
  // Recorded under the name "download", so tests can filter for it and set canned replies for it
  // as for a method.
  Call& call = Record("download", json{{"file_path", file_path}}, "");
  if (!token_ok) return Finish(call, ApiError(401, "Unauthorized"));
  if (auto canned = CannedOrHang(lock, call.seq)) return *canned;
  // files_ is keyed by file id, so finding a path takes a scan; the first match is served.
  for (const auto& [id, f] : files_) {
    if (f.path == file_path) return Finish(call, HttpReply{200, f.bytes, "application/octet-stream", false});
  }
  return Finish(call, ApiError(404, "Not Found"));
}

// ---- updates -----------------------------------------------------------------

json Emulator::User(int64_t id) const {
  return json{{"id", id}, {"is_bot", false}, {"first_name", "Tester"}, {"language_code", "zh-hans"}};
}

// Reads only bot_id_ and takes no lock, so it can be called both inside and outside mu_.
json Emulator::BotUser() const {
  return json{{"id", bot_id_}, {"is_bot", true}, {"first_name", "Corvel Test Bot"}, {"username", "corvel_test_bot"}};
}

// Expects mu_ held. The id comes from the same counter as the bot's own messages, so ids do not
// repeat between the two directions.
json Emulator::NewMessage(int64_t chat, const json& req) {
  // In a private chat the chat id equals the person's id, which makes chat the natural default for
  // the sender.
  const int64_t from = ControlInt(req, "from").value_or(chat);
  json chat_obj{{"id", chat}, {"type", chat < 0 ? "group" : "private"}};
  if (chat > 0) chat_obj["first_name"] = "Tester";
  return json{{"message_id", next_message_id_++}, {"from", User(from)}, {"chat", chat_obj}, {"date", NowS()}};
}

// Expects mu_ held. The key orders the update in pending_ and is compared with the bot's offset,
// even if the update itself shows no id.
int64_t Emulator::Enqueue(json update, bool assign_id) {
  int64_t key = 0;
  auto id = update.is_object() ? update.find("update_id") : update.end();
  if (update.is_object() && id != update.end() && id->is_number_integer()) {
    key = id->get<int64_t>();
    // Later updates must be numbered above an id the test chose: after 50 the next one is at least
    // 51. An id lower than the counter leaves it alone.
    next_update_id_ = std::max(next_update_id_, key + 1);
  } else {
    key = next_update_id_++;
    // Without assign_id the update is queued as written, so a test can deliver one that lacks an
    // id.
    if (assign_id && update.is_object()) update["update_id"] = key;
  }
  // Inserts behind equal keys, so duplicates keep their order of arrival and pending_ stays
  // sorted.
  auto pos = std::upper_bound(pending_.begin(), pending_.end(), key,
                              [](int64_t k, const Pending& p) { return k < p.key; });
  pending_.insert(pos, Pending{key, std::move(update)});
  changed_.notify_all();
  return key;
}

// Checks the request before locking, then numbers the message and queues it under one lock, so
// messages reach the bot in the order of their ids.
HttpReply Emulator::QueueMessage(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  if (!req.contains("text") || !req["text"].is_string()) return ControlError("\"text\" (string) is required");
  const std::string text = req["text"].get<std::string>();
  std::lock_guard lock(mu_);
  json msg = NewMessage(*chat, req);
  msg["text"] = text;
  if (!text.empty() && text[0] == '/') {
    // For "/help me" the space is at 5, so the entity is 5 long. Without white space find_first_of
    // gives npos and substr takes the whole text: "/start" gives 6.
    const std::size_t end = text.find_first_of(" \n\t");
    msg["entities"] = json::array(
        {json{{"type", "bot_command"}, {"offset", 0}, {"length", Utf16Length(text.substr(0, end))}}});
  }
  const int64_t message_id = msg["message_id"].get<int64_t>();
  const int64_t id = Enqueue(json{{"message", msg}}, true);
  return ControlOk(json{{"update_id", id}, {"message_id", message_id}});
}

HttpReply Emulator::QueuePhoto(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  if (!req.contains("photo") || !req["photo"].is_array()) {
    return ControlError("\"photo\" (list of file ids or PhotoSize objects) is required");
  }
  std::lock_guard lock(mu_);
  // The service lists the sizes smallest first; the widths only look the part.
  static constexpr int kWidths[] = {90, 320, 800, 1280};
  json sizes = json::array();
  for (std::size_t i = 0; i < req["photo"].size(); ++i) {
    const json& p = req["photo"][i];
    if (!p.is_string()) {
      // An object passes through unchanged, so a caller that knows the real dimensions, such as
      // the web chat, keeps them.
      sizes.push_back(p);
      continue;
    }
    const std::string id = p.get<std::string>();
    // The fourth and later sizes all use 1280, which gives a height of 960.
    const int w = kWidths[std::min<std::size_t>(i, 3)];
    // An id that was never added is queued all the same, with a made-up unique id and a size of
    // 1000 for the first, 2000 for the second and so on. A getFile for it then fails, which lets a
    // test try that case.
    auto f = files_.find(id);
    sizes.push_back(json{{"file_id", id},
                         {"file_unique_id", f != files_.end() ? f->second.unique_id : "u-" + id},
                         {"file_size", f != files_.end() ? f->second.bytes.size() : 1000 * (i + 1)},
                         {"width", w},
                         {"height", w * 3 / 4}});
  }
  json msg = NewMessage(*chat, req);
  msg["photo"] = sizes;
  if (req.contains("caption") && req["caption"].is_string()) msg["caption"] = req["caption"];
  const int64_t message_id = msg["message_id"].get<int64_t>();
  const int64_t id = Enqueue(json{{"message", msg}}, true);
  return ControlOk(json{{"update_id", id}, {"message_id", message_id}});
}

HttpReply Emulator::QueueCallback(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  if (!req.contains("data") || !req["data"].is_string()) return ControlError("\"data\" (string) is required");
  std::lock_guard lock(mu_);
  // The counter moves on even when the test supplies its own id, because the fallback is built
  // before the call.
  const std::string query_id = ControlString(req, "id", "cbq-" + std::to_string(next_query_++));
  // The pressed button sits under the bot's latest message in that chat
  // unless the test names another.
  int64_t message_id = ControlInt(req, "message_id").value_or(0);
  // 0 stands for no message named; it stays 0 if the bot has sent nothing to this chat.
  if (message_id == 0) {
    auto last = last_message_.find(*chat);
    message_id = last != last_message_.end() ? last->second : 0;
  }
  json message{{"message_id", message_id},
               {"from", BotUser()},
               {"chat", json{{"id", *chat}, {"type", *chat < 0 ? "group" : "private"}}},
               {"date", NowS()}};
  json query{{"id", query_id},
             {"from", User(ControlInt(req, "from").value_or(*chat))},
             {"message", message},
             {"chat_instance", std::to_string(*chat)},
             {"data", req["data"]}};
  // Opens the query, so that AnswerCallbackQuery will accept its id once.
  open_queries_.insert(query_id);
  const int64_t id = Enqueue(json{{"callback_query", query}}, true);
  return ControlOk(json{{"update_id", id}, {"callback_query_id", query_id}});
}

HttpReply Emulator::QueueSticker(const json& req) {
  auto chat = ControlInt(req, "chat");
  if (!chat) return ControlError("\"chat\" (integer) is required");
  std::lock_guard lock(mu_);
  json msg = NewMessage(*chat, req);
  // Built from the message id, so each sticker gets its own. No file is registered for it here, so
  // getFile refuses it unless a test adds one.
  const std::string file_id = "sticker-" + std::to_string(msg["message_id"].get<int64_t>());
  msg["sticker"] = json{{"file_id", file_id}, {"file_unique_id", "u-" + file_id},
                        {"type", "regular"},  {"width", 512},
                        {"height", 512},      {"is_animated", false},
                        {"is_video", false},  {"emoji", "👍"}};
  const int64_t message_id = msg["message_id"].get<int64_t>();
  const int64_t id = Enqueue(json{{"message", msg}}, true);
  return ControlOk(json{{"update_id", id}, {"message_id", message_id}});
}

// Queues any JSON value without checking it, so tests can send malformed updates.
HttpReply Emulator::QueueRaw(const json& update, bool assign_id) {
  std::lock_guard lock(mu_);
  if (update.is_object()) {
    auto cb = update.find("callback_query");
    if (cb != update.end() && cb->is_object() && cb->contains("id") && (*cb)["id"].is_string()) {
      // A hand-written callback query must be opened too, or the bot's answer to it would be
      // refused.
      open_queries_.insert((*cb)["id"].get<std::string>());
    }
  }
  const int64_t id = Enqueue(update, assign_id);
  return ControlOk(json{{"update_id", id}});
}

// ---- inspection and canned replies -----------------------------------------------

HttpReply Emulator::Calls(const std::string& method, int64_t after, int64_t wait_ms) {
  std::unique_lock lock(mu_);
  // An empty method selects all calls.
  const std::string want = Lower(method);
  auto select = [&] {
    json list = json::array();
    // Starts at the first call with a seq above after; calls_ is sorted by seq, so a binary search
    // finds it.
    auto it = std::upper_bound(calls_.begin(), calls_.end(), after, [](int64_t s, const Call& c) { return s < c.seq; });
    for (; it != calls_.end(); ++it) {
      if (!want.empty() && Lower(it->method) != want) continue;
      list.push_back(CallJson(it->seq, it->method, it->body, it->raw, it->status, it->overridden, it->dropped,
                              it->time_ms));
    }
    return list;
  };
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(wait_ms, 0));
  json list = select();
  // Wakes on every change and selects again, since the new call may be for another method.
  while (list.empty() && !stopping_ && Clock::now() < deadline) {
    changed_.wait_until(lock, deadline);
    list = select();
  }
  // last_seq counts calls of all methods, including those the filter left out, and can serve as
  // the next "after".
  return ControlOk(json{{"calls", list}, {"last_seq", next_seq_ - 1}});
}

HttpReply Emulator::SetReply(const json& req) {
  const std::string method = ControlString(req, "method");
  if (method.empty()) return ControlError("\"method\" (string) is required");
  CannedReply c;
  c.status = static_cast<int>(ControlInt(req, "status").value_or(200));
  // A text body is sent exactly as given, so it need not be JSON; any other value is serialised.
  if (auto b = req.find("body"); b != req.end()) c.body = b->is_string() ? b->get<std::string>() : Dump(*b);
  c.content_type = ControlString(req, "content_type", "application/json");
  c.drop = req.value("close", false);
  c.hang = req.value("hang", false);
  // Missing, zero and negative counts all become 0, which means no limit on the number of uses.
  c.remaining = std::max<int64_t>(ControlInt(req, "times").value_or(0), 0);
  if (c.status < 100 || c.status > 599) return ControlError("\"status\" must be an HTTP status");
  std::lock_guard lock(mu_);
  // Replaces an earlier reply for the method together with what was left of its count.
  canned_[Lower(method)] = std::move(c);
  return ControlOk();
}

// Affects later calls only: one that is already hanging waits for Stop and does not look at
// canned_ again.
HttpReply Emulator::ResetReply(const json& req) {
  const std::string method = ControlString(req, "method");
  std::lock_guard lock(mu_);
  if (method.empty()) {
    canned_.clear();
  } else {
    canned_.erase(Lower(method));
  }
  return ControlOk();
}

HttpReply Emulator::AddFile(const std::string& file_id, const std::string& unique_id, const std::string& file_path,
                            std::string bytes) {
  if (file_id.empty() || file_path.empty()) return ControlError("\"file_id\" and \"file_path\" are required");
  std::lock_guard lock(mu_);
  // A known file id is overwritten. The default unique id has the same form as the one QueuePhoto
  // makes up for an unknown file.
  files_[file_id] = File{file_id, unique_id.empty() ? "u-" + file_id : unique_id, file_path, std::move(bytes)};
  return ControlOk();
}

// Waits until a poll is asleep or the time is up, then takes a snapshot under the same lock. A
// test can so make sure that the bot is idle before it queues something; with 0 the snapshot is
// immediate.
HttpReply Emulator::State(int64_t wait_polling_ms) {
  std::unique_lock lock(mu_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(wait_polling_ms, 0));
  while (polls_waiting_ == 0 && !stopping_ && Clock::now() < deadline) changed_.wait_until(lock, deadline);
  json pending = json::array();
  for (const Pending& p : pending_) pending.push_back(p.update);
  json canned = json::array();
  // Lists only the method names, in the lower-case form used as keys.
  for (const auto& [m, c] : canned_) canned.push_back(m);
  return ControlOk(json{{"pending", pending},
                        {"polls_waiting", polls_waiting_},
                        {"last_offset", last_offset_},
                        {"next_update_id", next_update_id_},
                        {"last_seq", next_seq_ - 1},
                        {"commands", commands_},
                        {"canned", canned}});
}

// Clears the contents but not the counters. Update, message and call numbers go on rising, so an
// offset the bot still holds does not hide new updates. A call that is waiting loses its record,
// which is why waiters look it up again with FindCall.
HttpReply Emulator::Reset() {
  std::lock_guard lock(mu_);
  pending_.clear();
  calls_.clear();
  canned_.clear();
  files_.clear();
  open_queries_.clear();
  last_message_.clear();
  commands_ = json();
  changed_.notify_all();
  return ControlOk();
}

// Ends every wait: polls and inspection calls return what they have, and hanging calls are
// dropped. The flag is never cleared here, so later calls do not block either.
void Emulator::Stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  changed_.notify_all();
}

}  // namespace tgemu

// State and behaviour of the emulated Bot API, apart from HTTP: the update
// queue with long polling, the record of every call, canned replies and the
// files that getFile serves. main.cpp maps requests onto these operations.
#pragma once

#include <condition_variable>
#include <expected>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tgemu {

// What to answer on the wire.
struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool drop = false;  // close the connection without writing anything
  bool hang = false;  // never answer: hold the call until the emulator stops
};

class Emulator {
 public:
  explicit Emulator(std::string token);

  const std::string& token() const { return token_; }
  // The bot's own user, as getMe and its messages show it.
  nlohmann::json BotUser() const;

  // ---- Bot API -------------------------------------------------------------

  // One call of a method. body is the parsed request (an object), or nullopt
  // when the request body was no JSON object; raw is the body as received,
  // kept in the record for that case. A call with another token is recorded
  // and refused with 401.
  HttpReply BotCall(const std::string& method, bool token_ok, const std::optional<nlohmann::json>& body,
                    const std::string& raw);
  // GET of a file path under /file/bot<token>/, recorded as method "download".
  HttpReply Download(const std::string& file_path, bool token_ok);

  // ---- control API (each returns the JSON reply of its endpoint) ----------

  // Messages of the person take "entities" (text) or "caption" and
  // "caption_entities" (media), and "reply_to": the id of a message in the
  // same chat, which then appears as reply_to_message.
  HttpReply QueueMessage(const nlohmann::json& req);
  HttpReply QueuePhoto(const nlohmann::json& req);
  // kind "document", "video", "audio" or "voice"; the file named by
  // "file_id" gives its size when registered.
  HttpReply QueueMedia(const std::string& kind, const nlohmann::json& req);
  // 2 to 10 photos, videos, documents or audios as one media_group_id.
  HttpReply QueueAlbum(const nlohmann::json& req);
  // Message ids for messages the web chat is about to queue, so that it can
  // show them, id and all, before the bot can answer. A queue request then
  // names one as "message_id" (an album: "message_ids").
  std::vector<int64_t> ReserveMessageIds(std::size_t n);
  // An edited_message: the person's message "message_id" with a new "text"
  // (and "entities"), or for media a new "caption" (and "caption_entities").
  HttpReply QueueEdit(const nlohmann::json& req);
  HttpReply QueueCallback(const nlohmann::json& req);
  HttpReply QueueSticker(const nlohmann::json& req);
  HttpReply QueueRaw(const nlohmann::json& update, bool assign_id);
  // Calls with seq > after whose method equals method ("" = all); with
  // wait_ms > 0 blocks until at least one such call exists or the time is up.
  HttpReply Calls(const std::string& method, int64_t after, int64_t wait_ms);
  HttpReply SetReply(const nlohmann::json& req);
  HttpReply ResetReply(const nlohmann::json& req);
  // claimed_size, when given, is the size the service reports (getFile
  // refuses a file over 20 MB by it) even where fewer bytes are served.
  HttpReply AddFile(const std::string& file_id, const std::string& unique_id, const std::string& file_path,
                    std::string bytes, std::optional<int64_t> claimed_size = std::nullopt);
  // A message of chat as the chat shows it now (after edits), with the
  // bot's reaction to it.
  HttpReply Message(int64_t chat, int64_t message_id);
  // {"allowed": false} makes setMessageReaction refuse as in a chat where
  // reactions are off; true restores them.
  HttpReply AllowReactions(const nlohmann::json& req);
  // With wait_polling_ms > 0 blocks until a getUpdates is waiting or the time is up.
  HttpReply State(int64_t wait_polling_ms);
  HttpReply Reset();

  // Told of each message the bot sent and each callback answer it gave that
  // the emulator accepted: the method in lower case, the request and the
  // "result" answered. Runs under the emulator's lock, so it must not call
  // back into it. Set before serving starts.
  using Observer = std::function<void(const std::string& method, const nlohmann::json& request,
                                      const nlohmann::json& result)>;
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  // Wakes every blocked poll and makes later polls return at once, so the
  // server's workers can be joined.
  void Stop();

 private:
  struct Queued {
    int64_t update_id;
    bool dropped;  // not among the allowed_updates of the latest poll
  };
  struct Pending {
    int64_t key;  // its update_id, or the id slot it took when it has none
    nlohmann::json update;
  };
  struct Call {
    int64_t seq;
    std::string method;
    nlohmann::json body;  // parsed request; null when it was no JSON object
    std::string raw;      // the request body when it could not be parsed
    int status = 0;       // 0 while the call is still open
    bool overridden = false;
    bool dropped = false;
    int64_t time_ms = 0;  // arrival, milliseconds since the epoch
    nlohmann::json result;  // the "result" answered to a sent message
  };
  struct CannedReply {
    int status = 200;
    std::string body;
    std::string content_type;
    bool drop = false;
    bool hang = false;
    int64_t remaining = 0;  // calls left; 0 = until reset
    int64_t after = 0;      // calls answered as usual before this reply begins
  };
  struct File {
    std::string file_id;
    std::string unique_id;
    std::string path;
    std::string bytes;
    int64_t size = 0;  // as the service reports it
  };

  // All private helpers expect mu_ to be held.
  Call& Record(const std::string& method, const std::optional<nlohmann::json>& body, const std::string& raw);
  HttpReply Finish(Call& call, HttpReply reply);
  HttpReply Observed(Call& call, const std::string& method, const nlohmann::json& request, HttpReply reply);
  std::optional<HttpReply> Canned(Call& call);
  // Canned for Bot API calls: a "hang" reply holds the call (releasing the
  // lock) until Stop, then drops the connection.
  std::optional<HttpReply> CannedOrHang(std::unique_lock<std::mutex>& lock, int64_t seq);
  HttpReply GetUpdates(std::unique_lock<std::mutex>& lock, int64_t seq, const nlohmann::json& body);
  HttpReply SendMessage(const nlohmann::json& body);
  HttpReply SetMyCommands(const nlohmann::json& body);
  HttpReply AnswerCallbackQuery(const nlohmann::json& body);
  HttpReply GetFile(const nlohmann::json& body);
  HttpReply SetMessageReaction(const nlohmann::json& body);
  Queued Enqueue(nlohmann::json update, bool assign_id);
  // Whether the latest poll's allowed_updates take an update of this shape.
  bool Wanted(const nlohmann::json& update) const;
  nlohmann::json User(int64_t id) const;  // a human chat member
  // A message of the person with the next id; content holds its kind's
  // members (text, photo, caption, ...). Checks "reply_to" of req first.
  std::expected<nlohmann::json, std::string> NewMessage(int64_t chat, const nlohmann::json& req,
                                                        const nlohmann::json& content);
  // The content members of one photo or file message of req.
  std::expected<nlohmann::json, std::string> PhotoContent(const nlohmann::json& req);
  std::expected<nlohmann::json, std::string> MediaContent(const std::string& kind, const nlohmann::json& req);
  // Queues messages built by NewMessage and remembers them.
  HttpReply QueueMessages(int64_t chat, const std::vector<nlohmann::json>& messages, const char* update_type);
  Call* FindCall(int64_t seq);

  const std::string token_;
  const int64_t bot_id_;
  Observer observer_;

  std::mutex mu_;  // guards every member below
  // Signalled when an update is queued, a call is recorded or answered, a
  // newer poll starts, and on Stop.
  std::condition_variable changed_;
  bool stopping_ = false;
  // Counters survive Reset: a running bot keeps its offset and a test keeps
  // its cursor over the calls, and neither may see numbers come round again.
  int64_t next_update_id_ = 1;
  int64_t next_seq_ = 1;
  int64_t next_message_id_ = 1;
  int64_t next_query_ = 1;
  std::vector<Pending> pending_;  // ordered by key
  std::vector<Call> calls_;       // ordered by seq
  std::map<std::string, CannedReply> canned_;  // by lower-cased method
  std::map<std::string, File> files_;          // by file_id
  std::set<std::string> open_queries_;         // callback query ids not yet answered
  std::map<int64_t, int64_t> last_message_;    // chat -> message_id of the bot's last message there
  // Every message in a chat, the person's and the bot's, as last edited:
  // replies quote them, edits change them, reactions need them.
  std::map<std::pair<int64_t, int64_t>, nlohmann::json> messages_;
  std::map<std::pair<int64_t, int64_t>, nlohmann::json> reactions_;  // the bot's reaction list per message
  bool reactions_allowed_ = true;
  std::set<std::string> allowed_updates_;  // of the latest poll that named them; empty = the service's default
  int64_t next_media_group_ = 1;
  std::set<int64_t> reserved_ids_;
  nlohmann::json commands_;                    // last accepted setMyCommands list
  int64_t poll_generation_ = 0;  // a newer getUpdates ends an older one, as the service does
  int polls_waiting_ = 0;
  int64_t last_offset_ = 0;  // offset of the latest getUpdates
};

}  // namespace tgemu

// Test support for end-to-end tests: temp folders, free ports, child programs
// with captured output, and a driver for the Bot API emulator (tgemu).
//
// Emulator control endpoints this driver wraps (all under /_emu/, JSON):
//   POST updates/message  {"chat","text","from"?}        -> {"update_id","message_id"}
//   POST updates/photo    {"chat","photo":[ids],"caption"?} -> {"update_id","message_id"}
//   POST updates/callback {"chat","data","from"?,"id"?,"message_id"?}
//                                                         -> {"update_id","callback_query_id"}
//   POST updates/sticker  {"chat","from"?}                -> {"update_id","message_id"}
//   POST updates/document|video|audio|voice {"chat","file_id",...}, updates/album
//        {"chat","items"}, updates/edit {"chat","message_id","text"|"caption",...}
//   POST reactions {"allowed"}   GET message?chat=&message_id= -> {"message","reaction"}
//   POST updates/raw[?assign_id=false]  any JSON value    -> {"update_id"}
//   GET  calls?method=&after=&wait_ms=  -> {"calls":[{"seq","method","body","status",
//                                          "overridden","dropped","time_ms"}],"last_seq"}
//   POST replies {"method","status","body","content_type"?,"times"?,"close"?,"hang"?}
//   POST replies/reset {"method"?}
//   POST files?file_id=&file_unique_id=&file_path=  (raw bytes as body)
//   GET  state?wait_polling_ms=  -> {"pending","polls_waiting","last_offset",...}
//   POST reset
// Every reply carries "ok"; a fault answers 400 {"ok":false,"error":"..."}.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"

namespace testsupport {

// ---- temp folders and ports ---------------------------------------------------

// A fresh folder under the system's temp folder, removed with everything in
// it when the owner goes. Move-only.
class TempDir {
 public:
  // Fails with "create temp folder: <cause>".
  static std::expected<TempDir, std::string> Create(std::string_view prefix = "corvel");

  TempDir() = default;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string Join(std::string_view rel) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that a server could listen on a moment ago, and
// that no other test given one by this function holds while this process
// lives; 0 when none could be found.
int FreePort();

// ---- child programs ---------------------------------------------------------------

struct ChildOptions {
  std::string path;                // executable
  std::vector<std::string> args;   // arguments after the program name
  std::string work_dir;            // "" keeps the caller's
  std::vector<std::pair<std::string, std::string>> env_set;  // on top of the inherited environment
  std::vector<std::string> env_unset;
};

// A program running in its own process group with standard output and error
// going to one file in a temp folder of its own. Move-only; the destructor
// kills the process tree if it still runs, and removes the output.
class ChildProgram {
 public:
  // Fails when the temp folder cannot be made or the program cannot start.
  static std::expected<ChildProgram, std::string> Start(const ChildOptions& opts);

  ChildProgram() = default;
  ChildProgram(ChildProgram&&) noexcept = default;
  ChildProgram& operator=(ChildProgram&& other) noexcept;
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram();

  int64_t pid() const { return proc_.pid(); }
  // Everything the program has written so far (both streams).
  std::string Output() const;
  // Waits for a complete output line that contains needle and starts at
  // byte from or later (pass Output().size() to skip what is there). Returns
  // the line without its line feed, or nullopt at the deadline or when the
  // program has ended without printing it.
  std::optional<std::string> WaitForLine(std::string_view needle, std::chrono::milliseconds timeout,
                                         std::size_t from = 0) const;
  // The same for a line that re.search()es.
  std::optional<std::string> WaitForMatch(const std::regex& re, std::chrono::milliseconds timeout,
                                          std::size_t from = 0) const;

  // Signals as Ctrl+C or a termination request; false when it has ended.
  bool Interrupt();
  bool Terminate();
  // Kills the whole process tree at once.
  bool Kill();
  // Waits up to timeout for the end; nullopt while it still runs.
  std::optional<platform::ExitStatus> WaitExit(std::chrono::milliseconds timeout);
  // False once it has ended (it is then reaped).
  bool Running() const;

 private:
  template <class Match>
  std::optional<std::string> WaitFor(Match match, std::chrono::milliseconds timeout, std::size_t from) const;

  TempDir dir_;
  std::string out_path_;
  // Reaping an ended child changes nothing a caller can see, so the const
  // waits may do it.
  mutable platform::Process proc_;
  mutable std::optional<platform::ExitStatus> status_;
};

// ---- the Bot API emulator ---------------------------------------------------------

inline constexpr std::string_view kTestToken = "123:TESTTOKEN";

// One recorded Bot API call.
struct Call {
  int64_t seq = 0;
  std::string method;
  nlohmann::json body;      // the request; null when it was no JSON object
  int status = 0;           // HTTP status answered; 0 while open or when dropped
  bool overridden = false;  // answered by a canned reply
  bool dropped = false;     // connection closed without an answer
  nlohmann::json result;    // "result" of an accepted sendMessage and the like; null otherwise
};

// A message of the person as queued.
struct Sent {
  int64_t update_id = 0;
  int64_t message_id = 0;
  // The bot's allowed_updates leave this kind out: the service never makes
  // the update, so the bot will not see it.
  bool dropped = false;
};

// Optional parts of a text or photo message of the person.
struct MessageOptions {
  nlohmann::json entities;          // MessageEntity list (UTF-16 offsets); of the caption for a photo
  std::optional<int64_t> reply_to;  // message_id in the same chat it replies to
  std::optional<int64_t> from;
};

// A document, video, audio or voice message. Register file_id with AddFile
// so that getFile and the download work; its size is then the file's.
struct FileMessage {
  std::string file_id;
  std::string file_name;  // document, video, audio
  std::string mime_type;  // "" = the emulator's default for the kind
  std::optional<int64_t> file_size;  // only for a file_id that is not registered
  int64_t duration = 0;              // video, audio, voice; 0 = 1 s
  int64_t width = 0, height = 0;     // video; 0 = 1280x720
  std::string caption;
  nlohmann::json caption_entities;
  std::optional<int64_t> reply_to;
};

// One part of an album: "photo" (queued as file_id + "_thumb" and file_id,
// as SendPhoto does), "video", "document" or "audio".
struct AlbumItem {
  std::string type;
  std::string file_id;
  std::string caption;
  nlohmann::json caption_entities;
  std::string file_name;
  std::string mime_type;
};

struct Album {
  std::vector<Sent> parts;  // in message order
  std::string media_group_id;
};

// A message the bot sent and the emulator delivered.
struct BotMessage {
  nlohmann::json request;  // the sendMessage body: text, parse_mode, reply_markup (force_reply too), ...
  nlohmann::json message;  // the Message answered: message_id, reply_to_message, ...
  int64_t message_id = 0;
};

// Runs tgemu and drives its control API. Move-only; the destructor stops the
// emulator if it still runs. Faults of control calls in operations that
// return no expected, and an emulator that does not end cleanly in the
// destructor, are reported with ADD_FAILURE, so they fail the running test.
class TgEmu {
 public:
  // Starts binary (tests built with NEEDS tgemu get it as TGEMU_BIN) with the
  // token, on port or any free one, and waits for its listening line.
  static std::expected<TgEmu, std::string> Start(std::string binary, std::string token = std::string(kTestToken),
                                                 int port = 0);

  TgEmu() = default;
  TgEmu(TgEmu&&) noexcept = default;
  TgEmu& operator=(TgEmu&&) noexcept = default;
  TgEmu(const TgEmu&) = delete;
  TgEmu& operator=(const TgEmu&) = delete;
  ~TgEmu();

  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // "http://127.0.0.1:PORT": the Bot API base the bot is given.
  std::string base_url() const;
  const ChildProgram& process() const { return child_; }
  // Stops with SIGTERM; fails unless it exits with code 0 within timeout.
  std::expected<void, std::string> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Updates; each returns the update_id it was queued under. SendPhoto queues
  // two sizes, file_id + "_thumb" and then file_id (the largest, last).
  std::expected<int64_t, std::string> SendText(int64_t chat, std::string_view text,
                                               std::optional<int64_t> from = std::nullopt);
  std::expected<int64_t, std::string> SendPhoto(int64_t chat, std::string_view file_id, std::string_view caption = "");
  // A button press on the bot's latest message in chat; returns the query id.
  std::expected<std::string, std::string> PressButton(int64_t chat, std::string_view data);
  std::expected<int64_t, std::string> SendSticker(int64_t chat);

  // The same with the message's id and more of its parts. A photo queues two
  // sizes as SendPhoto does; opts.entities are the caption's.
  std::expected<Sent, std::string> SendMessage(int64_t chat, std::string_view text, const MessageOptions& opts = {});
  std::expected<Sent, std::string> SendPhotoMessage(int64_t chat, std::string_view file_id,
                                                    std::string_view caption = "", const MessageOptions& opts = {});
  // kind: "document", "video", "audio" or "voice".
  std::expected<Sent, std::string> SendFile(int64_t chat, std::string_view kind, const FileMessage& file);
  std::expected<Sent, std::string> SendDocument(int64_t chat, const FileMessage& f) { return SendFile(chat, "document", f); }
  std::expected<Sent, std::string> SendVideo(int64_t chat, const FileMessage& f) { return SendFile(chat, "video", f); }
  std::expected<Sent, std::string> SendAudio(int64_t chat, const FileMessage& f) { return SendFile(chat, "audio", f); }
  std::expected<Sent, std::string> SendVoice(int64_t chat, const FileMessage& f) { return SendFile(chat, "voice", f); }
  // 2 to 10 parts sharing one media_group_id; reply_to goes on the first.
  std::expected<Album, std::string> SendAlbum(int64_t chat, const std::vector<AlbumItem>& items,
                                              std::optional<int64_t> reply_to = std::nullopt);
  // An edited_message: the person changes the text of their message
  // message_id, or the caption of their photo or file message.
  std::expected<Sent, std::string> EditText(int64_t chat, int64_t message_id, std::string_view text,
                                            const nlohmann::json& entities = nullptr);
  std::expected<Sent, std::string> EditCaption(int64_t chat, int64_t message_id, std::string_view caption,
                                               const nlohmann::json& entities = nullptr);

  // A message of chat as it stands now (edits applied), the person's or the bot's.
  std::expected<nlohmann::json, std::string> MessageInChat(int64_t chat, int64_t message_id) const;
  // The bot's reaction on a message: a list of ReactionType objects, empty
  // when there is none.
  std::expected<nlohmann::json, std::string> Reaction(int64_t chat, int64_t message_id) const;
  // The emoji of the bot's reaction once there is one, within timeout.
  std::optional<std::string> WaitReaction(int64_t chat, int64_t message_id, std::chrono::milliseconds timeout) const;
  // false: setMessageReaction refuses as in a chat where reactions are off.
  std::expected<void, std::string> AllowReactions(bool allowed);
  // Any JSON value as one update; an object without "update_id" gets the next
  // id unless assign_id is false.
  std::expected<int64_t, std::string> SendRaw(const nlohmann::json& update, bool assign_id = true);

  // Recorded calls of method ("" = all) with seq > after_seq.
  std::vector<Call> Calls(std::string_view method = {}, int64_t after_seq = 0) const;
  // The first call of method after after_seq for which pred holds (no pred:
  // any), waiting up to timeout.
  std::optional<Call> WaitCall(std::string_view method, const std::function<bool(const Call&)>& pred,
                               std::chrono::milliseconds timeout, int64_t after_seq = 0) const;
  // The next sendMessage body to chat that the emulator delivered and that no
  // earlier WaitReply returned, so replies can be read one after another.
  // Rejected sendMessage calls to the chat are passed over with a note on
  // stderr (a real chat would not show them).
  std::optional<nlohmann::json> WaitReply(int64_t chat, std::chrono::milliseconds timeout);
  // The same, with the message the chat got (its id, for a reply to it).
  // Shares WaitReply's place: the two read the same sequence of replies.
  std::optional<BotMessage> WaitBotMessage(int64_t chat, std::chrono::milliseconds timeout);
  // A getUpdates call asking for exactly offset (after after_seq).
  std::optional<Call> WaitGetUpdates(int64_t offset, std::chrono::milliseconds timeout, int64_t after_seq = 0) const;
  // The offset of the latest getUpdates, nullopt before the first one.
  std::optional<int64_t> LastGetUpdatesOffset() const;
  // True once a getUpdates is blocked waiting for updates.
  bool WaitPolling(std::chrono::milliseconds timeout) const;

  // Answers the next times calls of method (0 = until reset) with status and
  // body (any bytes: an HTML page, truncated JSON, ...).
  std::expected<void, std::string> SetReply(std::string_view method, int status, std::string_view body, int times = 0,
                                            std::string_view content_type = "application/json");
  // Closes the connection of the next times calls of method without answering.
  std::expected<void, std::string> CloseConnection(std::string_view method, int times = 0);
  // Never answers the next times calls of method (held open until the
  // emulator stops); the first after calls are answered as usual, so a
  // program can be held inside an exact call.
  std::expected<void, std::string> Hang(std::string_view method, int times = 0, int after = 0);
  // Back to normal answers for method ("" = all methods).
  std::expected<void, std::string> ResetReply(std::string_view method = {});
  // Makes getFile know file_id and the download path serve bytes.
  std::expected<void, std::string> AddFile(std::string_view file_id, std::string_view unique_id,
                                           std::string_view file_path, std::string_view bytes);
  // The same for a file the service reports as claimed_size bytes (getFile
  // refuses one over 20 MB), whatever bytes stand in for it.
  std::expected<void, std::string> AddFile(std::string_view file_id, std::string_view unique_id,
                                           std::string_view file_path, std::string_view bytes, int64_t claimed_size);
  // Forgets updates, calls, canned replies and files.
  std::expected<void, std::string> Reset();

  // One control request: verb "GET" or "POST", path below /_emu/ (query
  // included), JSON body for POST. Returns the decoded reply; fails on a
  // transport fault or "ok" false.
  std::expected<nlohmann::json, std::string> Control(std::string_view verb, std::string_view path,
                                                     const nlohmann::json& body = nlohmann::json::object(),
                                                     std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const;

 private:
  std::vector<Call> FetchCalls(std::string_view method, int64_t after_seq, std::chrono::milliseconds wait,
                               bool* failed) const;

  ChildProgram child_;
  std::string token_;
  int port_ = 0;
  std::map<int64_t, int64_t> reply_cursor_;  // chat -> seq of the last sendMessage WaitReply passed
};

// Starts the emulator the test binary was built with (corvel_test ... NEEDS tgemu).
#ifdef TGEMU_BIN
inline std::expected<TgEmu, std::string> StartTgEmu(std::string token = std::string(kTestToken), int port = 0) {
  return TgEmu::Start(TGEMU_BIN, std::move(token), port);
}
#endif

}  // namespace testsupport

/*
 * Runs programs as children whose output goes to a log file, and drives an emulator started that
 * way through JSON requests on loopback. Starting it means spawning the binary, waiting for its
 * listening line in the log and reading the port from it. After that the methods build a body or
 * query and pass it through one HTTP helper, which turns transport errors and refusals into error
 * strings. The waiting methods fetch recorded calls after a sequence number and move that cursor
 * on, so a call already examined is not examined twice. Temp folders and child processes are owned
 * by move-only style objects that clean up when destroyed.
 */
#include "tests/support/tgemu.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
// On Windows the library brings in <windows.h>, whose SendMessage macro
// would rename the method defined below.
#undef SendMessage

#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/sockets.hpp"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Output files are re-read at this pace while a line is awaited.
constexpr milliseconds kOutputPoll{10};
// The emulator prints its line within milliseconds; the margin is for
// sanitizer builds on a loaded machine.
constexpr milliseconds kStartTimeout{15000};

// Clamped at zero, so a deadline that has passed turns into a look without waiting instead of a
// negative wait. Fractions are cut: 0.9 ms left counts as 0.
milliseconds Left(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

std::string Describe(const platform::ExitStatus& s) {
  return s.exited ? "exit code " + std::to_string(s.code) : "signal " + std::to_string(s.code);
}

// One request to the emulator's control side; a fresh connection each time,
// so no idle connection outlives the test.
std::expected<json, std::string> Exchange(int port, std::string_view verb, const std::string& path,
                                          const std::string& body, const char* content_type, milliseconds wait) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(2, 0);
  // The emulator may hold its answer for the whole of wait, so the client allows ten seconds more.
  // A wait of 2500 ms gives 12500 ms, passed on as 12 s and 500000 microseconds.
  const auto read_timeout = wait + milliseconds(10000);
  cli.set_read_timeout(read_timeout.count() / 1000, (read_timeout.count() % 1000) * 1000);
  cli.set_write_timeout(5, 0);
  const std::string what = std::string(verb) + " " + path;
  // Any verb other than GET is sent as a POST. For GET the body and content type are ignored, so
  // callers may pass whatever they have.
  httplib::Result res = verb == "GET" ? cli.Get(path) : cli.Post(path, body, content_type);
  if (!res) return std::unexpected(what + ": " + httplib::to_string(res.error()));
  // With exceptions turned off, malformed text parses to a discarded value, which is no object and
  // so ends in the same error as a reply of the wrong shape.
  json j = json::parse(res->body, nullptr, false);
  if (!j.is_object()) return std::unexpected(what + ": reply is no JSON object: " + res->body);
  // The "ok" member decides, not the HTTP status; a reply without it counts as refused.
  if (!j.value("ok", false)) {
    return std::unexpected(what + ": " + (j.contains("error") ? j["error"].dump() : res->body));
  }
  return j;
}

std::string Query(std::string path, const httplib::Params& params) { return httplib::append_query_params(path, params); }

// A chat_id may come as a number or as decimal text, so both 42 and "42" match chat 42. Text such
// as "@name" matches no chat.
bool ToChat(const json& body, int64_t chat) {
  if (!body.is_object() || !body.contains("chat_id")) return false;
  const json& id = body["chat_id"];
  if (id.is_number_integer()) return id.get<int64_t>() == chat;
  return id.is_string() && id.get<std::string>() == std::to_string(chat);
}

}  // namespace

// ---- TempDir ----------------------------------------------------------------------

std::expected<TempDir, std::string> TempDir::Create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected("create temp folder: " + ec.message());
  std::mt19937_64 gen(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ostringstream name;
    name << prefix << "-" << std::hex << gen();
    const fs::path dir = base / name.str();
    // False without an error means that the folder exists already, so another name is tried. Only
    // a folder made by this very call is taken, because the destructor deletes it with all its
    // content.
    if (fs::create_directory(dir, ec)) {
      TempDir t;
      t.path_ = dir.string();
      return t;
    }
    if (ec) return std::unexpected("create temp folder " + dir.string() + ": " + ec.message());
  }
  return std::unexpected("create temp folder: no unused name found");
}

// A moved-from string need not be empty. Were the path left in place, both objects would delete
// the same folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder held so far moves into old and is deleted when this block ends, after path_ has
    // taken the new one.
    TempDir old(std::move(*this));
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  // An empty path marks an object that owns no folder, either default-made or moved from.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) std::cerr << "remove temp folder " << path_ << ": " << ec.message() << "\n";
}

// An absolute rel replaces the folder instead of landing below it, as the / operator of fs::path
// defines.
std::string TempDir::Join(std::string_view rel) const { return (fs::path(path_) / rel).string(); }

// ---- FreePort ---------------------------------------------------------------------

namespace {

// Where FreePort looks: below the range the system hands out for outgoing
// connections and port-0 binds, so no client socket, lingering or not, and
// no other program's port-0 listener sits on a port it gave.
std::pair<int, int> TestPortRange() {
  // The range is half-open: high itself is not given out.
  int low = 20000, high = 32768;
#ifndef _WIN32
  // The first number in this file is where the system's own range starts. Where the file cannot be
  // read, the defaults stand. A start of 32768 changes nothing, 25000 leaves 20000 to 24999, and
  // 1024 puts high below low, which FreePort takes as no room.
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  if (in >> first && first > 0 && first < high) high = first;
#endif
  return {low, high};
}

}  // namespace

int FreePort() {
  // Each port given is locked for the rest of this process's life, so the
  // tests that run at once (in any build folder) never get the same one.
  static std::mutex mu;
  // Static, so the locks outlive the call that took them; the vector is only touched under mu.
  static std::vector<platform::FileLock> held;
  static std::mt19937 rng(std::random_device{}());
  const auto [low, high] = TestPortRange();
  std::lock_guard lock(mu);
  // A range of fewer than 1000 ports is not searched: a system range starting at 20500 leaves 500
  // and goes straight to the fallback.
  if (high - low >= 1000) {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / "corvel-test-ports";
    fs::create_directories(dir, ec);
    for (int tries = 0; tries < 200; ++tries) {
      // With 20000 and 32768 the remainder runs from 0 to 12767, so the port lies between 20000
      // and 32767.
      const int port = low + static_cast<int>(rng() % static_cast<unsigned>(high - low));
      auto mine = platform::FileLock::Acquire((dir / (std::to_string(port) + ".lock")).string());
      if (!mine) continue;
      // Free as a server would bind it now: nothing listens there and no
      // client's lingering socket holds it.
      if (!platform::ListenTcp("127.0.0.1", port)) continue;
      held.push_back(std::move(*mine));
      return port;
    }
  }
  // No room below the system's range: take one from it.
  auto any = platform::ListenTcp("127.0.0.1", 0);
  // Zero tells the caller that no port could be had.
  if (!any) return 0;
  return platform::LocalPort(*any).value_or(0);
}

// ---- ChildProgram -----------------------------------------------------------------

std::expected<ChildProgram, std::string> ChildProgram::Start(const ChildOptions& opts) {
  auto dir = TempDir::Create("child");
  if (!dir) return std::unexpected(dir.error());
  ChildProgram child;
  // The path is built before the folder is moved on the next line, since the move leaves dir
  // without one. The child owns the folder from then on, so a failed spawn removes it too.
  child.out_path_ = dir->Join("output.log");
  child.dir_ = std::move(*dir);
  platform::SpawnOptions spawn;
  spawn.path = opts.path;
  spawn.args = opts.args;
  spawn.work_dir = opts.work_dir;
  spawn.env_set = opts.env_set;
  spawn.env_unset = opts.env_unset;
  // A file needs no reader to keep the program from blocking, as a full pipe would, and it can be
  // read again from any offset.
  spawn.out = platform::Stream::File;
  spawn.out_file = child.out_path_;
  spawn.in = platform::Stream::Null;
  auto proc = platform::Process::Spawn(spawn);
  if (!proc) return std::unexpected(proc.error());
  child.proc_ = std::move(*proc);
  return child;
}

ChildProgram& ChildProgram::operator=(ChildProgram&& other) noexcept {
  if (this != &other) {
    ChildProgram old(std::move(*this));  // ends what this held
    dir_ = std::move(other.dir_);
    out_path_ = std::move(other.out_path_);
    proc_ = std::move(other.proc_);
    status_ = std::move(other.status_);
    // An optional that is moved from still holds a value, so it is cleared by hand; otherwise the
    // emptied object would go on reporting an exit status.
    other.status_.reset();
  }
  return *this;
}

// The members are destroyed after this body, among them the folder with the log file, so the
// program has to be gone before that.
ChildProgram::~ChildProgram() {
  if (Running()) {
    proc_.KillTree();
    proc_.Wait();
  }
}

// Reads the whole file anew on each call; a file that cannot be opened gives an empty string.
std::string ChildProgram::Output() const {
  std::ifstream in(out_path_, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the first complete line, starting at offset from, that match accepts. The file is read
// again in each round, and nullopt comes back once the program has ended or the time is up without
// such a line.
template <class Match>
std::optional<std::string> ChildProgram::WaitFor(Match match, milliseconds timeout, std::size_t from) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const bool ended = !Running();  // before reading, so the last read is complete
    const std::string out = Output();
    std::size_t pos = from;
    // An offset inside a line skips the rest of that line. In "ab\ncd\nef\n", offset 3 follows a
    // newline and keeps "cd", while offset 4 moves on to 6, the start of "ef". This is worked out
    // again each round, as the newline may not have been written yet.
    if (pos > 0 && pos <= out.size() && out[pos - 1] != '\n') {
      const std::size_t nl = out.find('\n', pos);
      pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    while (pos < out.size()) {
      const std::size_t nl = out.find('\n', pos);
      if (nl == std::string::npos) break;  // a line still being written
      std::string line = out.substr(pos, nl - pos);
      if (match(line)) return line;
      pos = nl + 1;
    }
    // Tested after the search, so even a zero timeout looks through the output once.
    if (ended || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min(kOutputPoll, Left(deadline)));
  }
}

std::optional<std::string> ChildProgram::WaitForLine(std::string_view needle, milliseconds timeout,
                                                     std::size_t from) const {
  return WaitFor([needle](const std::string& line) { return line.find(needle) != std::string::npos; }, timeout, from);
}

std::optional<std::string> ChildProgram::WaitForMatch(const std::regex& re, milliseconds timeout,
                                                      std::size_t from) const {
  return WaitFor([&re](const std::string& line) { return std::regex_search(line, re); }, timeout, from);
}

// Running refreshes the exit status first, so these three return false for a program that has
// already ended and send it nothing.
bool ChildProgram::Interrupt() { return Running() && proc_.Interrupt(); }
bool ChildProgram::Terminate() { return Running() && proc_.Terminate(); }
bool ChildProgram::Kill() { return Running() && proc_.KillTree(); }

// The status is kept once known, so later calls return it without asking the process again.
// Nullopt means either that nothing was started or that the program outlasted the timeout.
std::optional<platform::ExitStatus> ChildProgram::WaitExit(milliseconds timeout) {
  if (status_) return status_;
  if (!proc_.valid()) return std::nullopt;
  status_ = proc_.WaitFor(timeout);
  return status_;
}

// Although const, this stores the exit status as soon as it sees one. WaitExit later returns that
// stored value, so checking here does not lose it.
bool ChildProgram::Running() const {
  if (status_ || !proc_.valid()) return false;
  status_ = proc_.WaitFor(milliseconds(0));
  return !status_;
}

// ---- TgEmu ------------------------------------------------------------------------

std::expected<TgEmu, std::string> TgEmu::Start(std::string binary, std::string token, int port) {
  auto child = ChildProgram::Start(ChildOptions{
      .path = binary,
      .args = {"--token", token, "--host", "127.0.0.1", "--port", std::to_string(port)},
  });
  if (!child) return std::unexpected("start tgemu: " + child.error());
  static const std::regex kListening(R"(^tgemu listening on 127\.0\.0\.1:(\d+)$)");
  auto line = child->WaitForMatch(kListening, kStartTimeout);
  // A zero wait tells a program that died from one that is merely slow. Returning then destroys
  // child, which kills it if it still runs.
  if (!line) {
    const auto status = child->WaitExit(milliseconds(0));
    return std::unexpected("start tgemu: no listening line (" +
                           (status ? Describe(*status) : std::string("still running")) + "); output:\n" +
                           child->Output());
  }
  // The match holds iterators into *line, so line has to stay alive and unchanged while m is used.
  std::smatch m;
  std::regex_search(*line, m, kListening);
  TgEmu emu;
  emu.port_ = std::stoi(m[1].str());
  emu.token_ = std::move(token);
  emu.child_ = std::move(*child);
  return emu;
}

// A destructor cannot return an error, so a failed stop is recorded as a test failure. An emulator
// that has ended before is not judged here.
TgEmu::~TgEmu() {
  if (!child_.Running()) return;
  if (auto stopped = Stop(); !stopped) ADD_FAILURE() << stopped.error();
}

std::expected<void, std::string> TgEmu::Stop(milliseconds timeout) {
  // Neither running nor holding an exit status means that nothing was started. One that ended
  // earlier passes this test, and its stored status is judged below.
  if (!child_.Running() && !child_.WaitExit(milliseconds(0))) return std::unexpected("stop tgemu: not started");
  child_.Terminate();
  auto status = child_.WaitExit(timeout);
  if (!status) {
    child_.Kill();
    // Even when the kill works the result stays an error, since the emulator did not end by itself
    // within the timeout.
    status = child_.WaitExit(milliseconds(5000));
    return std::unexpected("stop tgemu: still running after " + std::to_string(timeout.count()) +
                           " ms, killed; output:\n" + child_.Output());
  }
  if (!status->exited || status->code != 0) {
    return std::unexpected("stop tgemu: ended with " + Describe(*status) + "; output:\n" + child_.Output());
  }
  return {};
}

std::string TgEmu::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// The path is relative to /_emu/. Here wait only lengthens the client's read timeout; a caller
// that wants the emulator to wait must also say so in the query.
std::expected<json, std::string> TgEmu::Control(std::string_view verb, std::string_view path, const json& body,
                                                milliseconds wait) const {
  return Exchange(port_, verb, "/_emu/" + std::string(path), body.dump(), "application/json", wait);
}

namespace {

// Hands a failed reply's error through unchanged, so callers can wrap a Control call directly and
// need no check of their own.
template <class T>
std::expected<T, std::string> Member(const std::expected<json, std::string>& reply, const char* key) {
  if (!reply) return std::unexpected(reply.error());
  if (!reply->contains(key)) return std::unexpected(std::string("control reply lacks ") + key + ": " + reply->dump());
  return (*reply)[key].get<T>();
}

}  // namespace

std::expected<int64_t, std::string> TgEmu::SendText(int64_t chat, std::string_view text, std::optional<int64_t> from) {
  json body{{"chat", chat}, {"text", text}};
  if (from) body["from"] = *from;
  return Member<int64_t>(Control("POST", "updates/message", body), "update_id");
}

std::expected<int64_t, std::string> TgEmu::SendPhoto(int64_t chat, std::string_view file_id, std::string_view caption) {
  json body{{"chat", chat}, {"photo", json::array({std::string(file_id) + "_thumb", std::string(file_id)})}};
  if (!caption.empty()) body["caption"] = caption;
  return Member<int64_t>(Control("POST", "updates/photo", body), "update_id");
}

std::expected<std::string, std::string> TgEmu::PressButton(int64_t chat, std::string_view data) {
  return Member<std::string>(Control("POST", "updates/callback", json{{"chat", chat}, {"data", data}}),
                             "callback_query_id");
}

std::expected<int64_t, std::string> TgEmu::SendSticker(int64_t chat) {
  return Member<int64_t>(Control("POST", "updates/sticker", json{{"chat", chat}}), "update_id");
}

namespace {

// Both ids must be present, or the reply is an error. "dropped" is judged by its presence alone,
// whatever its value.
std::expected<Sent, std::string> ToSent(const std::expected<json, std::string>& reply) {
  if (!reply) return std::unexpected(reply.error());
  if (!reply->contains("update_id") || !reply->contains("message_id")) {
    return std::unexpected("control reply lacks update_id or message_id: " + reply->dump());
  }
  return Sent{(*reply)["update_id"].get<int64_t>(), (*reply)["message_id"].get<int64_t>(), reply->contains("dropped")};
}

void PutReply(json& body, std::optional<int64_t> reply_to) {
  if (reply_to) body["reply_to"] = *reply_to;
}

// Entities mark stretches of the caption, so they are left out along with an empty one.
void PutCaption(json& body, std::string_view caption, const json& entities) {
  if (caption.empty()) return;
  body["caption"] = caption;
  if (!entities.is_null()) body["caption_entities"] = entities;
}

// The members a file message and an album part share.
void PutFile(json& body, const std::string& file_name, const std::string& mime_type) {
  if (!file_name.empty()) body["file_name"] = file_name;
  if (!mime_type.empty()) body["mime_type"] = mime_type;
}

// Gives one picture two ids, with the caller's own id last: "p1" becomes ["p1_thumb", "p1"].
json PhotoSizes(std::string_view file_id) {
  return json::array({std::string(file_id) + "_thumb", std::string(file_id)});
}

}  // namespace

std::expected<Sent, std::string> TgEmu::SendMessage(int64_t chat, std::string_view text, const MessageOptions& opts) {
  json body{{"chat", chat}, {"text", text}};
  // Unset options are left out of the body altogether; they are not sent as null.
  if (!opts.entities.is_null()) body["entities"] = opts.entities;
  if (opts.from) body["from"] = *opts.from;
  PutReply(body, opts.reply_to);
  return ToSent(Control("POST", "updates/message", body));
}

std::expected<Sent, std::string> TgEmu::SendPhotoMessage(int64_t chat, std::string_view file_id,
                                                         std::string_view caption, const MessageOptions& opts) {
  json body{{"chat", chat}, {"photo", PhotoSizes(file_id)}};
  PutCaption(body, caption, opts.entities);
  if (opts.from) body["from"] = *opts.from;
  PutReply(body, opts.reply_to);
  return ToSent(Control("POST", "updates/photo", body));
}

// The kind becomes the last part of the path, so "voice" posts to updates/voice. Duration, width
// and height are sent only above zero, whereas file_size is optional and goes out even when it is
// 0.
std::expected<Sent, std::string> TgEmu::SendFile(int64_t chat, std::string_view kind, const FileMessage& f) {
  json body{{"chat", chat}, {"file_id", f.file_id}};
  PutFile(body, f.file_name, f.mime_type);
  if (f.file_size) body["file_size"] = *f.file_size;
  if (f.duration > 0) body["duration"] = f.duration;
  if (f.width > 0) body["width"] = f.width;
  if (f.height > 0) body["height"] = f.height;
  PutCaption(body, f.caption, f.caption_entities);
  PutReply(body, f.reply_to);
  return ToSent(Control("POST", "updates/" + std::string(kind), body));
}

std::expected<Album, std::string> TgEmu::SendAlbum(int64_t chat, const std::vector<AlbumItem>& items,
                                                   std::optional<int64_t> reply_to) {
  json list = json::array();
  for (const AlbumItem& item : items) {
    json part{{"type", item.type}};
    // A photo part carries a list of sizes, any other type a single file_id. The file name and
    // MIME type of a photo item are not sent.
    if (item.type == "photo") {
      part["photo"] = PhotoSizes(item.file_id);
    } else {
      part["file_id"] = item.file_id;
      PutFile(part, item.file_name, item.mime_type);
    }
    PutCaption(part, item.caption, item.caption_entities);
    list.push_back(std::move(part));
  }
  json body{{"chat", chat}, {"items", list}};
  PutReply(body, reply_to);
  auto reply = Control("POST", "updates/album", body);
  if (!reply) return std::unexpected(reply.error());
  Album album;
  album.media_group_id = reply->value("media_group_id", "");
  // A missing list is added as null by the [] operator and has size 0, so such a reply yields an
  // album without parts, not an error.
  const json& updates = (*reply)["update_ids"];
  const json& messages = (*reply)["message_ids"];
  // The lists are paired by position up to the shorter one: three update ids and two message ids
  // give two parts. The dropped mark belongs to the reply and so applies to each part.
  for (std::size_t i = 0; i < updates.size() && i < messages.size(); ++i) {
    album.parts.push_back(Sent{updates[i].get<int64_t>(), messages[i].get<int64_t>(), reply->contains("dropped")});
  }
  return album;
}

std::expected<Sent, std::string> TgEmu::EditText(int64_t chat, int64_t message_id, std::string_view text,
                                                 const json& entities) {
  json body{{"chat", chat}, {"message_id", message_id}, {"text", text}};
  if (!entities.is_null()) body["entities"] = entities;
  return ToSent(Control("POST", "updates/edit", body));
}

// Posts to the same path as EditText; the "caption" member in place of "text" makes the
// difference. An empty caption is sent as well, unlike with PutCaption.
std::expected<Sent, std::string> TgEmu::EditCaption(int64_t chat, int64_t message_id, std::string_view caption,
                                                    const json& entities) {
  json body{{"chat", chat}, {"message_id", message_id}, {"caption", caption}};
  if (!entities.is_null()) body["caption_entities"] = entities;
  return ToSent(Control("POST", "updates/edit", body));
}

std::expected<json, std::string> TgEmu::MessageInChat(int64_t chat, int64_t message_id) const {
  return Member<json>(Control("GET", Query("message", {{"chat", std::to_string(chat)},
                                                       {"message_id", std::to_string(message_id)}})),
                      "message");
}

std::expected<json, std::string> TgEmu::Reaction(int64_t chat, int64_t message_id) const {
  return Member<json>(Control("GET", Query("message", {{"chat", std::to_string(chat)},
                                                       {"message_id", std::to_string(message_id)}})),
                      "reaction");
}

std::optional<std::string> TgEmu::WaitReaction(int64_t chat, int64_t message_id, milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Each setMessageReaction is a recorded call: wait for the next one, then look.
  int64_t cursor = 0;
  for (;;) {
    // The present state is read before any waiting, so a reaction set before this call is found at
    // once. An entry without an emoji gives an empty string.
    auto reaction = Reaction(chat, message_id);
    if (!reaction) {
      ADD_FAILURE() << "tgemu: " << reaction.error();
      return std::nullopt;
    }
    if (!reaction->empty() && (*reaction)[0].is_object()) return (*reaction)[0].value("emoji", "");
    if (Clock::now() >= deadline) return std::nullopt;
    bool failed = false;
    const std::vector<Call> calls = FetchCalls("setMessageReaction", cursor, Left(deadline), &failed);
    if (failed) return std::nullopt;
    // Calls for other messages wake this loop too; they cost one more look, and the cursor then
    // keeps them from waking it again.
    if (!calls.empty()) cursor = calls.back().seq;
  }
}

std::expected<void, std::string> TgEmu::AllowReactions(bool allowed) {
  auto reply = Control("POST", "reactions", json{{"allowed", allowed}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// An update_id is expected in the reply with either setting, and its absence is an error.
std::expected<int64_t, std::string> TgEmu::SendRaw(const json& update, bool assign_id) {
  return Member<int64_t>(
      Exchange(port_, "POST", assign_id ? "/_emu/updates/raw" : "/_emu/updates/raw?assign_id=false", update.dump(),
               "application/json", milliseconds(0)),
      "update_id");
}

// An empty result can mean no calls or a failed request. The failed flag tells them apart, so that
// waiting loops stop at once instead of asking again until their deadline. A failure is also
// recorded against the running test.
std::vector<Call> TgEmu::FetchCalls(std::string_view method, int64_t after_seq, milliseconds wait,
                                    bool* failed) const {
  // The wait goes out twice: as wait_ms for the emulator and, through Control, into the client's
  // read timeout.
  httplib::Params params{{"after", std::to_string(after_seq)}, {"wait_ms", std::to_string(wait.count())}};
  if (!method.empty()) params.emplace("method", std::string(method));
  auto reply = Control("GET", Query("calls", params), json::object(), wait);
  std::vector<Call> calls;
  if (!reply) {
    ADD_FAILURE() << "tgemu: " << reply.error();
    if (failed != nullptr) *failed = true;
    return calls;
  }
  for (const json& c : (*reply)["calls"]) {
    calls.push_back(Call{c.value("seq", int64_t{0}), c.value("method", ""), c.value("body", json()),
                         c.value("status", 0), c.value("overridden", false), c.value("dropped", false),
                         c.value("result", json())});
  }
  return calls;
}

std::vector<Call> TgEmu::Calls(std::string_view method, int64_t after_seq) const {
  return FetchCalls(method, after_seq, milliseconds(0), nullptr);
}

// Returns the first recorded call after after_seq that pred accepts; an empty pred accepts any.
// There is no sleep in the loop, as the remaining time is handed to the emulator with each fetch.
std::optional<Call> TgEmu::WaitCall(std::string_view method, const std::function<bool(const Call&)>& pred,
                                    milliseconds timeout, int64_t after_seq) const {
  const auto deadline = Clock::now() + timeout;
  int64_t cursor = after_seq;
  for (;;) {
    bool failed = false;
    for (const Call& c : FetchCalls(method, cursor, Left(deadline), &failed)) {
      if (!pred || pred(c)) return c;
      cursor = c.seq;
    }
    if (failed || Clock::now() >= deadline) return std::nullopt;
  }
}

// Shares its cursor with WaitBotMessage, so a message returned by one is not returned again by the
// other.
std::optional<json> TgEmu::WaitReply(int64_t chat, milliseconds timeout) {
  auto sent = WaitBotMessage(chat, timeout);
  if (!sent) return std::nullopt;
  return sent->request;
}

std::optional<BotMessage> TgEmu::WaitBotMessage(int64_t chat, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Kept per chat between calls, so repeated calls walk through the messages in order. If chat 7
  // gets calls 3 and 5, the first wait returns 3 and the next one 5.
  int64_t& cursor = reply_cursor_[chat];
  for (;;) {
    bool failed = false;
    for (const Call& c : FetchCalls("sendMessage", cursor, Left(deadline), &failed)) {
      // Moved on before the tests, so a skipped call is passed for good. Messages to other chats
      // lose nothing by that, as each chat has its own cursor.
      cursor = c.seq;
      if (!ToChat(c.body, chat)) continue;
      // Only a message the emulator itself accepted counts. A canned or failed answer is printed
      // to help explain a later timeout, and the wait goes on.
      if (c.status == 200 && !c.overridden) {
        const int64_t id = c.result.is_object() ? c.result.value("message_id", int64_t{0}) : 0;
        return BotMessage{c.body, c.result, id};
      }
      std::cerr << "tgemu: sendMessage #" << c.seq << " to chat " << chat << " was not delivered (status "
                << c.status << (c.overridden ? ", canned reply" : "") << "): " << c.body.dump() << "\n";
    }
    if (failed || Clock::now() >= deadline) return std::nullopt;
  }
}

std::optional<Call> TgEmu::WaitGetUpdates(int64_t offset, milliseconds timeout, int64_t after_seq) const {
  return WaitCall(
      "getUpdates",
      [offset](const Call& c) {
        // A request without an offset counts as offset 0; one whose offset is not an integer
        // matches nothing.
        const json o = c.body.is_object() ? c.body.value("offset", json(0)) : json(0);
        return o.is_number_integer() && o.get<int64_t>() == offset;
      },
      timeout, after_seq);
}

// Nullopt means that no getUpdates call is recorded, while 0 can also mean that the last one had
// no integer offset.
std::optional<int64_t> TgEmu::LastGetUpdatesOffset() const {
  const std::vector<Call> polls = Calls("getUpdates");
  if (polls.empty()) return std::nullopt;
  const json& body = polls.back().body;
  const json o = body.is_object() ? body.value("offset", json(0)) : json(0);
  return o.is_number_integer() ? o.get<int64_t>() : 0;
}

// The timeout is given both to the emulator, as wait_polling_ms, and to the client, which must not
// give up first. A failed request is recorded as a test failure and returns false.
bool TgEmu::WaitPolling(milliseconds timeout) const {
  auto reply = Control("GET", Query("state", {{"wait_polling_ms", std::to_string(timeout.count())}}), json::object(),
                       timeout);
  if (!reply) {
    ADD_FAILURE() << "tgemu: " << reply.error();
    return false;
  }
  return reply->value("polls_waiting", 0) > 0;
}

std::expected<void, std::string> TgEmu::SetReply(std::string_view method, int status, std::string_view body, int times,
                                                 std::string_view content_type) {
  auto reply = Control("POST", "replies",
                       json{{"method", method},
                            {"status", status},
                            {"body", body},
                            {"times", times},
                            {"content_type", content_type}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> TgEmu::CloseConnection(std::string_view method, int times) {
  // Uses the same path as SetReply and Hang; "close" takes the place of a status and body.
  auto reply = Control("POST", "replies", json{{"method", method}, {"close", true}, {"times", times}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> TgEmu::Hang(std::string_view method, int times, int after) {
  auto reply =
      Control("POST", "replies", json{{"method", method}, {"hang", true}, {"times", times}, {"after", after}});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> TgEmu::ResetReply(std::string_view method) {
  json body = json::object();
  // An empty method is left out, so the body is then a bare {}.
  if (!method.empty()) body["method"] = method;
  auto reply = Control("POST", "replies/reset", body);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> TgEmu::AddFile(std::string_view file_id, std::string_view unique_id,
                                                std::string_view file_path, std::string_view bytes) {
  // The body holds the raw file bytes, so the ids and the path travel in the query, and Exchange
  // is called directly because Control would send JSON.
  const std::string path = Query("/_emu/files", {{"file_id", std::string(file_id)},
                                                 {"file_unique_id", std::string(unique_id)},
                                                 {"file_path", std::string(file_path)}});
  auto reply = Exchange(port_, "POST", path, std::string(bytes), "application/octet-stream", milliseconds(0));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// The claimed size is sent beside the bytes and is not compared with them here, so a test can
// offer 3 bytes and claim 50000000.
std::expected<void, std::string> TgEmu::AddFile(std::string_view file_id, std::string_view unique_id,
                                                std::string_view file_path, std::string_view bytes,
                                                int64_t claimed_size) {
  const std::string path = Query("/_emu/files", {{"file_id", std::string(file_id)},
                                                 {"file_unique_id", std::string(unique_id)},
                                                 {"file_path", std::string(file_path)},
                                                 {"file_size", std::to_string(claimed_size)}});
  auto reply = Exchange(port_, "POST", path, std::string(bytes), "application/octet-stream", milliseconds(0));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, std::string> TgEmu::Reset() {
  auto reply = Control("POST", "reset");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace testsupport

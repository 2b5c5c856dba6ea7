// tgemu: a local stand-in for the Telegram Bot API, so end-to-end tests can
// run the bot without the real service.
//
//   tgemu --token TOKEN [--host 127.0.0.1] [--port 0] [--chat-id 10001] [--pid-file PATH]
//
// Binds (port 0 = any free port), prints the one stdout line
// "tgemu listening on HOST:PORT" once it accepts connections, and serves until
// SIGINT or SIGTERM. With --pid-file its process id is in PATH from just
// before that line until it stops. Each Bot API call is logged to stderr as one short line.
// Every route answers 403 to a Host other than a loopback address or
// localhost with its port, and to a POST whose Origin is another page's.
//
// Web chat (for people; chat.hpp)
//   GET  /                       a chat page with the bot as chat --chat-id
//   GET  /_chat/events?after=ID&wait_ms=T  the conversation after entry ID
//   POST /_chat/send {"text"}, /_chat/press {"message_id","data"},
//        /_chat/photo (multipart: caption, photo<i>, width<i>, height<i>),
//        /_chat/edit {"message_id","text","entities"?}, /_chat/media
//        (multipart: photos and files, several as one album; chat.cpp)
//
// Bot API side (what the bot sees)
//   POST|GET /bot<token>/<method>  JSON body (empty = {}); GET takes query
//            parameters as text members. Methods: getMe, setMyCommands,
//            getUpdates (long poll; offset confirms older updates; a newer
//            poll ends a waiting one with 409; allowed_updates of the latest
//            poll that names them decides which updates are made from then
//            on, the service's default before), sendMessage (HTML checked as
//            the service checks it, 4096 UTF-16 code units, inline keyboards
//            or force_reply with input_field_placeholder, reply_parameters /
//            reply_to_message_id), setMessageReaction (one emoji of the
//            service's list on a message of the chat), answerCallbackQuery
//            (ids of queued button presses, once each), getFile (refuses
//            files over 20 MB: "file is too big"). Other methods: 404 "Not
//            Found". Another token: 401 "Unauthorized".
//   GET /file/bot<token>/<file_path>  registered bytes, else 404. Recorded as
//            method "download" with body {"file_path": ...}.
//   Every call is recorded, rejected ones too, with a sequence number.
//
// Control side (for tests; JSON in and out; replies carry "ok", faults
// answer 400 {"ok":false,"error":"..."})
//   POST /_emu/updates/message   {"chat":N,"text":"...","entities":[...]?,
//                                 "reply_to":MESSAGE_ID?,"from":N?}
//                                -> {"update_id":N,"message_id":N,
//                                   "dropped":"..."?}  dropped: the bot's
//                                allowed_updates leave it out, as the
//                                service would
//   POST /_emu/updates/photo     {"chat":N,"photo":["id",...]|[PhotoSize,...],
//                                 "caption":"..."?,"caption_entities":[...]?,
//                                 "reply_to":N?,"from":N?}  smallest first,
//                                the bot should take the last
//                                -> {"update_id":N,"message_id":N}
//   POST /_emu/updates/document|video|audio|voice
//                                {"chat":N,"file_id":"...","file_name"?,
//                                 "mime_type"?,"file_size"?,"duration"?,
//                                 "width"?,"height"?,"title"?,"performer"?,
//                                 "caption"?,"caption_entities"?,"reply_to"?}
//                                a registered file_id gives its size
//   POST /_emu/updates/album     {"chat":N,"items":[{"type":"photo","photo":
//                                 [...],"caption"?}|{"type":"video"|"document"
//                                 |"audio","file_id",...}]}  2-10 parts, one
//                                media_group_id -> {"update_ids":[...],
//                                "message_ids":[...],"media_group_id":"..."}
//   POST /_emu/updates/edit      {"chat":N,"message_id":N,"text"+"entities"?
//                                 | "caption"+"caption_entities"?}  an
//                                edited_message of the person's message
//   POST /_emu/reactions         {"allowed":false|true}  setMessageReaction
//                                refuses (REACTION_INVALID) while false
//   GET  /_emu/message?chat=N&message_id=M
//                                -> {"message":{...},"reaction":[...]} as
//                                the chat shows it now
//   POST /_emu/updates/callback  {"chat":N,"data":"...","from":N?,"id":"..."?,
//                                 "message_id":N?}  message_id defaults to the
//                                bot's last message in that chat
//                                -> {"update_id":N,"callback_query_id":"..."}
//   POST /_emu/updates/sticker   {"chat":N,"from":N?}  a message without text
//                                -> {"update_id":N,"message_id":N}
//   POST /_emu/updates/raw[?assign_id=false]  any JSON value, queued as given;
//                                an object without an integer "update_id"
//                                gets the next one unless assign_id=false
//                                -> {"update_id":N} (the id, or the slot an
//                                update without one holds)
//   GET  /_emu/calls?method=M&after=SEQ&wait_ms=T
//                                calls with seq > SEQ (of method M, any case);
//                                with wait_ms, waits until there is one
//                                -> {"calls":[{"seq","method","body","status",
//                                   "overridden","dropped","time_ms","raw"?}],
//                                   "last_seq":N}
//                                A getUpdates appears when it arrives, with
//                                status 0 until it is answered; "raw" holds a
//                                body that was no JSON object (body null).
//   POST /_emu/replies           {"method":"sendMessage","status":429,
//                                 "body":"text or JSON","content_type":"..."?,
//                                 "times":N?,"after":K?,"close":false?,"hang":false?}
//                                answer the next N calls (0/absent = until
//                                reset) with this, or close the connection
//                                without a byte, or (hang) never answer until
//                                the emulator stops; the first K calls (0) are
//                                answered as usual
//   POST /_emu/replies/reset     {"method":"..."?}  one method, or all
//   POST /_emu/files             {"file_id","file_unique_id"?,"file_path",
//                                 "base64":"...","file_size"?} or ?file_id=
//                                &file_unique_id=&file_path=&file_size= with
//                                the raw bytes as body; file_size is the size
//                                the service reports (default: the bytes')
//   GET  /_emu/state?wait_polling_ms=T
//                                -> {"pending":[...],"polls_waiting":N,
//                                   "last_offset":N,"next_update_id":N,
//                                   "last_seq":N,"commands":[...]|null,
//                                   "canned":[...]}  with wait_polling_ms,
//                                waits until a getUpdates is blocked
//   POST /_emu/reset             forget updates, calls, canned replies, files;
//                                update ids and sequence numbers keep rising
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/fspath.hpp"
#include "platform/platform.hpp"
#include "tools/tgemu/chat.hpp"
#include "tools/tgemu/emulator.hpp"
#include "tools/tgemu/guard.hpp"

namespace {

using json = nlohmann::json;

// More workers than long polls can ever block, so control requests and the
// bot's other calls always find a free one.
constexpr std::size_t kWorkers = 32;
// An idle keep-alive connection holds a worker until this passes, and the
// server's stop waits for it.
constexpr time_t kReadTimeoutS = 1;
// The web chat's one private chat unless --chat-id names another.
constexpr int64_t kDefaultChatId = 10001;
// A web chat file (at most 50 MB) with its multipart framing.
constexpr std::size_t kMaxBodyBytes = 52 * 1024 * 1024;

// Set by a handler whose canned reply is "close": the connection then ends
// without a byte of answer. Handlers run on the thread that serves the
// connection, so a thread-local reaches the stream below.
thread_local bool t_drop_reply = false;

// Set once a stop signal came: connections close after their current
// answer instead of idling until the read time-out.
std::atomic<bool> g_stopping{false};

// Passes everything through until the handler asks to drop the reply; then
// every write fails, so nothing reaches the socket.
class DroppingStream : public httplib::Stream {
 public:
  explicit DroppingStream(httplib::Stream& inner) : inner_(inner) {}
  bool is_readable() const override { return inner_.is_readable(); }
  bool is_writable() const override { return !t_drop_reply && inner_.is_writable(); }
  ssize_t read(char* ptr, size_t size) override { return inner_.read(ptr, size); }
  ssize_t write(const char* ptr, size_t size) override { return t_drop_reply ? -1 : inner_.write(ptr, size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { inner_.get_remote_ip_and_port(ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { inner_.get_local_ip_and_port(ip, port); }
  ::socket_t socket() const override { return inner_.socket(); }

 private:
  httplib::Stream& inner_;
};

// The library's server with its per-connection loop replaced by the same
// keep-alive loop over a DroppingStream: its handlers cannot otherwise end a
// connection without answering.
class EmuServer : public httplib::Server {
 private:
  bool process_and_close_socket(::socket_t sock) override {
    const bool ok = httplib::detail::process_client_socket(
        sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_, write_timeout_usec_,
        [this](httplib::Stream& strm) {
          DroppingStream stream(strm);
          for (size_t left = keep_alive_max_count_; left > 0; --left) {
            t_drop_reply = false;
            bool closed = false;
            const bool served = process_request(stream, left == 1, closed, nullptr);
            if (t_drop_reply) return false;
            if (!served || closed || g_stopping) return served;
          }
          return true;
        });
    httplib::detail::close_socket(sock);
    return ok;
  }
};

// The HTTP library compresses a reply whose type is exactly a compressible
// one, with brotli when the client accepts it, as the bot does. At the
// library's brotli level a 25 KB batch of updates cost the emulator 150 ms of
// CPU, so a long queue measured the emulator instead of the bot. The same
// type with its charset spelled out goes uncompressed.
std::string WireType(const std::string& type) {
  return type == "application/json" ? "application/json; charset=utf-8" : type;
}

void Send(httplib::Response& res, const tgemu::HttpReply& reply) {
  if (reply.drop) {
    t_drop_reply = true;
    res.status = 200;
    return;
  }
  res.status = reply.status;
  res.set_content(reply.body, WireType(reply.content_type).c_str());
}

// Control bodies must be JSON objects; an empty body counts as {}.
std::optional<json> ControlBody(const httplib::Request& req) {
  if (req.body.empty()) return json::object();
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::optional<std::string> DecodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

void Log(const std::string& line) {
  // One write per line keeps lines from different workers apart.
  std::string text = "tgemu: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void AddRoutes(EmuServer& svr, tgemu::Emulator& emu) {
  auto bot = [&emu](const httplib::Request& req, httplib::Response& res) {
    const bool token_ok = req.matches[1].str() == emu.token();
    std::string method = req.matches[2].str();
    if (!method.empty() && method[0] == '/') method.erase(0, 1);
    std::optional<json> body;
    if (req.body.empty()) {
      body = json::object();
    } else if (json j = json::parse(req.body, nullptr, false); j.is_object()) {
      body = std::move(j);
    }
    if (body) {
      for (const auto& [k, v] : req.params) {
        if (!body->contains(k)) (*body)[k] = v;
      }
    }
    // An empty or nested method name is no method: 404 once the token passes.
    const tgemu::HttpReply reply = emu.BotCall(method, token_ok, body, req.body);
    Log((method.empty() ? "(no method)" : method) + " -> " + (reply.drop ? "closed" : std::to_string(reply.status)));
    Send(res, reply);
  };
  svr.Post(R"(/bot([^/]*)(/.*)?)", bot);
  svr.Get(R"(/bot([^/]*)(/.*)?)", bot);

  svr.Get(R"(/file/bot([^/]*)/(.+))", [&emu](const httplib::Request& req, httplib::Response& res) {
    const tgemu::HttpReply reply = emu.Download(req.matches[2].str(), req.matches[1].str() == emu.token());
    Log("download -> " + (reply.drop ? std::string("closed") : std::to_string(reply.status)));
    Send(res, reply);
  });

  auto control = [&svr](const char* path, auto op) {
    svr.Post(path, [op](const httplib::Request& req, httplib::Response& res) {
      auto body = ControlBody(req);
      if (!body) {
        Send(res, tgemu::HttpReply{400, R"({"ok":false,"error":"body must be a JSON object"})"});
        return;
      }
      Send(res, op(req, *body));
    });
  };
  control("/_emu/updates/message", [&emu](const httplib::Request&, const json& b) { return emu.QueueMessage(b); });
  control("/_emu/updates/photo", [&emu](const httplib::Request&, const json& b) { return emu.QueuePhoto(b); });
  control("/_emu/updates/callback", [&emu](const httplib::Request&, const json& b) { return emu.QueueCallback(b); });
  control("/_emu/updates/sticker", [&emu](const httplib::Request&, const json& b) { return emu.QueueSticker(b); });
  for (const char* kind : {"document", "video", "audio", "voice"}) {
    control((std::string("/_emu/updates/") + kind).c_str(),
            [&emu, kind](const httplib::Request&, const json& b) { return emu.QueueMedia(kind, b); });
  }
  control("/_emu/updates/album", [&emu](const httplib::Request&, const json& b) { return emu.QueueAlbum(b); });
  control("/_emu/updates/edit", [&emu](const httplib::Request&, const json& b) { return emu.QueueEdit(b); });
  control("/_emu/reactions", [&emu](const httplib::Request&, const json& b) { return emu.AllowReactions(b); });
  control("/_emu/replies", [&emu](const httplib::Request&, const json& b) { return emu.SetReply(b); });
  control("/_emu/replies/reset", [&emu](const httplib::Request&, const json& b) { return emu.ResetReply(b); });
  control("/_emu/reset", [&emu](const httplib::Request&, const json&) { return emu.Reset(); });

  // A raw update may be any JSON value, not only an object.
  svr.Post("/_emu/updates/raw", [&emu](const httplib::Request& req, httplib::Response& res) {
    json update = json::parse(req.body, nullptr, false);
    if (update.is_discarded()) {
      Send(res, tgemu::HttpReply{400, R"({"ok":false,"error":"body must be JSON"})"});
      return;
    }
    const bool assign = req.get_param_value("assign_id") != "false";
    Send(res, emu.QueueRaw(update, assign));
  });

  svr.Post("/_emu/files", [&emu](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
      auto body = ControlBody(req);
      std::optional<std::string> bytes;
      if (body) bytes = DecodeBase64(body->value("base64", ""));
      if (!body || !bytes) {
        Send(res, tgemu::HttpReply{400, R"({"ok":false,"error":"expected JSON with base64 bytes"})"});
        return;
      }
      std::optional<int64_t> size;
      if (auto s = body->find("file_size"); s != body->end() && s->is_number_integer()) size = s->get<int64_t>();
      Send(res, emu.AddFile(body->value("file_id", ""), body->value("file_unique_id", ""),
                            body->value("file_path", ""), std::move(*bytes), size));
      return;
    }
    std::optional<int64_t> size;
    if (req.has_param("file_size")) size = tgemu::ParamInt(req, "file_size");
    Send(res, emu.AddFile(req.get_param_value("file_id"), req.get_param_value("file_unique_id"),
                          req.get_param_value("file_path"), req.body, size));
  });

  svr.Get("/_emu/calls", [&emu](const httplib::Request& req, httplib::Response& res) {
    Send(res, emu.Calls(req.get_param_value("method"), tgemu::ParamInt(req, "after"), tgemu::ParamInt(req, "wait_ms")));
  });
  svr.Get("/_emu/message", [&emu](const httplib::Request& req, httplib::Response& res) {
    Send(res, emu.Message(tgemu::ParamInt(req, "chat"), tgemu::ParamInt(req, "message_id")));
  });
  svr.Get("/_emu/state", [&emu](const httplib::Request& req, httplib::Response& res) {
    Send(res, emu.State(tgemu::ParamInt(req, "wait_polling_ms")));
  });

  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    Send(res, tgemu::HttpReply{404, R"({"ok":false,"error_code":404,"description":"Not Found"})"});
  };
  svr.Get(".*", not_found);
  svr.Post(".*", not_found);
}

int Usage() {
  std::cerr << "usage: tgemu --token TOKEN [--host 127.0.0.1] [--port 0] [--chat-id " << kDefaultChatId
            << "] [--pid-file PATH]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so the signals queue for the main thread.
  platform::BlockStopSignals();
  platform::UseUtf8Console();

  std::string token;
  std::string host = "127.0.0.1";
  int port = 0;
  int64_t chat_id = kDefaultChatId;
  std::string pid_file;
  // Paths (--pid-file) may hold Chinese: the arguments as UTF-8.
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i + 1 >= args.size()) return Usage();
    const std::string& value = args[++i];
    if (arg == "--token") {
      token = value;
    } else if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      try {
        port = std::stoi(value);
      } catch (const std::exception&) {
        return Usage();
      }
    } else if (arg == "--pid-file") {
      pid_file = value;
    } else if (arg == "--chat-id") {
      try {
        chat_id = std::stoll(value);
      } catch (const std::exception&) {
        return Usage();
      }
    } else {
      return Usage();
    }
  }
  if (token.empty() || port < 0 || port > 65535) return Usage();

  tgemu::Emulator emu(token);
  tgemu::WebChat chat(emu, chat_id);
  EmuServer svr;
  svr.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  svr.set_read_timeout(kReadTimeoutS, 0);
  svr.set_keep_alive_timeout(kReadTimeoutS);
  svr.set_keep_alive_max_count(1000);
  // Every body is read into memory: the largest is a file the web chat sends.
  svr.set_payload_max_length(kMaxBodyBytes);
  // The library writes a reply's head and body apart; with Nagle's algorithm
  // the body then waits for the peer's delayed acknowledgement, about 40 ms
  // a reply. Accepted connections take the option from the listening socket.
  svr.set_tcp_nodelay(true);
  // Every route: loopback Host with our port, and no other page's POST.
  tgemu::GuardRequests(svr, &port);
  tgemu::AddChatRoutes(svr, chat);  // before the catch-all that AddRoutes ends with
  AddRoutes(svr, emu);
  // The listening socket, for widening its queue once it listens: tests
  // drive the emulator from many threads at once.
  std::intptr_t listen_sock = -1;
  svr.set_socket_options([&listen_sock](socket_t sock) {
    listen_sock = sock;
    (void)platform::SetListenerOptions(sock);
  });

  if (port == 0) {
    port = svr.bind_to_any_port(host);
    if (port <= 0) {
      std::cerr << "tgemu: cannot bind " << host << ": no free port\n";
      return 1;
    }
  } else if (!svr.bind_to_port(host, port)) {
    std::cerr << "tgemu: cannot bind " << host << ":" << port << "\n";
    return 1;
  }

  if (!platform::WidenListenQueue(listen_sock)) std::cerr << "tgemu: cannot widen the listen queue\n";
  std::thread listener([&svr] { svr.listen_after_bind(); });
  // The socket already queues connections; wait until the accept loop runs
  // as well, so the line below is never early.
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A script that started tgemu in the background (Windows' `start /b`
  // tells it no process id) stops it by this id; written before the line
  // below, so it is there once a reader sees that line.
  if (!pid_file.empty()) {
    if (auto w = platform::WriteFileAtomic(pid_file, std::to_string(platform::CurrentProcessId()) + "\n"); !w) {
      std::cerr << "tgemu: " << w.error() << "\n";
      svr.stop();
      listener.join();
      return 1;
    }
  }
  std::cout << "tgemu listening on " << host << ":" << port << std::endl;

  const std::string signal = platform::WaitStopSignal();
  Log("stopping on " + signal);
  g_stopping = true;
  emu.Stop();  // wakes blocked polls so the workers can finish
  chat.Stop();
  svr.stop();
  listener.join();
  // Gone with the process, so no later kill by that id can reach another program.
  std::error_code ec;
  if (!pid_file.empty()) std::filesystem::remove(platform::FsPath(pid_file), ec);
  return 0;
}

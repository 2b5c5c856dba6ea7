// One batch of updates as the poller handles them: the input is the
// "result" of a getUpdates reply (a JSON array of updates, handled in order
// so that sessions, posts and the bin build up; any other value counts as
// one update). The Bot API is a recorder behind the client's transport hook
// that answers every call, getFile and downloads with small canned replies.
// Every folder the bot writes (posts, bin, media, sessions and the offset)
// and the working folder lie under one temporary root, itself at the bottom
// of a ladder of folders that must stay empty otherwise: nothing may be
// written outside the root, however a slug, file id or name is spelled. No
// child process may start: /start and /stop, which launch and stop the
// backend and Hugo, are left out, and the backend folder is empty; the feed
// and link commands find the backend API's port closed. The harness works
// in its own folder, so inputs and corpora are given by absolute path, and
// the executable too in -fork mode (its workers are started by that path).
// CORVEL_FUZZ_TRACE=1 prints every call and log record on standard error.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/corvelserver/corvelserver.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "botdesk/internal/tgcore/tgcore.hpp"
#include "httpclient/httpclient.hpp"
#include "corveldesk/internal/config/config.hpp"

namespace fs = std::filesystem;
namespace tg = botdesk::tgcore;
using tg::Json;

// The program's logger lives with its entry, which the harness leaves out.
namespace botdesk::corvelbot {
logging::Logger log(std::vector<logging::Attr>{{"svc", "corvelbot"}}, logging::Level::Debug);
}

namespace {

constexpr int kLadder = 8;             // deeper than any folder the bot writes under the root
constexpr size_t kMaxUpdates = 64;     // a batch of the service holds at most 100
const std::string kToken = "123456:fuzz-token";

bool g_trace = false;  // CORVEL_FUZZ_TRACE set: every call and log record on standard error
std::string g_top;   // the top of the ladder
std::string g_root;  // its bottom: everything the bot writes goes here
botdesk::config::Config g_cfg;

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  close(fd);  // nothing listens there now
  return ntohs(a.sin_port);
}

std::string MethodOf(const std::string& url) { return url.substr(url.rfind('/') + 1); }

std::expected<httpclient::Reply, httpclient::Error> Answer(const httpclient::Request& req) {
  // Every request the bot makes carries its limits.
  if (req.total_ms <= 0 || req.stall_ms <= 0 || req.max_reply_bytes == 0) __builtin_trap();
  const std::string& url = req.url;
  // The backend's API: nothing listens there, as on a site without a backend.
  if (url.starts_with(g_cfg.RSSApiBase + "/")) {
    return std::unexpected(httpclient::Error{httpclient::Error::Kind::Connect, req.verb + " backend: refused"});
  }
  const std::string* body = req.body ? &*req.body : nullptr;
  if (!body) {  // a download by the path getFile gave
    if (url.find("/file/bot" + kToken + "/photos/") == std::string::npos) __builtin_trap();
    return httpclient::Reply{200, "", std::string("\xFF\xD8\xFF\xE0 fuzz photo", 16)};
  }
  const Json sent = Json::parse(*body, nullptr, false);
  if (!sent.is_object()) __builtin_trap();  // the client sends JSON objects only
  const std::string method = MethodOf(url);
  if (g_trace) std::fprintf(stderr, "-> %s %s\n", method.c_str(), body->c_str());
  Json result = {{"message_id", 1}};
  if (method == "sendMessage") {
    // The service refuses a message without a chat or a text.
    if (!sent.contains("chat_id") || tg::GetString(sent, "text").empty()) __builtin_trap();
  } else if (method == "getFile") {
    // The file id comes back in the path, so hostile ids reach the media folder's naming.
    const std::string id = tg::GetString(sent, "file_id");
    result = {{"file_id", id}, {"file_unique_id", id}, {"file_size", 16}, {"file_path", "photos/" + id + ".jpg"}};
  } else if (method == "answerCallbackQuery") {
    result = true;
  }
  return httpclient::Reply{200, "application/json", Json{{"ok", true}, {"result", result}}.dump()};
}

// True when the update would make the bot launch or stop a program.
bool LaunchesSomething(const Json& update) {
  if (!update.is_object() || update.contains("callback_query")) return false;
  auto msg = update.find("message");
  if (msg == update.end() || !msg->is_object() || msg->contains("photo")) return false;
  const std::string cmd = botdesk::corvelbot::ParseText(tg::GetString(*msg, "text")).slashCmd;
  return cmd == "start" || cmd == "stop";
}

void CheckLadder() {
  std::string dir = g_top;
  for (int i = 0; i < kLadder; ++i) {
    std::string only = "l" + std::to_string(i);
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != only) __builtin_trap();  // written outside the root
    }
    dir += "/" + only;
  }
}

// Empties the root for the next input; the working folder itself stays, being the process's.
void Fresh() {
  const std::string work = g_root + "/work";
  for (const std::string& dir : {g_root, work}) {
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != work) fs::remove_all(e.path());
    }
  }
  for (const std::string& d : {g_cfg.ContentDir, g_cfg.RecycleDir, g_cfg.MediaDir, g_cfg.CorvelDir, work})
    fs::create_directories(d);
  botdesk::sessions::ResetForTest();
  if (!botdesk::sessions::OpenStateDir(g_cfg.StateDir)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char shm[] = "/dev/shm/corvel-fuzz-update-XXXXXX";
  char tmp[] = "/tmp/corvel-fuzz-update-XXXXXX";
  const char* top = mkdtemp(shm);
  g_top = top ? top : mkdtemp(tmp);
  g_root = g_top;
  for (int i = 0; i < kLadder; ++i) g_root += "/l" + std::to_string(i);
  fs::create_directories(g_root);
  std::atexit([] { fs::remove_all(g_top); });

  g_cfg.TGToken = kToken;
  g_cfg.AllowedIDs = {42, -1001};
  g_cfg.CorvelPort = ClosedPort();
  g_cfg.ControlPort = ClosedPort();
  g_cfg.CorvelDir = g_root + "/corveldesk";
  g_cfg.ContentDir = g_root + "/content/posts";
  g_cfg.RecycleDir = g_root + "/recycle";
  g_cfg.MediaDir = g_root + "/static/uploads";
  g_cfg.StateDir = g_root + "/botdesk/state";
  g_cfg.RSSApiBase = "http://127.0.0.1:" + std::to_string(g_cfg.CorvelPort);

  corveldesk::config::CONTENT_DIR = g_cfg.ContentDir;
  corveldesk::config::RECYCLE_DIR = g_cfg.RecycleDir;
  corveldesk::config::RECYCLE_DAYS = g_cfg.RecycleDays;
  corveldesk::config::RSS_API_BASE = g_cfg.RSSApiBase;
  botdesk::corvelserver::Init(g_cfg.CorvelPort, g_cfg.CorvelDir);
  botdesk::corvelserver::detail::SetLineSink([](const std::string&) {});
  tg::Init(g_cfg.TGToken, "http://127.0.0.1:" + std::to_string(g_cfg.ControlPort));
  httpclient::SetTransport(Answer);
  g_trace = std::getenv("CORVEL_FUZZ_TRACE") != nullptr;
  botdesk::corvelbot::log.SetSink([](std::string_view line) {
    if (g_trace) std::fprintf(stderr, "%.*s", static_cast<int>(line.size()), line.data());
  });
  botdesk::corvelbot::log.SetRedact([](std::string_view s) { return tg::MaskToken(s); });
  tg::SetLogger(&botdesk::corvelbot::log);
  Fresh();
  if (chdir((g_root + "/work").c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Read the way the poller reads a getUpdates reply.
  std::string reply = "{\"ok\":true,\"result\":";
  reply.append(reinterpret_cast<const char*>(data), size);
  reply += "}";
  auto decoded = tg::DecodeJSON(reply);
  if (!decoded || !decoded->contains("result")) return 0;
  Json updates = (*decoded)["result"];
  if (!updates.is_array()) updates = Json::array({updates});

  Fresh();
  {
    botdesk::corvelbot::detail::UpdateHandler handler(g_cfg);
    size_t handled = 0;
    for (const Json& update : updates) {
      if (handled++ == kMaxUpdates) break;
      if (LaunchesSomething(update)) continue;
      handler.Handle(update);
    }
  }
  CheckLadder();
  int status = 0;
  if (waitpid(-1, &status, WNOHANG) != -1 || errno != ECHILD) __builtin_trap();  // a child was started
  return 0;
}

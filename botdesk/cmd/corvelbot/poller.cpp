#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace botdesk::corvelbot {

namespace {

using tgcore::GetInt64;
using tgcore::GetString;
using tgcore::Json;

constexpr auto kErrorPause = std::chrono::seconds(3);
constexpr int kPollTimeoutS = 30;

bool IsTrue(const Json& m, const char* key) {
  return m.is_object() && m.contains(key) && m[key].is_boolean() && m[key].get<bool>();
}

const Json& Member(const Json& m, const char* key) {
  static const Json none;
  if (!m.is_object()) return none;
  auto it = m.find(key);
  return it == m.end() ? none : *it;
}

// A file name of our own making: only the id's safe characters, so nothing
// the service sends can name a folder.
std::string MediaFileName(std::string_view unique_id, std::string_view file_path) {
  std::string name;
  for (char c : unique_id) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') name += c;
  }
  if (name.empty()) name = "photo-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  std::string ext = ".jpg";
  std::string base = platform::BaseName(std::string(file_path));
  if (size_t dot = base.rfind('.'); dot != std::string::npos && dot + 1 < base.size() && base.size() - dot <= 6) {
    std::string e = base.substr(dot);
    bool ok = true;
    for (size_t i = 1; i < e.size(); ++i) ok = ok && std::isalnum(static_cast<unsigned char>(e[i]));
    if (ok) ext = text::ToLower(e);
  }
  return name + ext;
}

class Poller {
 public:
  explicit Poller(const config::Config& cfg)
      : cfg_(cfg),
        hcfg_{cfg.CorvelPort, cfg.ControlPort, cfg.PreferIface, cfg.SiteDomain},
        h_(tghandlers::New(hcfg_)) {}

  [[noreturn]] void Run() {
    for (;;) {
      Json body = {{"offset", lastOffset_ + 1},
                   {"timeout", kPollTimeoutS},
                   {"allowed_updates", Json::array({"message", "callback_query"})}};
      auto reply = tgcore::TG("getUpdates", body);
      if (!reply) {
        log.Warn("tg poll error", {{"err", reply.error().text}});
        std::this_thread::sleep_for(kErrorPause);
        continue;
      }
      if (!IsTrue(*reply, "ok")) {
        Rejected(*reply);
        continue;
      }
      last_rejection_.reset();
      const Json& result = Member(*reply, "result");
      if (!result.is_array()) continue;
      for (const Json& update : result) HandleUpdate(update);
    }
  }

 private:
  // A refused poll (revoked token, a second poller: 409) would spin against
  // the service; pause as told, and log once per distinct description.
  void Rejected(const Json& reply) {
    std::string desc = GetString(reply, "description");
    if (last_rejection_ != desc) {
      log.Warn("tg poll rejected", {{"code", GetInt64(reply, "error_code")}, {"description", desc}});
      last_rejection_ = desc;
    }
    int64_t retry_after = GetInt64(Member(reply, "parameters"), "retry_after");
    std::this_thread::sleep_for(retry_after > 0 ? std::chrono::seconds(retry_after) : kErrorPause);
  }

  void HandleUpdate(const Json& update) {
    const Json& id = Member(update, "update_id");
    if (id.is_number()) lastOffset_ = GetInt64(update, "update_id");
    if (update.is_object() && update.contains("callback_query")) {
      HandleCallback(update["callback_query"]);
      return;
    }
    const Json& msg = Member(update, "message");
    if (!msg.is_object()) return;
    const Json& chat = Member(msg, "chat");
    if (!chat.is_object()) return;
    int64_t chatID = GetInt64(chat, "id");
    if (!tgcore::Allowed(chatID, cfg_.AllowedIDs)) {
      log.Warn("tg blocked user", {{"chatID", chatID}});
      return;
    }
    if (msg.contains("photo")) {
      HandlePhoto(chatID, msg);
      return;
    }
    std::string text = GetString(msg, "text");
    if (text.empty()) return;
    HandleText(chatID, text);
  }

  void HandleCallback(const Json& cb) {
    int64_t chatID = 0;
    const Json& message = Member(cb, "message");
    if (message.is_object() && Member(message, "chat").is_object()) {
      chatID = GetInt64(message["chat"], "id");
    } else if (Member(cb, "from").is_object()) {
      chatID = GetInt64(cb["from"], "id");
    }
    std::string queryID = GetString(cb, "id");
    std::string data = GetString(cb, "data");
    if (!tgcore::Allowed(chatID, cfg_.AllowedIDs)) {
      log.Warn("tg blocked user", {{"chatID", chatID}});
      return;
    }
    log.Debug("tg callback", {{"chat", chatID}, {"data", data}});
    try {
      tgcore::HandleCallback(chatID, queryID, data, h_);
    } catch (const std::exception& e) {
      log.Error("handler panic", {{"cmd", data}, {"panic", std::string(e.what())}});
    } catch (...) {
      log.Error("handler panic", {{"cmd", data}, {"panic", "unknown exception"}});
    }
  }

  void HandlePhoto(int64_t chatID, const Json& msg) {
    const Json& photos = Member(msg, "photo");
    if (!photos.is_array() || photos.empty() || !sessions::HasSession(chatID)) return;
    auto s = sessions::GetSession(chatID);
    const Json& photo = photos.back();
    std::string fileID = GetString(photo, "file_id");
    auto failed = [&](const std::string& err) {
      log.Warn("photo download failed", {{"chat", chatID}, {"err", tgcore::MaskToken(err)}});
      (void)tgcore::SendMessage(chatID, "❌ 图片保存失败");
    };
    auto reply = tgcore::TG("getFile", Json{{"file_id", fileID}});
    if (!reply) return failed(reply.error().text);
    if (!IsTrue(*reply, "ok") || !Member(*reply, "result").is_object()) {
      std::string desc = GetString(*reply, "description");
      return failed("getFile: " + (desc.empty() ? std::string("rejected") : desc));
    }
    const Json& result = (*reply)["result"];
    std::string filePath = GetString(result, "file_path");
    if (filePath.empty()) return failed("getFile: no file_path");
    auto bytes = tgcore::DownloadFile(filePath);
    if (!bytes) return failed(bytes.error().text);

    std::string uniqueID = GetString(result, "file_unique_id");
    if (uniqueID.empty()) uniqueID = GetString(photo, "file_unique_id");
    std::string year = std::to_string(platform::ToLocal(std::chrono::system_clock::now()).year);
    std::string rel = year + "/" + MediaFileName(uniqueID, filePath);
    std::string dir = platform::JoinPath({cfg_.MediaDir, year});
    if (auto made = platform::MakeDirs(dir); !made) return failed(made.error());
    if (auto saved = platform::WriteFileAtomic(platform::JoinPath({cfg_.MediaDir, rel}), *bytes); !saved) {
      return failed(saved.error());
    }
    std::string caption = GetString(msg, "caption");
    if (caption.empty()) caption = "image";
    sessions::Append(*s, "\n![" + caption + "](" + cfg_.MediaURL + "/" + rel + ")\n");
    log.Info("photo received", {{"chat", chatID}, {"url", filePath}});
  }

  void HandleText(int64_t chatID, const std::string& text) {
    ParsedText p = ParseText(text);
    if (sessions::HasSession(chatID) && !p.fullText.starts_with("/")) {
      sessions::Append(*sessions::GetSession(chatID), p.fullText + "\n");
      return;
    }
    if (p.slashCmd.empty()) return;
    log.Info("tg command", {{"chat", chatID}, {"cmd", p.slashCmd}, {"arg", p.slashArg}});
    handleSlashCmd(h_, chatID, p.slashCmd, p.slashArg, argCommands());
  }

  const config::Config& cfg_;
  tghandlers::Config hcfg_;
  tghandlers::Handlers h_;
  int64_t lastOffset_ = 0;
  std::optional<std::string> last_rejection_;
};

}  // namespace

ParsedText ParseText(std::string_view raw) {
  ParsedText p;
  std::string full(text::TrimSpace(raw));
  if (full.starts_with("/")) {
    // "/new@SomeBot Title": the bot name goes from the command word only, so
    // an address or a mention in the writing itself is kept.
    size_t blank = full.find(' ');
    size_t head_end = blank == std::string::npos ? full.size() : blank;
    size_t at = full.find('@');
    if (at != std::string::npos && at < head_end) {
      full.erase(at, head_end - at);
      full = std::string(text::TrimSpace(full));
    }
  }
  p.fullText = full;
  size_t blank = full.find(' ');
  std::string head = blank == std::string::npos ? full : full.substr(0, blank);
  if (!head.empty() && head.front() == '/') {
    p.slashCmd = text::ToLower(std::string_view(head).substr(1));
    p.slashArg = blank == std::string::npos ? "" : full.substr(blank + 1);
  }
  return p;
}

void tgPoll(const config::Config& cfg) { Poller(cfg).Run(); }

}  // namespace botdesk::corvelbot

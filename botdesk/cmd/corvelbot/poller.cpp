#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "platform/fspath.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace botdesk::corvelbot {

namespace {

using tgcore::GetInt64;
using tgcore::GetString;
using tgcore::Json;

constexpr auto kErrorPause = std::chrono::seconds(3);
// A server that answers getUpdates at once (proxies, test servers) would
// otherwise be asked thousands of times a second.
constexpr auto kQuietPollSpacing = std::chrono::seconds(1);
constexpr int kPollTimeoutS = 30;
// Undecodable replies for one offset before the updates they hold are given up.
constexpr int kUndecodableTries = 3;
constexpr size_t kMaxRefusedChats = 10000;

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
        h_(tghandlers::New(hcfg_)),
        pause_(cfg.TestPollPauseMs > 0 ? std::chrono::milliseconds(cfg.TestPollPauseMs)
                                       : std::chrono::milliseconds(kErrorPause)) {}

  // Run without the polling: the kept offset once, then HandleOne for each update.
  void Begin() { LoadOffset(); }
  void HandleOne(const Json& update) {
    HandleUpdate(update);
    SaveOffset();
  }

  [[noreturn]] void Run() {
    Begin();
    for (;;) {
      Json body = {{"offset", lastOffset_ + 1},
                   {"timeout", kPollTimeoutS},
                   {"allowed_updates", Json::array({"message", "callback_query"})}};
      const auto started = std::chrono::steady_clock::now();
      auto reply = tgcore::TG("getUpdates", body);
      if (!reply) {
        if (reply.error().kind == tgcore::Error::Kind::Decode) {
          log.Warn("tg poll error", {{"err", reply.error().text}, {"status", reply.error().code}});
          Undecodable(reply.error().body);
        } else {
          log.Warn("tg poll error", {{"err", reply.error().text}});
        }
        std::this_thread::sleep_for(pause_);
        continue;
      }
      undecodable_ = 0;
      if (!IsTrue(*reply, "ok")) {
        Rejected(*reply);
        continue;
      }
      last_rejection_.reset();
      const Json& result = Member(*reply, "result");
      if (!result.is_array() || result.empty()) {
        std::this_thread::sleep_until(started + kQuietPollSpacing);
        continue;
      }
      for (const Json& update : result) HandleOne(update);
    }
  }

 private:
  // The service hands out an update again until a poll asks past it, so
  // after a kill the updates handled since the last poll would come twice:
  // an append doubled, a post published twice. The last handled update id
  // is therefore kept beside the sessions, written after each update, with
  // the bot's id (the token's public part before ':'). It is used only when
  // it is the same bot's and younger than the service keeps updates (24 h):
  // an older one guards nothing, and update ids may start anew after a
  // quiet week.
  void LoadOffset() {
    if (cfg_.StateDir.empty()) return;
    offset_path_ = platform::JoinPath({cfg_.StateDir, "offset"});
    bot_id_ = cfg_.TGToken.substr(0, cfg_.TGToken.find(':'));
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(platform::FsPath(offset_path_), ec);
    if (ec || std::filesystem::file_time_type::clock::now() - written > std::chrono::hours(24)) return;
    std::string buf;
    auto text = platform::ReadFileInto(offset_path_, buf);
    if (!text) return;
    std::string_view t = text::TrimSpace(*text);
    const size_t blank = t.find(' ');
    if (blank == std::string_view::npos || t.substr(0, blank) != bot_id_) return;
    t.remove_prefix(blank + 1);
    int64_t v = 0;
    auto [p, err] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (err != std::errc() || p != t.data() + t.size() || v < 0) return;
    lastOffset_ = saved_offset_ = v;
    trusted_ = true;
  }

  void SaveOffset() {
    if (offset_path_.empty() || lastOffset_ == saved_offset_) return;
    auto saved = platform::WriteFileAtomic(offset_path_, bot_id_ + " " + std::to_string(lastOffset_) + "\n", 0600);
    if (!saved) {
      if (!offset_failed_) log.Warn("update offset not saved", {{"err", saved.error()}});
      offset_failed_ = true;
      return;
    }
    offset_failed_ = false;
    saved_offset_ = lastOffset_;
  }

  // A refused poll (revoked token, a second poller: 409) would spin against
  // the service; pause as told, and log once per distinct description.
  void Rejected(const Json& reply) {
    std::string desc = GetString(reply, "description");
    if (last_rejection_ != desc) {
      log.Warn("tg poll rejected", {{"code", GetInt64(reply, "error_code")}, {"description", desc}});
      last_rejection_ = desc;
    }
    // Capped: a retry_after of a day would stop the bot for a day.
    int64_t retry_after = tgcore::RetryAfterS(reply);
    std::this_thread::sleep_for(retry_after > 0 ? std::chrono::milliseconds(std::chrono::seconds(retry_after)) : pause_);
  }

  // A reply the decoder cannot read would be asked for again for ever, and
  // no later update would ever be handled. After a few tries for the same
  // offset, the updates it holds are given up: the offset moves past the
  // highest update_id found in the raw text.
  void Undecodable(const std::string& raw) {
    const int64_t offset = lastOffset_ + 1;
    if (undecodable_offset_ != offset) {
      undecodable_offset_ = offset;
      undecodable_ = 0;
    }
    if (++undecodable_ < kUndecodableTries) return;
    static const std::regex kUpdateID(R"re("update_id"\s*:\s*(-?\d{1,18}))re");
    std::optional<int64_t> highest;
    for (std::sregex_iterator it(raw.begin(), raw.end(), kUpdateID), end; it != end; ++it) {
      int64_t id = std::stoll((*it)[1].str());
      if (!highest || id > *highest) highest = id;
    }
    if (!highest || *highest < offset) return;  // nothing to skip: keep asking
    log.Warn("tg updates skipped", {{"from", offset}, {"to", *highest}});
    lastOffset_ = *highest;
    undecodable_ = 0;
  }

  // Logged every time; the chat is told its id once per run, so the owner
  // can add it, without a stranger being able to make the bot talk on.
  void Refuse(int64_t chatID) {
    log.Warn("tg blocked user", {{"chatID", chatID}});
    // Bounded, so a flood of strangers cannot grow it without end; past the
    // bound new strangers are refused without a reply.
    if (chatID == 0 || refused_.size() >= kMaxRefusedChats || !refused_.insert(chatID).second) return;
    (void)tgcore::SendMessage(chatID, "⛔ 未授权。你的 chat id 是 <code>" + std::to_string(chatID) +
                                          "</code>，把它加入 TG_ALLOWED_CHAT_IDS 后重启。");
  }

  void HandleUpdate(const Json& update) {
    const Json& id = Member(update, "update_id");
    if (id.is_number()) lastOffset_ = GetInt64(update, "update_id");
    current_ = id.is_number() ? std::optional<int64_t>(lastOffset_) : std::nullopt;
    if (update.is_object() && update.contains("callback_query")) {
      HandleCallback(update["callback_query"]);
      return;
    }
    const Json& msg = Member(update, "message");
    if (!msg.is_object()) return;
    const Json& chat = Member(msg, "chat");
    if (!chat.is_object()) return;
    int64_t chatID = GetInt64(chat, "id");
    if (!tgcore::Allowed(chatID, cfg_.AllowedIDs, cfg_.AllowAll)) return Refuse(chatID);
    if (AlreadyApplied(chatID)) return;
    if (msg.contains("photo")) {
      HandlePhoto(chatID, msg);
    } else if (std::string text = GetString(msg, "text"); !text.empty()) {
      HandleText(chatID, text);
    }
    Persist(chatID);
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
    if (!tgcore::Allowed(chatID, cfg_.AllowedIDs, cfg_.AllowAll)) return Refuse(chatID);
    if (AlreadyApplied(chatID)) return;
    log.Debug("tg callback", {{"chat", chatID}, {"data", data}});
    DropPrompt(chatID);
    try {
      tgcore::HandleCallback(chatID, queryID, data, h_);
    } catch (const std::exception& e) {
      log.Error("handler panic", {{"cmd", data}, {"panic", std::string(e.what())}});
    } catch (...) {
      log.Error("handler panic", {{"cmd", data}, {"panic", "unknown exception"}});
    }
    Persist(chatID);
  }

  // A command or button in between drops the question of a category or tag button.
  static void DropPrompt(int64_t chatID) {
    if (auto s = sessions::FindSession(chatID)) s->Prompt.clear();
  }

  // A kill after the session was saved with this update and before the
  // offset was makes the service hand the update out again: it is skipped,
  // so an append is never doubled. Only a saved offset of this bot (see
  // LoadOffset) vouches for the numbers the sessions hold.
  bool AlreadyApplied(int64_t chatID) const {
    if (!trusted_ || !current_) return false;
    auto s = sessions::FindSession(chatID);
    return s && s->Update >= *current_;
  }

  // Every change to the chat's session reaches the disk before the next
  // update is handled, with the update's id; a failed write is retried after
  // the next update.
  void Persist(int64_t chatID) {
    if (current_) {
      if (auto s = sessions::FindSession(chatID)) s->Update = *current_;
    }
    if (auto kept = sessions::Persist(chatID); !kept) {
      log.Warn("session not saved", {{"chat", chatID}, {"err", kept.error()}});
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
    // A local Bot API server returns paths that hold the token.
    log.Info("photo received", {{"chat", chatID}, {"url", tgcore::MaskToken(filePath)}});
  }

  void HandleText(int64_t chatID, const std::string& text) {
    ParsedText p = ParseText(text);
    if (auto s = sessions::FindSession(chatID); s && !p.fullText.starts_with("/")) {
      if (h_.AnswerPrompt(chatID, p.fullText)) return;
      // As written: the trimmed text only tells commands apart, and an
      // indented first line is Markdown (a code block).
      sessions::Append(*s, text + "\n");
      return;
    }
    if (p.slashCmd.empty()) return;
    DropPrompt(chatID);
    log.Info("tg command", {{"chat", chatID}, {"cmd", p.slashCmd}, {"arg", p.slashArg}});
    handleSlashCmd(h_, chatID, p.slashCmd, p.slashArg, argCommands());
  }

  const config::Config& cfg_;
  tghandlers::Config hcfg_;
  tghandlers::Handlers h_;
  const std::chrono::milliseconds pause_;  // after a failed or refused poll
  int64_t lastOffset_ = 0;
  std::optional<int64_t> current_;  // update_id of the update being handled
  bool trusted_ = false;            // the saved offset was this bot's and recent
  std::string offset_path_;   // empty: no state folder, the offset is not kept
  std::string bot_id_;        // whose update ids offset_path_ holds
  int64_t saved_offset_ = 0;  // what offset_path_ holds
  bool offset_failed_ = false;
  std::optional<std::string> last_rejection_;
  int64_t undecodable_offset_ = 0;  // the offset the undecodable replies were for
  int undecodable_ = 0;             // undecodable replies in a row for it
  std::set<int64_t> refused_;       // chats already told they are not allowed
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
    // The listing shows "/edit_<slug>" to be tapped and sent: that is /edit
    // with the slug as written, not lower-cased with the command word.
    if (head.size() >= 6 && text::ToLower(std::string_view(head).substr(1, 5)) == "edit_") {
      p.slashCmd = "edit";
      p.slashArg = full.substr(6);
    }
  }
  return p;
}

void tgPoll(const config::Config& cfg) { Poller(cfg).Run(); }

struct detail::UpdateHandler::Impl {
  explicit Impl(const config::Config& cfg) : poller(cfg) { poller.Begin(); }
  Poller poller;
};

detail::UpdateHandler::UpdateHandler(const config::Config& cfg) : impl_(std::make_unique<Impl>(cfg)) {}
detail::UpdateHandler::~UpdateHandler() = default;
void detail::UpdateHandler::Handle(const tgcore::Json& update) { impl_->poller.HandleOne(update); }

}  // namespace botdesk::corvelbot

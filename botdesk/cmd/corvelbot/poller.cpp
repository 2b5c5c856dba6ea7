#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/imagemeta/imagemeta.hpp"
#include "botdesk/internal/schedule/schedule.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "platform/fspath.hpp"
#include "platform/platform.hpp"
#include "text/markdown.hpp"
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
// A second poller elsewhere keeps refusing ours for as long as it runs: say
// so now and then, not at every pause.
constexpr auto kConflictLogSpacing = std::chrono::minutes(1);
// Bounds of the once-per-run notices, so a flood cannot grow them for ever.
constexpr size_t kMaxNoticed = 10000;
// The reaction that says "taken into the post". It is sent before the text
// is on disk: the offset on disk stays behind the text until it is, so
// after a kill the service hands the message out again, it is appended
// again and the reaction set again, which changes nothing the user sees.
constexpr std::string_view kTakenReaction = "✍";
// Commands whose effect at the backend a second run would not find done and
// would do again (a toggle twice is no toggle); see BeforeLoud.
const std::set<std::string, std::less<>> kOnceOnly = {"link_add", "link_del", "link_toggle", "feed_add", "feed_del"};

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

// The service's own download limit: a bigger file never reaches the bot.
constexpr int64_t kMaxFileBytes = 20 << 20;

// The message's member holding a file the post can link, with what the chat
// calls it when it has no name. An animation also carries a "document": it
// is looked at first.
struct FileKind {
  const char* key;
  const char* unnamed;
};
constexpr FileKind kFileKinds[] = {{"animation", "动图"}, {"video_note", "视频消息"}, {"document", "文件"},
                                   {"video", "视频"},     {"audio", "音频"},         {"voice", "语音"}};

// Messages a post cannot hold, with their name in the reply. A venue also
// carries its "location": it is looked at first.
constexpr std::pair<const char*, const char*> kOtherKinds[] = {
    {"sticker", "贴纸"}, {"venue", "地点"}, {"location", "位置"}, {"contact", "联系人"}, {"poll", "投票"},
    {"dice", "骰子"},    {"game", "游戏"},  {"story", "动态"},    {"invoice", "账单"}};

// Extensions a browser would run or render as a page from the blog's own
// origin (a script there reaches everything the blog's pages can): stored as
// plain text, or, for what a server might execute, as bytes.
constexpr std::string_view kAsText[] = {"html", "htm", "xhtml", "xht", "shtml", "svg", "svgz", "js", "mjs", "cjs",
                                        "xml", "xsl", "xslt", "mht", "mhtml", "hta", "htc", "vtt"};
constexpr std::string_view kAsBytes[] = {"php", "phtml", "phar", "php3", "php4", "php5", "php7", "pht", "asp", "aspx",
                                         "jsp", "jspx", "cgi", "pl", "shtm", "swf", "wasm", "exe", "htaccess"};

// The extension a stored file gets, with its dot: the original's when it is
// plain ([a-z0-9], at most 10 characters, lower-cased) and harmless, else
// ".txt" or ".bin".
std::string SafeExtension(std::string_view name) {
  name = name.substr(name.find_last_of("/\\") == std::string_view::npos ? 0 : name.find_last_of("/\\") + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 >= name.size() || name.size() - dot - 1 > 10) return ".bin";
  std::string ext = text::ToLower(name.substr(dot + 1));
  for (char c : ext) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return ".bin";
  }
  for (std::string_view e : kAsText) {
    if (ext == e) return ".txt";
  }
  for (std::string_view e : kAsBytes) {
    if (ext == e) return ".bin";
  }
  return "." + ext;
}

// The sender says it is an image: by its type or its name.
bool ClaimsImage(std::string_view mime, std::string_view name) {
  const std::string m = text::ToLower(mime);
  for (const char* t : {"image/jpeg", "image/png", "image/webp", "image/gif", "image/heic", "image/heif"}) {
    if (m == t) return true;
  }
  const std::string ext = SafeExtension(name);
  for (const char* e : {".jpg", ".jpeg", ".png", ".webp", ".gif", ".heic", ".heif"}) {
    if (ext == e) return true;
  }
  return false;
}

// A name as the text of a Markdown link: every ASCII punctuation mark
// escaped, line breaks as blanks, so it shows as written and links nothing else.
std::string LinkText(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (std::ispunct(static_cast<unsigned char>(c))) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

class Poller {
 public:
  explicit Poller(const config::Config& cfg)
      : cfg_(cfg),
        hcfg_{cfg.CorvelPort, cfg.ControlPort, cfg.PreferIface, cfg.SiteDomain, cfg.PostAuthor},
        h_(tghandlers::New(hcfg_)),
        pause_(cfg.TestPollPauseMs > 0 ? std::chrono::milliseconds(cfg.TestPollPauseMs)
                                       : std::chrono::milliseconds(kErrorPause)) {}

  // Run without the polling: the kept offset once, then HandleOne for each update.
  void Begin() { LoadOffset(); }
  void HandleOne(const Json& update) {
    // The schedule tick publishes under the same lock, never beside a save.
    std::lock_guard content(schedule::ContentLock());
    loud_ = false;
    HandleUpdate(update);
    handled_ = lastOffset_;
    // Its answer is out: until it is on disk a kill would have it run again.
    if (loud_) Flush();
  }
  // The updates of one poll reply, in order, made durable together. Only
  // the first reply after a start is checked for updates applied before it
  // (AlreadyApplied).
  void HandleReply(const Json& result) {
    vouch_to_ = 0;
    for (const Json& update : result) vouch_to_ = std::max(vouch_to_, GetInt64(update, "update_id"));
    for (const Json& update : result) HandleOne(update);
    // The next poll tells the service it may forget these updates.
    Flush();
    vouched_ = false;
  }

  // The offset the next poll asks from; an update id at the top of the
  // range (only a broken peer sends one) must not wrap it around.
  int64_t NextOffset() const {
    return lastOffset_ < std::numeric_limits<int64_t>::max() ? lastOffset_ + 1 : lastOffset_;
  }

  [[noreturn]] void Run() {
    Begin();
    for (;;) {
      Json body = {{"offset", NextOffset()},
                   {"timeout", kPollTimeoutS},
                   {"allowed_updates", Json::array({"message", "edited_message", "callback_query"})}};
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
      HandleReply(result);
    }
  }

 private:
  // The service hands out an update again until a poll asks past it, so
  // after a kill the updates handled since the last poll would come twice:
  // an append doubled, a post published twice. The last handled update id
  // is therefore kept beside the sessions, written with them (Flush), with
  // the bot's id (the token's public part before ':'). It is used only when
  // it is the same bot's and younger than the service keeps updates (24 h):
  // an older one guards nothing, and update ids may start anew after a
  // quiet week.
  void LoadOffset() {
    if (cfg_.StateDir.empty()) return;
    offset_path_ = platform::JoinPath({cfg_.StateDir, "offset"});
    bot_id_ = cfg_.TGToken.substr(0, cfg_.TGToken.find(':'));
    std::string buf;
    // A line of a few dozen bytes; a FIFO, a link or a device in its place
    // must not hold up the start, and is set aside like a damaged session.
    auto text = platform::ReadFile(offset_path_, buf, kMaxOffsetFileBytes);
    if (!text) {
      if (text.error().kind != platform::ReadRefusal::Kind::Missing) SetAsideOffset(text.error());
      return;
    }
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(platform::FsPath(offset_path_), ec);
    if (ec || std::filesystem::file_time_type::clock::now() - written > std::chrono::hours(24)) return;
    std::string_view t = text::TrimSpace(*text);
    const size_t blank = t.find(' ');
    if (blank == std::string_view::npos || t.substr(0, blank) != bot_id_) return;
    t.remove_prefix(blank + 1);
    int64_t v = 0;
    auto [p, err] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (err != std::errc() || p != t.data() + t.size() || v < 0) return;
    lastOffset_ = saved_offset_ = handled_ = v;
    vouched_ = true;
  }

  static constexpr size_t kMaxOffsetFileBytes = 4096;

  void SetAsideOffset(const platform::ReadRefusal& why) {
    const std::string reason = platform::DescribeRefusal(why, kMaxOffsetFileBytes);
    for (int n = 1; n < 1000; ++n) {
      const std::string target = offset_path_ + (n == 1 ? "" : "." + std::to_string(n)) + ".bad";
      std::error_code ec;
      if (std::filesystem::exists(std::filesystem::symlink_status(platform::FsPath(target), ec))) continue;
      std::filesystem::rename(platform::FsPath(offset_path_), platform::FsPath(target), ec);
      if (ec) {
        log.Warn("update offset unreadable", {{"file", offset_path_}, {"reason", reason}, {"err", ec.message()}});
      } else {
        log.Warn("update offset unreadable", {{"file", offset_path_}, {"reason", reason}, {"keptAs", target}});
      }
      return;
    }
  }

  // Durability costs a flush of the disk per file, whatever the file holds,
  // so the changes are gathered and written together: the sessions touched
  // since the last flush, then the offset of the last update handled. The
  // disk never holds an offset past a change it does not hold, so a kill
  // loses nothing the service would not hand out again. A failed write is
  // tried again at the next flush.
  void Flush() {
    std::vector<platform::FileWrite> after;
    std::string offset_text;
    if (!offset_path_.empty() && handled_ != saved_offset_) {
      offset_text = bot_id_ + " " + std::to_string(handled_) + "\n";
      after.push_back({offset_path_, offset_text});
    }
    if (touched_.empty() && after.empty()) return;
    if (auto saved = sessions::PersistWith(touched_, after); !saved) {
      if (!save_failed_) log.Warn("session not saved", {{"err", saved.error()}});
      save_failed_ = true;
      return;
    }
    save_failed_ = false;
    touched_.clear();
    saved_offset_ = handled_;
  }

  // Before a command's handler or a button's, which may answer, call the
  // backend or change the site: what earlier updates changed goes to disk
  // first, since once the user has seen an answer a kill must not take back
  // what came before it. A handler whose effect must never be repeated (a
  // toggle at the backend) counts as handled before it runs: a kill in it
  // loses at most an unanswered command, never toggles twice.
  void BeforeLoud(bool at_most_once = false) {
    loud_ = true;
    if (at_most_once) handled_ = lastOffset_;
    Flush();
  }

  // A refused poll (revoked token, a second poller: 409) would spin against
  // the service; pause as told, and log once per distinct description, a
  // conflict once a minute.
  void Rejected(const Json& reply) {
    std::string desc = GetString(reply, "description");
    if (GetInt64(reply, "error_code") == 409) {
      const auto now = std::chrono::steady_clock::now();
      if (!last_conflict_log_ || now - *last_conflict_log_ >= kConflictLogSpacing) {
        log.Warn("tg poll conflict", {{"description", desc}});
        last_conflict_log_ = now;
      }
    } else if (last_rejection_ != desc) {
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
    const int64_t offset = NextOffset();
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

  // An id at or below the last one seen: the service numbers afresh (after
  // a quiet week, a test server's restart). The ids the sessions remember
  // belong to the old numbering and would have every new update skipped.
  void StartedAnew(int64_t id) {
    log.Info("update ids started anew", {{"offset", NextOffset()}, {"update_id", id}});
    sessions::ForgetUpdates();
    vouched_ = false;
  }

  void HandleUpdate(const Json& update) {
    const Json& id = Member(update, "update_id");
    if (id.is_number()) {
      const int64_t next = GetInt64(update, "update_id");
      if (lastOffset_ > 0 && next <= lastOffset_) StartedAnew(next);
      lastOffset_ = next;
    }
    current_ = id.is_number() ? std::optional<int64_t>(lastOffset_) : std::nullopt;
    if (update.is_object() && update.contains("callback_query")) {
      HandleCallback(update["callback_query"]);
      return;
    }
    const bool edited = !Member(update, "message").is_object();
    const Json& msg = Member(update, edited ? "edited_message" : "message");
    if (!msg.is_object()) return;
    const Json& chat = Member(msg, "chat");
    if (!chat.is_object()) return;
    int64_t chatID = GetInt64(chat, "id");
    if (!tgcore::Allowed(chatID, cfg_.AllowedIDs, cfg_.AllowAll)) return Refuse(chatID);
    if (AlreadyApplied(chatID)) return;
    if (edited) {
      HandleEdit(chatID, msg);
    } else if (msg.contains("photo")) {
      HandlePhoto(chatID, msg);
    } else if (const FileKind* kind = FileKindOf(msg)) {
      HandleFile(chatID, msg, *kind);
    } else if (const char* other = OtherKindOf(msg)) {
      NotForPosts(chatID, other);
    } else if (std::string text = GetString(msg, "text"); !text.empty()) {
      HandleText(chatID, msg, text);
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
    BeforeLoud();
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
  // LoadOffset) vouches for the numbers the sessions hold, and only in the
  // first reply after the start, for session ids the reply itself reaches:
  // a higher one is from an older numbering.
  bool AlreadyApplied(int64_t chatID) const {
    if (!vouched_ || !current_) return false;
    auto s = sessions::FindSession(chatID);
    return s && s->Update >= *current_ && s->Update <= vouch_to_;
  }

  // The chat's session (changed or not) carries the update's id and goes
  // to disk with the next Flush.
  void Persist(int64_t chatID) {
    if (current_) {
      if (auto s = sessions::FindSession(chatID)) s->Update = *current_;
    }
    if (std::find(touched_.begin(), touched_.end(), chatID) == touched_.end()) touched_.push_back(chatID);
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
    // A linked year folder would put the photo into another tree.
    if (auto made = platform::MakeDirsBelow(cfg_.MediaDir, year); !made) return failed(made.error());
    if (auto saved = platform::WriteFileAtomic(platform::JoinPath({cfg_.MediaDir, rel}), *bytes); !saved) {
      return failed(saved.error());
    }
    const std::string caption = GetString(msg, "caption");
    sessions::Part image{.Image = cfg_.MediaURL + "/" + rel,
                         .Text = text::EntitiesToMarkdown(caption, tgcore::Entities(msg, "caption_entities")),
                         .Alt = text::ImageAlt(caption)};
    const int64_t messageID = GetInt64(msg, "message_id");
    sessions::AppendImage(*s, messageID, GetString(msg, "media_group_id"), std::move(image));
    // A local Bot API server returns paths that hold the token.
    log.Info("photo received", {{"chat", chatID}, {"url", tgcore::MaskToken(filePath)}});
    React(chatID, messageID);
  }

  static const FileKind* FileKindOf(const Json& msg) {
    for (const FileKind& k : kFileKinds) {
      if (Member(msg, k.key).is_object()) return &k;
    }
    return nullptr;
  }
  static const char* OtherKindOf(const Json& msg) {
    for (const auto& [key, name] : kOtherKinds) {
      if (msg.contains(key)) return name;
    }
    return nullptr;
  }

  // Said once per kind and session: the writer learns it is not in the post
  // without being told at every sticker.
  void NotForPosts(int64_t chatID, const char* kind) {
    auto s = sessions::FindSession(chatID);
    if (!s) return;
    if (!not_for_posts_.contains(chatID) && not_for_posts_.size() >= kMaxNoticed) return;
    auto& [session, told] = not_for_posts_[chatID];
    if (session.lock() != s) {
      session = s;
      told.clear();
    }
    if (!told.insert(kind).second) return;
    (void)tgcore::SendMessage(chatID, std::string("ℹ️ 这种消息不能加入文章（") + kind + "）。");
  }

  // A document, video, audio or voice message in a session: stored under
  // the media folder by its unique id (never a name the sender chose) and
  // appended as a link with its caption. A document that is an image by
  // its bytes goes in as a photo, its location tags removed first.
  void HandleFile(int64_t chatID, const Json& msg, const FileKind& kind) {
    auto s = sessions::FindSession(chatID);
    if (!s) return NoSession(chatID);
    const Json& file = Member(msg, kind.key);
    const int64_t messageID = GetInt64(msg, "message_id");
    const std::string fileName = GetString(file, "file_name");
    const std::string shown = fileName.empty() ? std::string(kind.unnamed) : fileName;
    const std::string caption = GetString(msg, "caption");
    const std::string captionMD = text::EntitiesToMarkdown(caption, tgcore::Entities(msg, "caption_entities"));
    // What the writer typed with a file that cannot come is kept all the same.
    auto refuse = [&](const std::string& reply) {
      (void)tgcore::SendMessage(chatID, reply);
      if (captionMD.empty()) return;
      sessions::AppendText(*s, messageID, captionMD);
      React(chatID, messageID);
    };
    auto failed = [&](const std::string& err) {
      log.Warn("file download failed", {{"chat", chatID}, {"err", tgcore::MaskToken(err)}});
      refuse("❌ 文件保存失败：" + tgcore::EscapeHTML(shown));
    };
    const std::string tooBig = "❌ 文件超过 20 MB，机器人无法下载：" + tgcore::EscapeHTML(shown);
    if (GetInt64(file, "file_size") > kMaxFileBytes) return refuse(tooBig);
    auto reply = tgcore::TG("getFile", Json{{"file_id", GetString(file, "file_id")}});
    if (!reply) return failed(reply.error().text);
    if (!IsTrue(*reply, "ok") || !Member(*reply, "result").is_object()) {
      std::string desc = GetString(*reply, "description");
      if (desc.find("file is too big") != std::string::npos) return refuse(tooBig);
      return failed("getFile: " + (desc.empty() ? std::string("rejected") : desc));
    }
    const Json& result = (*reply)["result"];
    const std::string filePath = GetString(result, "file_path");
    if (filePath.empty()) return failed("getFile: no file_path");
    if (GetInt64(result, "file_size") > kMaxFileBytes) return refuse(tooBig);
    auto bytes = tgcore::DownloadFile(filePath);
    if (!bytes) return failed(bytes.error().text);
    std::string uniqueID = GetString(result, "file_unique_id");
    if (uniqueID.empty()) uniqueID = GetString(file, "file_unique_id");
    std::string stem = MediaFileName(uniqueID, "");
    stem.resize(stem.size() - 4);  // MediaFileName's default ".jpg"

    std::string data = std::move(*bytes);
    std::string ext;
    std::string notice;
    bool image = false;
    const imagemeta::Kind sniffed = imagemeta::Sniff(data);
    if (std::string_view(kind.key) == "document" && sniffed != imagemeta::Kind::Other) {
      // An image by its bytes, whatever it claims: its location goes before
      // anything is stored, or it is not stored at all.
      auto clean = imagemeta::StripLocation(data);
      if (!clean) {
        log.Warn("image not cleaned", {{"chat", chatID}, {"err", clean.error()}});
        return refuse("❌ 图片无法去除位置信息，没有加入：" + tgcore::EscapeHTML(shown));
      }
      data = std::move(*clean);
      ext = imagemeta::Extension(sniffed);
      image = imagemeta::BrowserShows(sniffed);
      if (!image) notice = "ℹ️ 浏览器无法显示 HEIC 图片，已作为附件加入。以照片方式发送可直接显示。";
    } else if (std::string_view(kind.key) == "document" &&
               ClaimsImage(GetString(file, "mime_type"), fileName)) {
      // Called an image but none the bytes show: kept as bytes, never under
      // an image's or a page's extension.
      ext = ".bin";
      notice = "ℹ️ 浏览器无法显示这种图片，已作为附件加入。以照片方式发送可直接显示。";
    } else {
      ext = SafeExtension(fileName.empty() ? filePath : fileName);
    }
    const std::string year = std::to_string(platform::ToLocal(std::chrono::system_clock::now()).year);
    const std::string rel = year + "/" + stem + ext;
    if (auto made = platform::MakeDirsBelow(cfg_.MediaDir, year); !made) return failed(made.error());
    if (auto saved = platform::WriteFileAtomic(platform::JoinPath({cfg_.MediaDir, rel}), data); !saved) {
      return failed(saved.error());
    }
    const std::string url = cfg_.MediaURL + "/" + rel;
    if (image) {
      sessions::AppendImage(*s, messageID, GetString(msg, "media_group_id"),
                            sessions::Part{.Image = url, .Text = captionMD, .Alt = text::ImageAlt(caption)});
    } else {
      sessions::AppendFile(*s, messageID, "[📎 " + LinkText(shown) + "](" + url + ")", captionMD);
    }
    log.Info("file received", {{"chat", chatID}, {"kind", kind.key}, {"url", url}});
    React(chatID, messageID);
    if (!notice.empty()) (void)tgcore::SendMessage(chatID, notice);
  }

  // A message fixed in the messenger: its block in the open session takes
  // the new text (a photo the new caption; the image stays). An edit the
  // session does not hold is said once per message, so the writer knows the
  // post did not change.
  void HandleEdit(int64_t chatID, const Json& msg) {
    const int64_t messageID = GetInt64(msg, "message_id");
    const bool photo = msg.contains("photo") || FileKindOf(msg) != nullptr;
    const std::string raw = GetString(msg, photo ? "caption" : "text");
    const std::string markdown = text::EntitiesToMarkdown(raw, tgcore::Entities(msg, photo ? "caption_entities" : "entities"));
    if (auto s = sessions::FindSession(chatID); s && sessions::EditMessage(*s, messageID, markdown, text::ImageAlt(raw))) {
      React(chatID, messageID);
      return;
    }
    if (edits_noticed_.size() >= kMaxNoticed || !edits_noticed_.insert({chatID, messageID}).second) return;
    (void)tgcore::SendMessage(chatID, "ℹ️ 这条消息已不在正在写的文章里，修改没有同步。已保存的文章请用 /edit 修改。");
  }

  // Tells the writer a message was taken. A service that refuses
  // reactions (an old server, a chat where they are off) is not asked again
  // this run; the writing goes on as before.
  void React(int64_t chatID, int64_t messageID) {
    if (reactions_off_ || messageID == 0) return;
    auto set = tgcore::SetMessageReaction(chatID, messageID, kTakenReaction);
    if (set) return;
    const tgcore::Error& e = set.error();
    // A lost connection, flood control or a message deleted meanwhile says
    // nothing about reactions.
    if (e.kind == tgcore::Error::Kind::Transport || (e.kind == tgcore::Error::Kind::Api && e.code == 429) ||
        e.text.find("message to react not found") != std::string::npos) {
      return;
    }
    reactions_off_ = true;
    log.Warn("reactions not available", {{"code", e.code}, {"err", e.text}});
  }

  void HandleText(int64_t chatID, const Json& msg, const std::string& text) {
    ParsedText p = ParseText(text);
    auto s = sessions::FindSession(chatID);
    if (s && (!p.fullText.starts_with("/") || PathLike(p.fullText))) {
      const int64_t replyTo = GetInt64(Member(msg, "reply_to_message"), "message_id");
      if (!s->Prompt.empty() && replyTo != 0) BeforeLoud();  // it may be the answer, which is replied to
      if (h_.AnswerPrompt(chatID, p.fullText, replyTo)) return;
      // As written: the trimmed text only tells commands apart, and an
      // indented first line is Markdown (a code block).
      const int64_t messageID = GetInt64(msg, "message_id");
      sessions::AppendText(*s, messageID, text::EntitiesToMarkdown(text, tgcore::Entities(msg, "entities")));
      React(chatID, messageID);
      return;
    }
    if (p.slashCmd.empty()) {
      if (!s && !p.fullText.empty()) NoSession(chatID);
      return;
    }
    BeforeLoud(kOnceOnly.contains(p.slashCmd));
    DropPrompt(chatID);
    log.Info("tg command", {{"chat", chatID}, {"cmd", p.slashCmd}, {"arg", p.slashArg}});
    handleSlashCmd(h_, chatID, p.slashCmd, p.slashArg, argCommands());
  }

  // "/usr/local/bin/hugo 的位置": a first word with a second slash is a
  // path being written about, not a command ("/help@bot" has none).
  static bool PathLike(std::string_view fullText) {
    const std::string_view head = fullText.substr(0, fullText.find_first_of(" \t\r\n"));
    return head.find('/', 1) != std::string_view::npos;
  }

  // Text with no session open is not kept; said once per chat and run, so
  // it does not vanish without a word and a chatty chat is not nagged.
  void NoSession(int64_t chatID) {
    if (no_session_told_.size() >= kMaxNoticed || !no_session_told_.insert(chatID).second) return;
    (void)tgcore::SendMessage(chatID, "ℹ️ 现在没有正在写的文章，这条消息没有保存。发送 /new 标题 开始写作。");
  }

  const config::Config& cfg_;
  tghandlers::Config hcfg_;
  tghandlers::Handlers h_;
  const std::chrono::milliseconds pause_;  // after a failed or refused poll
  int64_t lastOffset_ = 0;
  std::optional<int64_t> current_;  // update_id of the update being handled
  // Set by a saved offset of this bot, recent (LoadOffset), until the first
  // reply is handled: sessions' ids above it and up to vouch_to_ are updates
  // applied before the start that the service hands out again.
  bool vouched_ = false;
  int64_t vouch_to_ = 0;  // the highest update id of the reply being handled
  std::string offset_path_;   // empty: no state folder, the offset is not kept
  std::string bot_id_;        // whose update ids offset_path_ holds
  int64_t saved_offset_ = 0;  // what offset_path_ holds
  int64_t handled_ = 0;       // the last update whose handling is over (or, for kOnceOnly, begun)
  std::vector<int64_t> touched_;  // chats whose sessions changed since the last Flush
  bool loud_ = false;             // the update being handled ran a handler (BeforeLoud)
  bool save_failed_ = false;      // the last Flush failed (said once until one succeeds)
  std::optional<std::string> last_rejection_;
  std::optional<std::chrono::steady_clock::time_point> last_conflict_log_;
  int64_t undecodable_offset_ = 0;  // the offset the undecodable replies were for
  int undecodable_ = 0;             // undecodable replies in a row for it
  std::set<int64_t> refused_;       // chats already told they are not allowed
  std::set<int64_t> no_session_told_;                    // chats told their text was not kept
  std::set<std::pair<int64_t, int64_t>> edits_noticed_;  // (chat, message) edits told they were not synced
  bool reactions_off_ = false;      // the service refused a reaction this run
  // chat -> its session when last told, and the kinds told for it
  std::map<int64_t, std::pair<std::weak_ptr<sessions::Session>, std::set<std::string>>> not_for_posts_;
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
void detail::UpdateHandler::Handle(const tgcore::Json& update) { impl_->poller.HandleReply(Json::array({update})); }

}  // namespace botdesk::corvelbot

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/adminpanel/adminpanel.hpp"
#include "botdesk/internal/corvelserver/corvelserver.hpp"
#include "botdesk/internal/helpers/helpers.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "botdesk/internal/tgcore/tgcore.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/pkg/recycle/recycle.hpp"
#include "corveldesk/internal/posts/posts.hpp"
#include "platform/platform.hpp"

namespace botdesk::corvelbot {

logging::Logger log(std::vector<logging::Attr>{{"svc", "corvelbot"}});

namespace {

using tgcore::Json;

void PrintBanner(const config::Config& cfg, const std::string& ip) {
  // The box is as wide as its longest line needs (30 columns at least), so
  // the address lines stay inside it whatever the ports and the address.
  const std::string title = "CorvelBot";
  const std::string admin = "Admin: http://127.0.0.1:" + std::to_string(cfg.ControlPort) + "/";
  const std::string corvel = "Corvel: http://" + ip + ":" + std::to_string(cfg.CorvelPort);
  size_t inner = 30;
  for (const std::string* row : {&title, &admin, &corvel}) inner = std::max(inner, row->size() + 4);
  auto rule = [inner](const char* left, const char* right) {
    std::string line = std::string("  ") + left;
    for (size_t i = 0; i < inner; ++i) line += "─";
    return line + right + "\n";
  };
  auto row = [inner](const std::string& text) { return "  │  " + text + std::string(inner - 2 - text.size(), ' ') + "│\n"; };
  std::string banner = "\n";
  banner += rule("┌", "┐");
  banner += row(title);
  banner += rule("├", "┤");
  banner += row(admin);
  banner += row(corvel);
  banner += rule("└", "┘");
  // The auto-started backend is left running by Ctrl+C on purpose; say so,
  // and how to end it.
  banner += "  后台服务在机器人退出后继续运行；/stop 可结束它。\n";
  banner += "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

Json CommandList() {
  static const std::pair<const char*, const char*> commands[] = {
      {"start", "启动写作后台"}, {"new", "开始写一篇"},     {"edit", "编辑已有文章"}, {"list", "文章列表"},
      {"stats", "网站数据统计"}, {"publish", "发布到网站"}, {"draft", "保存为草稿"},   {"preview", "预览全文"},
      {"links", "友链列表"},     {"feeds", "订阅源列表"},   {"help", "全部命令"},
      // The recycle bin and search come after the original eleven, which keep their order.
      {"trash", "回收站"},       {"restore", "恢复已删除文章"}, {"search", "搜索文章"},
      {"undo", "撤销上一条"},
      // Then the history and the scheduling, after all that came before.
      {"history", "修改历史"},   {"schedule", "定时发布"},     {"scheduled", "定时列表"},
  };
  Json list = Json::array();
  for (const auto& [command, description] : commands) list.push_back({{"command", command}, {"description", description}});
  return Json{{"commands", list}};
}

// What the allow list lets in, said at start: a list that allows nobody,
// or everybody, is never silent.
void LogAllowList(const config::Config& cfg) {
  if (cfg.AllowAll) {
    log.Warn("every chat may use the bot");
    return;
  }
  for (const auto& item : cfg.AllowedIgnored) log.Warn("allow list item ignored", {{"item", item}});
  if (!cfg.AllowedValue.empty() && cfg.AllowedIDs.empty()) {
    log.Error("allow list has no valid chat id", {{"value", cfg.AllowedValue}});
  }
}

// The root folders may be links; each is resolved once here, so that the
// checks below and every walk under them see the folders themselves.
config::Config ResolveRoots(config::Config cfg) {
  for (std::string* dir : {&cfg.ContentDir, &cfg.RecycleDir, &cfg.MediaDir, &cfg.StateDir}) {
    if (!dir->empty()) *dir = platform::ResolvePath(*dir);
  }
  return cfg;
}

// Hugo publishes CONTENT_DIR and MEDIA_DIR: open sessions kept there would
// be on the web.
std::optional<std::string> PublishedHolding(const config::Config& cfg, const std::string& dir) {
  for (const std::string* published : {&cfg.ContentDir, &cfg.MediaDir}) {
    if (!published->empty() && platform::PathWithin(dir, *published)) return *published;
  }
  return std::nullopt;
}

// The folder layouts that would publish what must stay private, said once
// at start; /delete and the session files are off while they last.
void CheckFolders(const config::Config& cfg) {
  if (!cfg.EnvFileRefused.empty()) log.Warn("settings file refused", {{"file", cfg.EnvFileRefused}});
  if (platform::PathWithin(cfg.RecycleDir, cfg.ContentDir) || platform::PathWithin(cfg.ContentDir, cfg.RecycleDir)) {
    log.Error("recycle bin inside the content folder", {{"content", cfg.ContentDir}, {"recycle", cfg.RecycleDir}});
  }
  if (auto published = PublishedHolding(cfg, cfg.StateDir)) {
    log.Error("state folder inside the site's published folders", {{"state", cfg.StateDir}, {"published", *published}});
  }
}

bool IsOk(const Json& r) { return r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>(); }

// The writing sessions open when the bot last stopped, before any update
// can touch them.
void RestoreSessions(const config::Config& cfg) {
  if (PublishedHolding(cfg, cfg.StateDir)) {
    sessions::KeepInMemoryOnly();  // logged by CheckFolders
    return;
  }
  auto restored = sessions::OpenStateDir(cfg.StateDir);
  if (!restored) {
    log.Warn("session state unavailable, sessions kept in memory only", {{"err", restored.error()}});
    return;
  }
  for (const std::string& bad : restored->SetAside) log.Warn("session file unreadable", {{"err", bad}});
  for (const std::string& path : restored->Removed) log.Info("interrupted write removed", {{"file", path}});
  log.Info("sessions restored", {{"count", restored->Sessions}, {"dir", cfg.StateDir}});
}

// getMe, the command list, then the poller; the poller starts even when
// Telegram cannot be reached now, since it retries by itself.
void ConnectTelegram(const config::Config& cfg) {
  LogAllowList(cfg);
  auto me = tgcore::TG("getMe", Json::object());
  if (!me) {
    log.Warn("telegram connection failed, HTTP-only mode", {{"err", me.error().text}});
  } else {
    const Json& r = *me;
    if (IsOk(r) && r.contains("result") && r["result"].is_object()) {
      log.Info("telegram connected", {{"username", tgcore::GetString(r["result"], "username")}});
    }
    auto registered = tgcore::TG("setMyCommands", CommandList());
    if (registered && IsOk(*registered)) {
      log.Info("telegram commands registered");
    } else if (registered) {
      log.Warn("telegram commands not registered", {{"code", tgcore::GetInt64(*registered, "error_code")},
                                                    {"description", tgcore::GetString(*registered, "description")}});
    } else {
      log.Warn("telegram commands not registered", {{"code", registered.error().code},
                                                    {"description", registered.error().text}});
    }
  }
  RestoreSessions(cfg);
  // Makes the bin and tidies what a kill left of a move into it, before any
  // update can move a post.
  try {
    // A bin inside the content folder is never made there (CheckFolders said so).
    if (!corveldesk::pkg::recycle::BinInsideContent()) corveldesk::pkg::recycle::InitRecycleBin();
  } catch (const std::exception& e) {
    log.Warn("recycle bin unavailable", {{"err", std::string(e.what())}});
  }
  std::thread([&cfg] { tgPoll(cfg); }).detach();
}

// One bot per site: a second one would fight the first for the update
// stream and the session files. The lock lives until the process ends.
// False when another copy holds it; a lock that cannot be taken for another
// reason is only warned about, since then no state is kept to fight over.
bool LockSite(const config::Config& cfg) {
  static platform::FileLock lock;
  const std::string path = platform::JoinPath({cfg.StateDir, "lock"});
  if (auto made = platform::MakePrivateDir(cfg.StateDir); !made) {
    log.Warn("site lock unavailable", {{"err", made.error()}});
    return true;
  }
  auto got = platform::FileLock::Acquire(path);
  if (got) {
    lock = std::move(*got);
    return true;
  }
  if (got.error().held) {
    log.Error("another corvelbot is running on this site", {{"pid", got.error().holder_pid}, {"lock", path}});
    return false;
  }
  log.Warn("site lock unavailable", {{"err", got.error().detail}});
  return true;
}

// Takes back what an earlier run left running, before anything is launched.
// Records hold process ids and paths: none are kept where the site would publish them.
void AdoptChildren(const config::Config& cfg) {
  if (PublishedHolding(cfg, cfg.StateDir)) return;  // logged by CheckFolders
  auto a = corvelserver::AdoptChildren(cfg.StateDir);
  if (!a.failed.empty()) log.Warn("child records unavailable", {{"err", a.failed}});
  for (const auto& bad : a.unreadable) log.Warn("child record unreadable", {{"file", bad}});
  for (const auto& c : a.stale) log.Info("stale child record removed", {{"name", c.name}, {"pid", c.pid}});
  for (const auto& c : a.adopted) log.Info("child adopted", {{"name", c.name}, {"pid", c.pid}});
}

// Serves the panel on a task of its own; a panel that cannot listen is
// logged and the rest of the bot goes on without it.
void ServePanel(adminpanel::ControlServer& srv) {
  std::thread([&srv] {
    log.Info("admin panel listening", {{"addr", srv.addr()}});
    std::string err = srv.ListenAndServe();
    if (err.find("closed") == std::string::npos) log.Error("admin server error", {{"err", err}});
  }).detach();
}

}  // namespace

int Main() {
  // Before any thread exists, so a signal during start-up waits for sigwait.
  platform::BlockStopSignals();
  platform::UseUtf8Console();
  static const config::Config cfg = ResolveRoots(config::Load());

  corveldesk::config::CONTENT_DIR = cfg.ContentDir;
  corveldesk::config::RECYCLE_DIR = cfg.RecycleDir;
  corveldesk::config::RECYCLE_DAYS = cfg.RecycleDays;
  corveldesk::config::RSS_API_BASE = cfg.RSSApiBase;
  corveldesk::config::RSS_API_TOKEN = cfg.RSSApiToken;
  corvelserver::Init(cfg.CorvelPort, cfg.CorvelDir);
  corvelserver::SetHugoProgram(cfg.HugoBin);
  adminpanel::Init(cfg.CorvelPort, cfg.ControlPort, cfg.SiteDomain);
  tgcore::Init(cfg.TGToken, cfg.TGApiBase);
  // Every text value of every record is masked, whatever a caller passes on
  // from the Bot API (descriptions, file paths, error texts).
  log.SetRedact([](std::string_view s) { return tgcore::MaskToken(s); });
  tgcore::SetLogger(&log);
  if (cfg.TestTGCallLimitMs > 0) {
    tgcore::Limits limits;
    limits.call_ms = limits.download_ms = cfg.TestTGCallLimitMs;
    tgcore::SetLimits(limits);
  }
  corveldesk::posts::SetSkipReport([](const std::string& path, const std::string& reason) {
    log.Warn("post file skipped", {{"path", path}, {"reason", reason}});
  });

  if (!LockSite(cfg)) {
    std::fflush(stdout);
    return 1;
  }
  log.Info("CorvelBot starting",
           {{"corvelPort", cfg.CorvelPort}, {"controlPort", cfg.ControlPort}, {"corvelDir", cfg.CorvelDir}});
  CheckFolders(cfg);
  const auto timing = detail::SuperviseTimingFromEnv();
  corvelserver::detail::SetReadyTimeout(timing.ready_timeout);
  AdoptChildren(cfg);
  PrintBanner(cfg, helpers::GetLanIP(cfg.PreferIface));
  StartRecyclePurge();
  // Before the poller, whose saves commit.
  InitHistory(cfg);

  StartSupervision(cfg, timing);

  auto controlSrv = adminpanel::CreateControlServer();
  ServePanel(*controlSrv);

  if (cfg.TGToken.empty()) {
    log.Warn("no TG_TOKEN configured, HTTP-only mode");
  } else {
    ConnectTelegram(cfg);
  }
  // After the state folder was tidied (the restore removes what a kill left
  // of a write in it), so the tick's first write cannot meet that.
  StartScheduleTick();

  std::string signal = platform::WaitStopSignal();
  log.Info("shutting down", {{"signal", signal}});
  // Only what process control recorded; a backend of the auto-start or the
  // health check keeps running.
  (void)corvelserver::StopCorvelServer();
  // At once: requests in progress are not waited for, and the serving task
  // ends silently.
  controlSrv->Close();
  log.Info("CorvelBot stopped");
  std::fflush(stdout);
  // The poller may be inside a long poll; end the process without running
  // static destructors under its feet.
  std::_Exit(0);
}

}  // namespace botdesk::corvelbot

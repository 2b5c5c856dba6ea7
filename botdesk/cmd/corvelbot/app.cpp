#include <cstdio>
#include <cstdlib>
#include <thread>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"
#include "botdesk/internal/corvelserver/corvelserver.hpp"
#include "botdesk/internal/helpers/helpers.hpp"
#include "botdesk/internal/tgcore/tgcore.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "platform/platform.hpp"

namespace botdesk::corvelbot {

logging::Logger log(std::vector<logging::Attr>{{"svc", "corvelbot"}});

namespace {

using tgcore::Json;

void PrintBanner(const config::Config& cfg, const std::string& ip) {
  std::string banner = "\n";
  banner += "  ┌──────────────────────────────┐\n";
  banner += "  │  CorvelBot                   │\n";
  banner += "  ├──────────────────────────────┤\n";
  banner += "  │  Admin: http://127.0.0.1:" + std::to_string(cfg.ControlPort) + "/   │\n";
  banner += "  │  Corvel: http://" + ip + ":" + std::to_string(cfg.CorvelPort) + "     │\n";
  banner += "  └──────────────────────────────┘\n";
  banner += "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);
}

Json CommandList() {
  static const std::pair<const char*, const char*> commands[] = {
      {"start", "启动写作后台"}, {"new", "开始写一篇"},     {"edit", "编辑已有文章"}, {"list", "文章列表"},
      {"stats", "网站数据统计"}, {"publish", "发布到网站"}, {"draft", "保存为草稿"},   {"preview", "预览全文"},
      {"links", "友链列表"},     {"feeds", "订阅源列表"},   {"help", "全部命令"},
  };
  Json list = Json::array();
  for (const auto& [command, description] : commands) list.push_back({{"command", command}, {"description", description}});
  return Json{{"commands", list}};
}

// getMe, the command list, then the poller; the poller starts even when
// Telegram cannot be reached now, since it retries by itself.
void ConnectTelegram(const config::Config& cfg) {
  auto me = tgcore::TG("getMe", Json::object());
  if (!me) {
    log.Warn("telegram connection failed, HTTP-only mode", {{"err", me.error().text}});
  } else {
    const Json& r = *me;
    if (r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>() && r.contains("result") &&
        r["result"].is_object()) {
      log.Info("telegram connected", {{"username", tgcore::GetString(r["result"], "username")}});
    }
    (void)tgcore::TG("setMyCommands", CommandList());
    log.Info("telegram commands registered");
  }
  std::thread([&cfg] { tgPoll(cfg); }).detach();
}

}  // namespace

int Main() {
  // Before any thread exists, so a signal during start-up waits for sigwait.
  platform::BlockStopSignals();
  static const config::Config cfg = config::Load();

  corveldesk::config::CONTENT_DIR = cfg.ContentDir;
  corveldesk::config::RECYCLE_DIR = cfg.RecycleDir;
  corveldesk::config::RECYCLE_DAYS = cfg.RecycleDays;
  corveldesk::config::RSS_API_BASE = cfg.RSSApiBase;
  corveldesk::config::RSS_API_TOKEN = cfg.RSSApiToken;
  corvelserver::Init(cfg.CorvelPort, cfg.CorvelDir);
  tgcore::Init(cfg.TGToken, cfg.TGApiBase);

  log.Info("CorvelBot starting",
           {{"corvelPort", cfg.CorvelPort}, {"controlPort", cfg.ControlPort}, {"corvelDir", cfg.CorvelDir}});
  PrintBanner(cfg, helpers::GetLanIP(cfg.PreferIface));

  const auto timing = detail::SuperviseTimingFromEnv();
  std::thread([t = timing] { autoStartCorvelServer(cfg, t.autostart_delay); }).detach();
  std::thread([t = timing] { healthCheckLoop(cfg, t.health_interval); }).detach();

  if (cfg.TGToken.empty()) {
    log.Warn("no TG_TOKEN configured, HTTP-only mode");
  } else {
    ConnectTelegram(cfg);
  }

  std::string signal = platform::WaitStopSignal();
  log.Info("shutting down", {{"signal", signal}});
  // Only what process control recorded; a backend of the auto-start or the
  // health check keeps running.
  (void)corvelserver::StopCorvelServer();
  log.Info("CorvelBot stopped");
  std::fflush(stdout);
  // The poller may be inside a long poll; end the process without running
  // static destructors under its feet.
  std::_Exit(0);
}

}  // namespace botdesk::corvelbot

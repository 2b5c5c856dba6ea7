// The chat side of supervision: /start, /stop, /status, /ip, /help and the
// main-menu buttons.
#include "botdesk/internal/corvelserver/corvelserver.hpp"
#include "botdesk/internal/helpers/helpers.hpp"
#include "botdesk/internal/tghandlers/replies.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"

namespace botdesk::tghandlers {

namespace {

using tgcore::Json;
using detail::Reply;

Json Button(const char* text, const char* data) { return Json{{"text", text}, {"callback_data", data}}; }

Json MainMenuKeyboard() {
  return Json::array({
      Json::array({Button("📝 开始写作", "menu_new"), Button("📋 文章列表", "list_1")}),
      Json::array({Button("🔗 友链管理", "links_1"), Button("📡 订阅源", "feeds_1")}),
      Json::array({Button("📊 网站数据", "menu_stats"), Button("ℹ️ 帮助", "menu_help")}),
  });
}

Json HelpKeyboard() {
  return Json::array({
      Json::array({Button("📝 开始写作", "menu_new")}),
      Json::array({Button("📋 文章列表", "list_1")}),
      Json::array({Button("🔗 友链", "links_1"), Button("📡 订阅", "feeds_1")}),
  });
}

// A message with the keyboard, split past the service's limit with the
// keyboard on the last part; it is not repeated, and a failure is logged by the client.
void SendWithKeyboard(int64_t chatID, const std::string& text, const Json& rows) {
  (void)tgcore::SendKeyboard(chatID, text, Json{{"inline_keyboard", rows}}, /*disablePreview=*/true);
}

bool IsTrue(const Json& m, const char* key) { return m.contains(key) && m[key].is_boolean() && m[key].get<bool>(); }

// Grouped as the work goes: writing, browsing, the bin, links and feeds, the service.
constexpr const char* kHelpText =
    "<b>🤖 CorvelBot 命令</b>\n\n"
    "📝 /new 标题 — 开始写作\n"
    "✏️ /edit slug — 编辑文章\n"
    "📋 /list — 文章列表\n"
    "🔍 /view slug — 查看文章\n"
    "🔎 /search 关键词 — 搜索文章\n"
    "🗑 /delete slug — 删除文章\n\n"
    "✍️ 写作中:\n"
    "直接发消息、照片写正文；改已发的消息，文章跟着改\n"
    "/publish — 发布\n"
    "/draft — 存草稿\n"
    "/preview — 预览\n"
    "/cancel — 丢弃\n"
    "/undo — 撤销上一条\n"
    "/title 标题 — 改标题\n"
    "/categories 分类1,分类2 — 设分类\n"
    "/tags 标签1,标签2 — 设标签\n"
    "/author 作者 — 设作者\n"
    "/schedule 2026-12-20 09:00 — 定时发布\n\n"
    "♻️ 回收站:\n"
    "/trash — 查看回收站\n"
    "/restore 名称 — 恢复文章\n\n"
    "⏰ /scheduled 定时列表\n"
    "📜 /history [slug] 修改历史\n\n"
    "🔗 友链 /links\n"
    "/link_add url 名称 — 添加友链\n"
    "/link_del url — 删除友链\n"
    "/link_toggle url — 启用/停用友链\n"
    "📡 订阅 /feeds\n"
    "/feed_add url — 添加订阅\n"
    "/feed_del url — 删除订阅\n"
    "📊 /stats 统计\n\n"
    "⚙️ 服务:\n"
    "/start — 启动 Corvel\n"
    "/stop — 停止 Corvel\n"
    "/status — 运行状态\n"
    "/ip — 访问地址\n"
    "/help — 本帮助";

}  // namespace

bool EnsureCorvelReady(int64_t chatID, int /*corvelPort*/) {
  // /start is the user's start: the health check may launch again.
  corvelserver::UserStart();
  Json st = corvelserver::GetCorvelStatus();
  if (IsTrue(st, "running")) {
    corvelserver::StartHugoIfNeeded();
    return true;
  }
  if (IsTrue(st, "starting")) {
    Reply(chatID, "⌛ Corvel 正在启动...");
  } else {
    Json r = corvelserver::StartCorvelServer();
    if (!IsTrue(r, "started")) {
      // A backend that started meanwhile (the auto-start's) is waited for like ours.
      if (!r.contains("reason") || (r["reason"] != "starting" && r["reason"] != "already_running")) return false;
    }
    Reply(chatID, "⌛ 正在启动 Corvel...");
  }
  // Ready only once its port answered; a launch that stays silent is
  // stopped by process control, which ends this wait.
  if (!corvelserver::WaitCorvelReady()) return false;
  corvelserver::StartHugoIfNeeded();
  return true;
}

void Handlers::Start(int64_t chatID) {
  const std::string ip = helpers::GetLanIP(cfg.PreferIface);
  if (!EnsureCorvelReady(chatID, cfg.CorvelPort)) {
    Reply(chatID, "❌ 启动超时，请查看控制台日志。");
    return;
  }
  const std::string port = std::to_string(cfg.CorvelPort);
  SendWithKeyboard(chatID,
                   "✅ <b>Corvel 已就绪</b>\n\n📱 手机: http://" + ip + ":" + port + "/\n💻 电脑: http://localhost:" +
                       port + "/\n📰 文章: http://" + ip + ":1313/posts/",
                   MainMenuKeyboard());
}

void Handlers::Stop(int64_t chatID) {
  // The user's stop: the recorded children and a backend that the auto-start
  // or the health check launched, which then stays down until /start.
  Reply(chatID, corvelserver::UserStop() ? "⚡ Corvel 已停止。" : "⏸ Corvel 未运行。");
}

void Handlers::Status(int64_t chatID) {
  Json st = corvelserver::GetCorvelStatus();
  bool running = IsTrue(st, "running");
  std::string text = "<b>Corvel 状态</b>: ";
  text += IsTrue(st, "starting") ? "⏳ 启动中..." : running ? "✅ 运行中" : "⏸ 未运行";
  if (running) {
    const std::string port = std::to_string(cfg.CorvelPort);
    text += "\n🌐 局域网: http://" + helpers::GetLanIP(cfg.PreferIface) + ":" + port;
    text += "\n💻 本地: http://localhost:" + port;
  }
  Reply(chatID, text);
}

void Handlers::IP(int64_t chatID) {
  const std::string port = std::to_string(cfg.CorvelPort);
  Reply(chatID, "📱 手机访问: http://" + helpers::GetLanIP(cfg.PreferIface) + ":" + port +
                    "\n💻 电脑访问: http://localhost:" + port);
}

void Handlers::Help(int64_t chatID) { SendWithKeyboard(chatID, kHelpText, HelpKeyboard()); }

void Handlers::MenuCallback(int64_t chatID, const std::string& action) {
  if (action == "new") {
    Reply(chatID, "📝 请输入：/new 文章标题");
  } else if (action == "help") {
    Help(chatID);
  } else if (action == "stats") {
    Stats(chatID);
  }
}

}  // namespace botdesk::tghandlers

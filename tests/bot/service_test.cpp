// The service commands on an installed site with the real hugo on its fixed
// port, and posts published there with no content settings.
#include <httplib.h>

#include "tests/bot/installed_fixture.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

TEST_F(InstalledSite, DefaultsLandInTheSite) {
  ASSERT_TRUE(fs::is_directory(Site("corveldesk"))) << "install makes SITE/corveldesk";
  StartInstalled();
  std::string site = fs::canonical(site_.path()).string();
  ASSERT_TRUE(bot_.WaitForLine("corvelDir=" + site + "/corveldesk", 10s)) << bot_.Output();
  EXPECT_NE(Say("/new Hello site").find("Hello site"), std::string::npos);
  Write("written on the installed site");
  EXPECT_EQ(Say("/publish"), "🚀 <b>Hello site</b> 已发布！");
  fs::path post = Site("content/posts/" + Today().substr(0, 4) + "/" + Today() + "-hello-site/index.md");
  EXPECT_NE(ReadAll(post).find("written on the installed site"), std::string::npos) << post;
  OrderlyStop();
}

// /start, /status, /ip, the menu buttons, /stop twice, and the orderly stop,
// with hugo serving the site on its fixed port.
TEST_F(InstalledSite, ServiceCommandsWithHugo) {
  ASSERT_FALSE(Listening(1313)) << "port 1313 is taken by another program";
  ASSERT_TRUE(fs::exists(Backend())) << "the stand-in backend is installed";
  StartInstalled();
  EXPECT_TRUE(emu_.SendText(kChat, "/new Served post"));
  Next();
  Write("body served by hugo");
  EXPECT_EQ(Say("/publish"), "🚀 <b>Served post</b> 已发布！");

  EXPECT_EQ(Say("/status"), "<b>Corvel 状态</b>: ⏸ 未运行");
  EXPECT_TRUE(emu_.SendText(kChat, "/start"));
  EXPECT_EQ(Next()["text"], "⌛ 正在启动 Corvel...");
  json ready = Next();
  std::string text = ready["text"];
  std::regex ready_re("✅ <b>Corvel 已就绪</b>\n\n📱 手机: http://(\\d+\\.\\d+\\.\\d+\\.\\d+):" + std::to_string(port_) +
                      "/\n💻 电脑: http://localhost:" + std::to_string(port_) + "/\n📰 文章: http://\\1:1313/posts/");
  EXPECT_TRUE(std::regex_match(text, ready_re)) << text;
  EXPECT_EQ(ready["parse_mode"], "HTML");
  EXPECT_EQ(ready["disable_web_page_preview"], true);
  EXPECT_EQ(ready["reply_markup"]["inline_keyboard"], json::parse(R"([
    [{"text":"📝 开始写作","callback_data":"menu_new"},{"text":"📋 文章列表","callback_data":"list_1"}],
    [{"text":"🔗 友链管理","callback_data":"links_1"},{"text":"📡 订阅源","callback_data":"feeds_1"}],
    [{"text":"📊 网站数据","callback_data":"menu_stats"},{"text":"ℹ️ 帮助","callback_data":"menu_help"}]])"));
  // The stand-in serves its page; its output is discarded on this route.
  httplib::Client backend("127.0.0.1", port_);
  auto page = backend.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(bot_.Output().find("corvelserver listening"), std::string::npos);
  ASSERT_TRUE(bot_.WaitForLine("[hugo] started on 0.0.0.0:1313", 5s));

  // Hugo renders the site the post was published into.
  httplib::Client hugo("127.0.0.1", 1313);
  std::string body;
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = hugo.Get("/posts/");
        if (r && r->status == 200) body = r->body;
        return body.find("Served post") != std::string::npos;
      },
      30s))
      << body;

  // A second /start answers at once; /status and /ip show the addresses.
  EXPECT_TRUE(emu_.SendText(kChat, "/start"));
  EXPECT_TRUE(std::regex_match(Next()["text"].get<std::string>(), ready_re));
  std::string status = Say("/status");
  EXPECT_TRUE(std::regex_match(status, std::regex("<b>Corvel 状态</b>: ✅ 运行中\n🌐 局域网: http://[\\d.]+:" +
                                                  std::to_string(port_) + "\n💻 本地: http://localhost:" +
                                                  std::to_string(port_))))
      << status;
  std::string ip = Say("/ip");
  EXPECT_TRUE(std::regex_match(ip, std::regex("📱 手机访问: http://[\\d.]+:" + std::to_string(port_) +
                                              "\n💻 电脑访问: http://localhost:" + std::to_string(port_))))
      << ip;

  // The menu buttons.
  ASSERT_TRUE(emu_.PressButton(kChat, "menu_new"));
  EXPECT_EQ(Next()["text"], "📝 请输入：/new 文章标题");
  ASSERT_TRUE(emu_.PressButton(kChat, "menu_help"));
  json help = Next();
  EXPECT_TRUE(help["text"].get<std::string>().starts_with("<b>🤖 CorvelBot 命令</b>\n\n📝 /new 标题 — 开始写作\n"));
  EXPECT_EQ(help["reply_markup"]["inline_keyboard"], json::parse(R"([
    [{"text":"📝 开始写作","callback_data":"menu_new"}],
    [{"text":"📋 文章列表","callback_data":"list_1"}],
    [{"text":"🔗 友链","callback_data":"links_1"},{"text":"📡 订阅","callback_data":"feeds_1"}]])"));
  auto unknown = emu_.PressButton(kChat, "menu_bogus");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(emu_.WaitCall("answerCallbackQuery",
                            [&](const testsupport::Call& c) { return c.body["callback_query_id"] == *unknown; }, 5s));
  EXPECT_EQ(Say("/help"), help["text"]) << "an unknown menu action sends nothing";

  // /stop twice: both children go, then nothing is left to stop.
  size_t before_stop = bot_.Output().size();
  EXPECT_EQ(Say("/stop"), "⚡ Corvel 已停止。");
  EXPECT_FALSE(Listening(port_));
  EXPECT_TRUE(bot_.WaitForLine("[hugo] exited: signal: killed", 5s, before_stop));
  EXPECT_TRUE(bot_.WaitForLine("[corvel] exited: signal: killed", 5s, before_stop));
  EXPECT_TRUE(Eventually([] { return !Listening(1313); }, 5s)) << "hugo still serves";
  EXPECT_EQ(Say("/stop"), "⏸ Corvel 未运行。");
  EXPECT_EQ(Say("/status"), "<b>Corvel 状态</b>: ⏸ 未运行");

  // Start both again; the orderly stop leaves none of them behind.
  EXPECT_TRUE(emu_.SendText(kChat, "/start"));
  EXPECT_EQ(Next()["text"], "⌛ 正在启动 Corvel...");
  EXPECT_TRUE(std::regex_match(Next()["text"].get<std::string>(), ready_re));
  ASSERT_TRUE(Eventually([] { return Listening(1313); }, 30s));
  OrderlyStop();
  EXPECT_TRUE(Eventually([&] { return !Listening(port_) && !Listening(1313); }, 5s))
      << "a recorded child outlived the bot";
}

}  // namespace
}  // namespace bottest

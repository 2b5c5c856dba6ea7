// The site template that run.sh seeds a new site from: `hugo server` in it
// must render /posts/ with every post's title and body, posts in year folders.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>

#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "tests/support/tgemu.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// `hugo server` on the site at a free loopback port (not 1313: these tests run beside others).
auto StartHugoServer(const std::string& site, int port) {
  return testsupport::ChildProgram::Start(
      {.path = "hugo",
       .args = {"server", "--source", site, "--bind", "127.0.0.1", "--port", std::to_string(port),
                "--disableFastRender"}});
}

}  // namespace

TEST(SiteTemplate, HugoServerRendersPostsWithTitleAndBody) {
  auto site = testsupport::TempDir::Create("site");
  ASSERT_TRUE(site) << site.error();
  fs::copy(fs::path(CORVEL_SOURCE_DIR) / "site-template", site->path(), fs::copy_options::recursive);
  corveldesk::config::CONTENT_DIR = site->Join("content/posts");
  corveldesk::pkg::posts::FrontMatter first, second;
  first.Title = "第一篇: 你好";
  first.Date = "2024-05-01";
  first.Tags = {"生活"};
  second.Title = "Second post";
  second.Date = "2025-01-02";
  ASSERT_TRUE(corveldesk::pkg::posts::CreatePost(first, "正文第一段。\n\n![图](/uploads/2024/a.jpg)\n"));
  ASSERT_TRUE(corveldesk::pkg::posts::CreatePost(second, "Body of the *second* post.\n"));

  int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  auto hugo = StartHugoServer(site->path(), port);
  ASSERT_TRUE(hugo) << hugo.error();
  ASSERT_TRUE(hugo->WaitForLine("Web Server is available", 30s)) << hugo->Output();

  httplib::Client client("127.0.0.1", port);
  auto list = client.Get("/posts/");
  ASSERT_TRUE(list) << hugo->Output();
  EXPECT_EQ(list->status, 200);
  EXPECT_NE(list->body.find("第一篇: 你好"), std::string::npos) << list->body;
  EXPECT_NE(list->body.find("正文第一段。"), std::string::npos) << list->body;
  EXPECT_NE(list->body.find("Body of the <em>second</em> post."), std::string::npos) << list->body;
  // Newest first.
  EXPECT_LT(list->body.find("Second post"), list->body.find("第一篇: 你好"));
  auto page = client.Get("/posts/2025/2025-01-02-second-post/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<h1>Second post</h1>"), std::string::npos) << page->body;
  auto home = client.Get("/");
  ASSERT_TRUE(home);
  EXPECT_NE(home->body.find("Second post"), std::string::npos);

  EXPECT_TRUE(hugo->Interrupt());
  EXPECT_TRUE(hugo->WaitExit(10s));
}

// The bot's reply to /start links /posts/: before the first post it must be
// a page, not Hugo's 404, and its heading must read as the rest of the site.
TEST(SiteTemplate, PostsPageAnswersBeforeTheFirstPost) {
  auto site = testsupport::TempDir::Create("site");
  ASSERT_TRUE(site) << site.error();
  fs::copy(fs::path(CORVEL_SOURCE_DIR) / "site-template", site->path(), fs::copy_options::recursive);
  int port = testsupport::FreePort();
  ASSERT_GT(port, 0);
  auto hugo = StartHugoServer(site->path(), port);
  ASSERT_TRUE(hugo) << hugo.error();
  ASSERT_TRUE(hugo->WaitForLine("Web Server is available", 30s)) << hugo->Output();

  httplib::Client client("127.0.0.1", port);
  auto list = client.Get("/posts/");
  ASSERT_TRUE(list) << hugo->Output();
  EXPECT_EQ(list->status, 200) << list->body;
  EXPECT_NE(list->body.find("<h1>文章</h1>"), std::string::npos) << list->body;

  // The section page is no post: the bot's store neither counts nor lists it.
  corveldesk::config::CONTENT_DIR = site->Join("content/posts");
  EXPECT_EQ(corveldesk::pkg::posts::GetPostCount(), 0);

  EXPECT_TRUE(hugo->Interrupt());
  EXPECT_TRUE(hugo->WaitExit(10s));
}

// Posts written by the library must read the same in Hugo: every awkward
// title and tag has to come out of a real build exactly as it went in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "platform/platform.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
namespace pkgposts = corveldesk::pkg::posts;

namespace {

constexpr const char* kHugo = "/usr/bin/hugo";

// Text as Hugo's templates escape it in element content.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      default: out += c;
    }
  }
  return out;
}

// The smallest site that renders one page per post with its title and tags.
void WriteSite(const fs::path& site) {
  WriteAll(site / "hugo.toml",
           "baseURL = \"http://example.invalid/\"\n"
           "title = \"e2e\"\n"
           "disableKinds = [\"taxonomy\", \"term\", \"RSS\", \"sitemap\", \"robotsTXT\", \"404\"]\n");
  WriteAll(site / "layouts/_default/single.html",
           "<!DOCTYPE html>\n<html><body>\n"
           "<h1 class=\"post-title\">{{ .Title }}</h1>\n"
           "<ul>{{ range .Params.tags }}<li class=\"tag\">{{ . }}</li>{{ end }}</ul>\n"
           "<ul>{{ range .Params.categories }}<li class=\"cat\">{{ . }}</li>{{ end }}</ul>\n"
           "<p class=\"author\">{{ .Params.author }}</p>\n"
           "{{ .Content }}\n</body></html>\n");
  WriteAll(site / "layouts/_default/list.html",
           "<!DOCTYPE html>\n<html><body><ul>{{ range .Pages }}<li>{{ .Title }}</li>{{ end }}</ul></body></html>\n");
}

class HugoSite : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("hugo-e2e-" + std::to_string(std::random_device{}()));
    fs::create_directories(tmp_);
    corveldesk::config::CONTENT_DIR = (tmp_ / "site/content/posts").string();
  }
  void TearDown() override {
    corveldesk::config::CONTENT_DIR.clear();
    fs::remove_all(tmp_);
  }
  fs::path tmp_;
};

}  // namespace

TEST_F(HugoSite, RendersAwkwardTitlesAndTagsExactly) {
  ASSERT_TRUE(fs::exists(kHugo)) << "hugo is not installed at " << kHugo;
  const fs::path site = tmp_ / "site", out = tmp_ / "public";
  WriteSite(site);

  const std::vector<std::string> titles = {
      "Tips: a colon and blank", "She said \"hi\"", "ends with a quote\"", "C:\\Users\\corvel",
      "# not a heading",         "- leading dash",  "你好，世界：中文标题", "Party 🎉 time 😀",
      "yes",                     "123",             "null",               "2024-01-02",
      "Tom & Jerry <3>",         "it's 100% [done]", "c++ {braces}, commas",
  };
  const std::vector<std::string> tags = {"yes", "no", "123", "2024-01-02", "c++", "标签", "a: b", "- x",
                                         "#hash", "\"quoted\"", "back\\slash"};
  for (size_t i = 0; i < titles.size(); ++i) {
    pkgposts::FrontMatter fm;
    fm.Title = titles[i];
    fm.Date = "2024-05-01";
    fm.Slug = "post-" + std::to_string(i);
    fm.Tags = tags;
    fm.Categories = {"随笔", "on"};
    fm.Author = "Author: " + titles[i];
    auto dir = pkgposts::CreatePost(fm, "Body of post " + std::to_string(i) + ".\n");
    ASSERT_TRUE(dir) << dir.error();
  }
  // Edit and save each post twice: the saved text must not drift.
  for (size_t i = 0; i < titles.size(); ++i) {
    const std::string slug = "post-" + std::to_string(i);
    for (int round = 0; round < 2; ++round) {
      auto updated = pkgposts::UpdatePost(slug, {{"draft", false}}, std::nullopt);
      ASSERT_TRUE(updated) << updated.error();
      EXPECT_EQ(updated->FrontMatter.Title, titles[i]);
      EXPECT_EQ(updated->FrontMatter.Tags, tags);
    }
  }
  EXPECT_EQ(pkgposts::GetPostCount(), static_cast<int>(titles.size()));

  platform::SpawnOptions opts;
  opts.path = kHugo;
  opts.args = {"--source", site.string(), "--destination", out.string(), "--quiet",
               "--cacheDir", (tmp_ / "cache").string()};
  opts.out = platform::Stream::File;
  opts.out_file = (tmp_ / "hugo.log").string();
  auto hugo = platform::Process::Spawn(opts);
  ASSERT_TRUE(hugo) << hugo.error();
  auto status = hugo->WaitFor(std::chrono::seconds(60));
  if (!status) {
    hugo->KillTree();
    hugo->Wait();
    FAIL() << "hugo did not finish within 60 s:\n" << ReadAll(tmp_ / "hugo.log");
  }
  ASSERT_TRUE(status->exited && status->code == 0) << "hugo failed:\n" << ReadAll(tmp_ / "hugo.log");

  std::string pagesHtml;
  int pages = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.path().filename() != "index.html") continue;
    std::string html = ReadAll(e.path());
    if (html.find("class=\"post-title\"") == std::string::npos) continue;
    ++pages;
    pagesHtml += html;
  }
  EXPECT_EQ(pages, static_cast<int>(titles.size()));
  for (const std::string& title : titles) {
    SCOPED_TRACE(title);
    EXPECT_NE(pagesHtml.find("<h1 class=\"post-title\">" + HtmlEscape(title) + "</h1>"), std::string::npos);
    EXPECT_NE(pagesHtml.find("<p class=\"author\">" + HtmlEscape("Author: " + title) + "</p>"), std::string::npos);
  }
  std::string tagList;
  for (const std::string& tag : tags) tagList += "<li class=\"tag\">" + HtmlEscape(tag) + "</li>";
  EXPECT_NE(pagesHtml.find("<ul>" + tagList + "</ul>"), std::string::npos) << "tags as rendered:\n"
                                                                           << pagesHtml.substr(0, 2000);
  EXPECT_NE(pagesHtml.find("<li class=\"cat\">随笔</li><li class=\"cat\">on</li>"), std::string::npos);
}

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
#include "text/markdown.hpp"
#include "text/markdown_cases.hpp"

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;
namespace pkgposts = corveldesk::pkg::posts;

namespace {

// Each test checks this path first and fails, rather than skips, when hugo is missing.
constexpr const char* kHugo = "/usr/bin/hugo";

// Text as Hugo's templates escape it in element content.
std::string HtmlEscape(std::string_view s) {
  // Each input character is looked at once, so the & of an added entity is not escaped again: Tom
  // & Jerry gives Tom &amp; Jerry. Bytes of characters such as 你 match no case and pass through
  // unchanged.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Pages are compared as raw text, so the form counts: Go's html/template writes quotes and
      // the plus sign as decimal references, and &quot; would not match.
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
  // The class names are what the tests search for. List items are written with nothing between
  // them, so a run of them can be matched as one string.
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

// Gives each test its own folder and points the posts library at the content folder inside it.
// CONTENT_DIR is shared by the whole process, so two of these tests cannot run at once in one
// process.
class HugoSite : public testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() / ("hugo-e2e-" + std::to_string(std::random_device{}()));
    fs::create_directories(tmp_);
    corveldesk::config::CONTENT_DIR = (tmp_ / "site/content/posts").string();
  }
  // GoogleTest runs this after a failed ASSERT too, so CONTENT_DIR does not keep pointing at a
  // removed folder.
  void TearDown() override {
    corveldesk::config::CONTENT_DIR.clear();
    fs::remove_all(tmp_);
  }
  // Builds site into out with the real hugo; fails the test when it fails.
  void RunHugo(const fs::path& site, const fs::path& out) {
    // A failed ASSERT or FAIL here only leaves this method. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, or the test would go on to read pages that were not built.
    platform::SpawnOptions opts;
    opts.path = kHugo;
    opts.args = {"--source", site.string(), "--destination", out.string(), "--quiet",
                 "--cacheDir", (tmp_ / "cache").string()};
    // A file, not a pipe: nothing reads the output while hugo runs, and a full pipe would block it
    // until the time limit.
    opts.out = platform::Stream::File;
    opts.out_file = (tmp_ / "hugo.log").string();
    auto hugo = platform::Process::Spawn(opts);
    ASSERT_TRUE(hugo) << hugo.error();
    auto status = hugo->WaitFor(std::chrono::seconds(60));
    if (!status) {
      // Killed and waited for before the log is read and before TearDown removes the folder it
      // writes to.
      hugo->KillTree();
      hugo->Wait();
      FAIL() << "hugo did not finish within 60 s:\n" << ReadAll(tmp_ / "hugo.log");
    }
    ASSERT_TRUE(status->exited && status->code == 0) << "hugo failed:\n" << ReadAll(tmp_ / "hugo.log");
  }

  fs::path tmp_;
};

}  // namespace

TEST_F(HugoSite, RendersAwkwardTitlesAndTagsExactly) {
  ASSERT_TRUE(fs::exists(kHugo)) << "hugo is not installed at " << kHugo;
  const fs::path site = tmp_ / "site", out = tmp_ / "public";
  WriteSite(site);

  // Written bare, several of these mean something else in YAML: a colon and blank marks a value, #
  // a comment, a leading dash and blank a list item, while yes, 123, null and 2024-01-02 can read
  // as a boolean, number, null and date.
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
    // Hugo leaves out posts dated in the future by default, so the date must be a past one.
    fm.Date = "2024-05-01";
    fm.Slug = "post-" + std::to_string(i);
    fm.Tags = tags;
    fm.Categories = {"随笔", "on"};
    // The prefix puts a colon and blank into the author even when the title has none, such as yes.
    fm.Author = "Author: " + titles[i];
    auto dir = pkgposts::CreatePost(fm, "Body of post " + std::to_string(i) + ".\n");
    ASSERT_TRUE(dir) << dir.error();
  }
  // Edit and save each post twice: the saved text must not drift.
  for (size_t i = 0; i < titles.size(); ++i) {
    const std::string slug = "post-" + std::to_string(i);
    for (int round = 0; round < 2; ++round) {
      // Only draft is sent, so title and tags must come back from the file. Round two reads what
      // round one saved: a backslash doubled on each save of C:\Users\corvel would show here.
      auto updated = pkgposts::UpdatePost(slug, {{"draft", false}}, std::nullopt);
      ASSERT_TRUE(updated) << updated.error();
      EXPECT_EQ(updated->FrontMatter.Title, titles[i]);
      EXPECT_EQ(updated->FrontMatter.Tags, tags);
    }
  }
  EXPECT_EQ(pkgposts::GetPostCount(), static_cast<int>(titles.size()));

  ASSERT_NO_FATAL_FAILURE(RunHugo(site, out));

  std::string pagesHtml;
  int pages = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (e.path().filename() != "index.html") continue;
    std::string html = ReadAll(e.path());
    // The home and section pages are index.html files too, but list.html writes no post-title
    // class, so pages counts posts alone.
    if (html.find("class=\"post-title\"") == std::string::npos) continue;
    ++pages;
    pagesHtml += html;
  }
  EXPECT_EQ(pages, static_cast<int>(titles.size()));
  for (const std::string& title : titles) {
    SCOPED_TRACE(title);
    // Matching the whole element catches text added before or after the title. The search runs
    // over the joined pages, so it does not tell which page held it.
    EXPECT_NE(pagesHtml.find("<h1 class=\"post-title\">" + HtmlEscape(title) + "</h1>"), std::string::npos);
    EXPECT_NE(pagesHtml.find("<p class=\"author\">" + HtmlEscape("Author: " + title) + "</p>"), std::string::npos);
  }
  std::string tagList;
  // Joined in the order of tags, so a lost, added or reordered tag breaks the match. The posts
  // share one tag list, so a single page that has it is enough.
  for (const std::string& tag : tags) tagList += "<li class=\"tag\">" + HtmlEscape(tag) + "</li>";
  EXPECT_NE(pagesHtml.find("<ul>" + tagList + "</ul>"), std::string::npos) << "tags as rendered:\n"
                                                                           << pagesHtml.substr(0, 2000);
  // YAML 1.1 reads a bare on as a boolean, which would render as true.
  EXPECT_NE(pagesHtml.find("<li class=\"cat\">随笔</li><li class=\"cat\">on</li>"), std::string::npos);
}

// An edit is checked in two steps: the saved file must equal the old text byte for byte outside
// the changed parts, and Hugo must then read the right values from it.
TEST_F(HugoSite, HandWrittenFrontMatterSurvivesAnEdit) {
  ASSERT_TRUE(fs::exists(kHugo)) << "hugo is not installed at " << kHugo;
  const fs::path site = tmp_ / "site", out = tmp_ / "public";
  WriteAll(site / "hugo.toml",
           "baseURL = \"http://example.invalid/\"\ntitle = \"e2e\"\n"
           "disableKinds = [\"taxonomy\", \"term\", \"RSS\", \"sitemap\", \"robotsTXT\", \"404\"]\n");
  WriteAll(site / "layouts/_default/single.html",
           "<h1>{{ .Title }}</h1>\n<p class=\"desc\">{{ .Description }}</p>\n"
           "<p class=\"cover\">{{ .Params.cover.image }}|{{ .Params.cover.alt }}|{{ .Params.cover.caption }}</p>\n"
           "<p class=\"weight\">{{ .Weight }}</p><p class=\"toc\">{{ .Params.toc }}</p>\n"
           "<pre class=\"summary\">{{ .Params.summary }}</pre>\n"
           "<p class=\"draft\">{{ .Draft }}</p><p class=\"author\">{{ .Params.author }}</p>\n"
           "<ul>{{ range .Params.categories }}<li class=\"cat\">{{ . }}</li>{{ end }}</ul>\n"
           "<ul>{{ range .Params.tags }}<li class=\"tag\">{{ . }}</li>{{ end }}</ul>\n"
           "<p class=\"extra\">{{ .Params.series }}|{{ index .Params.keywords 1 }}|{{ .Params.nested.deep.key }}</p>\n"
           "{{ .Content }}\n");
  WriteAll(site / "layouts/_default/list.html", "{{ range .Pages }}{{ .Title }}{{ end }}\n");

  // Mixes comments, both quote styles, folded and literal blocks, nested maps, and inline and
  // block lists. The title line inside summary is a trap for code that looks for keys line by
  // line.
  const std::string before =
      "---\n"
      "# Written by hand; the bot must keep this comment\n"
      "title: 'Hand: written'\n"
      "date: 2024-03-01T09:30:00+08:00\n"
      "description: \"A post with every form\"\n"
      "cover:\n"
      "  image: /img/cover.png\n"
      "  alt: \"Cover: alt\"\n"
      "  caption: >\n"
      "    folded caption\n"
      "    over two lines\n"
      "aliases:\n"
      "  - /old/path/\n"
      "  - /older/\n"
      "weight: 10  # order in lists\n"
      "toc: true\n"
      "summary: |\n"
      "  First line of the summary.\n"
      "\n"
      "  title: not a key, inside the block\n"
      "nested:\n"
      "  deep:\n"
      "    key: value\n"
      "    list: [1, 2]\n"
      "tags: [a, b]\n"
      "categories:\n"
      "- 旧分类\n"
      "draft: true\n"
      "keywords: [\"x\", 'y']\n"
      "series: ~\n"
      "# a closing comment\n"
      "---\n"
      "\n"
      "Old body.\n";
  // The front matter has no slug key; the update finds the post as hand, the folder name after its
  // date.
  const fs::path file = site / "content/posts/2024/2024-03-01-hand/index.md";
  WriteAll(file, before);

  // What saving an edit session sends.
  auto updated = pkgposts::UpdatePost("hand",
                                      {{"title", "新标题：编辑后"},
                                       {"draft", false},
                                       {"categories", {"技术", "生活"}},
                                       {"tags", {"a", "b"}},
                                       {"author", "Ann"}},
                                      std::string("New **body**.\n"));
  ASSERT_TRUE(updated) << updated.error();
  // Starting from the old text means that whatever no swap touches, comments and quoting included,
  // must be kept.
  std::string want = before;
  // Replaces the first match only. When from is missing, the ASSERT leaves just the lambda and the
  // test goes on with want unchanged.
  auto swap = [&want](const std::string& from, const std::string& to) {
    const size_t at = want.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    want.replace(at, from.size(), to);
  };
  // No quotes are needed: the full-width ： is not YAML's key mark.
  swap("title: 'Hand: written'\n", "title: 新标题：编辑后\n");
  // The tags sent equal the old ones, so their inline form stays. The new author key is expected
  // right after them, while categories and draft change in place.
  swap("tags: [a, b]\ncategories:\n- 旧分类\ndraft: true\n",
       "tags: [a, b]\nauthor: Ann\ncategories:\n  - 技术\n  - 生活\ndraft: false\n");
  swap("---\n\nOld body.\n", "---\nNew **body**.\n");
  EXPECT_EQ(ReadAll(file), want);

  ASSERT_NO_FATAL_FAILURE(RunHugo(site, out));
  // With no slug the page keeps the folder's full name, date included. It exists only because
  // draft became false, as Hugo skips drafts by default.
  const std::string html = ReadAll(out / "posts/2024/2024-03-01-hand/index.html");
  ASSERT_FALSE(html.empty()) << "no page rendered";
  // These are parsed values: the folded caption becomes one line with a final newline, summary
  // keeps its line breaks but loses the indent, series is null and prints nothing, and index 1 of
  // keywords is y.
  for (const std::string& part : {
           std::string("<h1>新标题：编辑后</h1>"),
           std::string("<p class=\"desc\">A post with every form</p>"),
           std::string("<p class=\"cover\">/img/cover.png|Cover: alt|folded caption over two lines\n</p>"),
           std::string("<p class=\"weight\">10</p><p class=\"toc\">true</p>"),
           std::string("<pre class=\"summary\">First line of the summary.\n\ntitle: not a key, inside the block\n</pre>"),
           std::string("<p class=\"draft\">false</p><p class=\"author\">Ann</p>"),
           std::string("<li class=\"cat\">技术</li><li class=\"cat\">生活</li>"),
           std::string("<li class=\"tag\">a</li><li class=\"tag\">b</li>"),
           std::string("<p class=\"extra\">|y|value</p>"),
           std::string("<strong>body</strong>"),
       }) {
    EXPECT_NE(html.find(part), std::string::npos) << part << "\nin:\n" << html;
  }
  // The aliases still lead to the post.
  EXPECT_NE(ReadAll(out / "old/path/index.html").find("posts/2024/2024-03-01-hand/"), std::string::npos);
  EXPECT_NE(ReadAll(out / "older/index.html").find("posts/2024/2024-03-01-hand/"), std::string::npos);
}

// Every formatting case of a chat message, written as the bot writes it,
// must come out of a real build as the element it was meant to be.
TEST_F(HugoSite, FormattedMessagesRenderAsTheirElements) {
  ASSERT_TRUE(fs::exists(kHugo)) << "hugo is not installed at " << kHugo;
  const fs::path site = tmp_ / "site", out = tmp_ / "public";
  WriteAll(site / "hugo.toml",
           "baseURL = \"http://example.invalid/\"\ntitle = \"e2e\"\n"
           "disableKinds = [\"taxonomy\", \"term\", \"RSS\", \"sitemap\", \"robotsTXT\", \"404\"]\n");
  WriteAll(site / "layouts/_default/single.html", "<main>{{ .Content }}</main>\n");
  WriteAll(site / "layouts/_default/list.html", "{{ range .Pages }}{{ .Title }}{{ end }}\n");
  const auto cases = markdowncases::Cases();
  // Entry i is the page of cases[i]. With posts kept in year folders, case 0 is looked for at
  // public/posts/2024/case-0/index.html.
  std::vector<fs::path> pages;
  for (size_t i = 0; i < cases.size(); ++i) {
    pkgposts::FrontMatter fm;
    fm.Title = cases[i].name;
    fm.Date = "2024-05-01";
    fm.Slug = "case-" + std::to_string(i);
    auto dir = pkgposts::CreatePost(fm, text::EntitiesToMarkdown(cases[i].text, cases[i].entities) + "\n");
    ASSERT_TRUE(dir) << dir.error();
    // Hugo puts a post with a slug under the slug, in its year's section.
    pages.push_back(out / "posts" / fs::relative(*dir, corveldesk::config::CONTENT_DIR).parent_path() / fm.Slug /
                    "index.html");
  }
  ASSERT_NO_FATAL_FAILURE(RunHugo(site, out));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string html = ReadAll(pages[i]);
    ASSERT_TRUE(html.starts_with("<main>")) << pages[i] << ": " << html;
    // The opening tag is 6 characters long. Searching for the closing tag from the end keeps a
    // similar tag inside the content from cutting it short.
    std::string content = html.substr(6, html.rfind("</main>") - 6);
    // The comment that keeps two marker runs apart shows in no page.
    for (const std::string comment : {"<!-- raw HTML omitted -->", "<!---->"}) {
      // Searches again from the start after each removal until none is left, so an expected part
      // can match across the place where a comment stood.
      for (size_t at; (at = content.find(comment)) != std::string::npos;) content.erase(at, comment.size());
    }
    EXPECT_NE(content.find(c.text.starts_with(markdowncases::kLead) ? "中文😀" : ""), std::string::npos) << content;
    // EXPECT rather than ASSERT, so one run reports each missing part and still checks the
    // remaining cases.
    for (const std::string& part : c.html) EXPECT_NE(content.find(part), std::string::npos) << part << "\nin:\n" << content;
    for (const std::string& part : c.not_html) EXPECT_EQ(content.find(part), std::string::npos) << part << "\nin:\n" << content;
  }
}

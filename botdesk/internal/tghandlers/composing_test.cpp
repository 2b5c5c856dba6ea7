// The composing commands against the Bot API emulator: handlers run in this
// process, replies are read back from the emulator's record of calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "botdesk/internal/sessions/sessions.hpp"
#include "botdesk/internal/tgcore/tgcore.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/posts/posts.hpp"
#include "botdesk/internal/tghandlers/handler_fixture.hpp"
#include "tests/support/tgemu.hpp"
#include "tests/support/files.hpp"

namespace fs = std::filesystem;
using testsupport::ReadAll;
namespace sessions = botdesk::sessions;
using botdesk::tghandlers::Handlers;
using json = nlohmann::json;
using ::testing::AnyOf;
using ::testing::Eq;

namespace {

// The tests all write as this one chat. Sessions live in a table shared by the whole process, so
// SetUp and TearDown clear this chat's entry; otherwise one test's session would still be open in
// the next.
constexpr int64_t kChat = 4242;

// The session keyboard exactly as the chat receives it.
const json kKeyboard = json::parse(R"({"inline_keyboard": [
  [{"text": "📂 分类", "callback_data": "session_categories"}, {"text": "🏷 标签", "callback_data": "session_tags"}],
  [{"text": "🚀 发布", "callback_data": "session_publish"}, {"text": "📄 存草稿", "callback_data": "session_draft"}],
  [{"text": "🔍 预览", "callback_data": "session_preview"}, {"text": "❌ 丢弃", "callback_data": "session_cancel"}]
]})");

// The head of a slug: 9 March 2025 gives "2025-03-09-", eleven characters and the closing zero,
// which fit the buffer of 16.
std::string DatePrefix(const platform::LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d-", t.year, t.month, t.day);
  return buf;
}

// The real local day, not the pinned one: /new dates a slug by the real clock, while the store's
// clock pinned in SetUp dates the folder and the date line. Expected slugs therefore use Today(),
// expected paths 2025-03-09.
platform::LocalTime Today() { return platform::ToLocal(std::chrono::system_clock::now()); }

// One block of text, as one message adds it.
std::vector<sessions::Block> Text(std::string markdown) {
  return {sessions::Block{.Parts = {sessions::Part{.Text = std::move(markdown)}}}};
}

// n counts copies, not bytes: Repeat("字", 3000) is 3000 characters but 9000 bytes in UTF-8, which
// matters where a test checks a limit counted in characters.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Composing : public handlertest::EmulatorSuite {
 protected:

  void SetUp() override {
    EmulatorSuite::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it has to be checked
    // here before emu_ is used below.
    if (HasFatalFailure()) return;
    auto dir = testsupport::TempDir::Create("composing");
    ASSERT_TRUE(dir) << dir.error();
    tmp_ = std::move(*dir);
    root_ = tmp_.path();
    // The store reads its root from this process-wide setting; pointing it at the temporary folder
    // keeps saved posts out of a real site, and TearDown empties it again.
    corveldesk::config::CONTENT_DIR = root_.string();
    // New posts are dated by the store's clock; pinned, their folders are known.
    saved_now_ = corveldesk::posts::detail::now;
    // Noon is twelve hours from either change of date, so a post saved by these tests lands in
    // 2025/2025-03-09-... whatever day the suite runs.
    corveldesk::posts::detail::now = [] { return platform::FromLocal({.year = 2025, .month = 3, .day = 9, .hour = 12}); };
    sessions::ClearSession(kChat);
    // Calls already on record are skipped by starting from the last sequence number, so the first
    // Sent() of a test returns its own calls alone.
    auto all = emu_->Calls();
    mark_ = all.empty() ? 0 : all.back().seq;
  }
  void TearDown() override {
    sessions::ClearSession(kChat);
    corveldesk::posts::detail::now = saved_now_;
    corveldesk::config::CONTENT_DIR.clear();
  }

  // Every call made since the previous look. Handlers send synchronously, so
  // what they sent is on record once they return.
  std::vector<testsupport::Call> Sent() {
    // Looking moves the mark, so a call is handed out once. That is why tests throw away replies
    // they do not check with (void)Sent(): left unread, they would be counted by the next
    // OneBody().
    auto calls = emu_->Calls("", mark_);
    if (!calls.empty()) mark_ = calls.back().seq;
    return calls;
  }
  // The body of the one call since the previous look, which must be a
  // sendMessage to the chat that the emulator accepted as it was: a second
  // call would be the plain-text retry after an HTML fault.
  json OneBody() {
    auto calls = Sent();
    EXPECT_EQ(calls.size(), 1u);
    // The count is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The early return keeps front() off an empty vector, and callers go on with an object
    // that has no fields.
    if (calls.empty()) return json::object();
    const auto& c = calls.front();
    EXPECT_EQ(c.method, "sendMessage");
    EXPECT_EQ(c.status, 200) << c.body.dump();
    EXPECT_EQ(c.body.value("chat_id", int64_t{0}), kChat);
    return c.body;
  }
  // The text of that one reply, sent as an ordinary HTML message.
  std::string OneReply() {
    json body = OneBody();
    EXPECT_EQ(body.value("parse_mode", ""), "HTML");
    // The default is the opposite of what is wanted, so a reply that lacks the field fails as
    // well. Messages with a keyboard or a forced reply cannot pass here; tests read those with
    // OneBody().
    EXPECT_EQ(body.value("disable_web_page_preview", false), true);
    EXPECT_FALSE(body.contains("reply_markup"));
    return body.value("text", "");
  }
  // The question a category or tag button asks: its text, after checking
  // that the messenger is told to open a reply to it with a placeholder.
  std::string OneQuestion(const std::string& placeholder) {
    // body is deliberately not const: [] on a missing key then inserts null and the comparison
    // fails cleanly, where a const object would make the lookup undefined.
    json body = OneBody();
    EXPECT_EQ(body["reply_markup"], (json{{"force_reply", true}, {"input_field_placeholder", placeholder}}));
    return body.value("text", "");
  }
  // The complete request body, compared as a whole, so a field too many fails as much as one
  // missing. It has no disable_web_page_preview, since keyboard messages are sent with previews
  // left on.
  json KeyboardMessage(const std::string& text) const {
    return {{"chat_id", kChat}, {"text", text}, {"parse_mode", "HTML"}, {"reply_markup", kKeyboard}};
  }

  Handlers h_{cfg_};
  fs::path root_;

 private:
  botdesk::tghandlers::Config cfg_;
  testsupport::TempDir tmp_;
  int64_t mark_ = 0;
  std::function<std::chrono::system_clock::time_point()> saved_now_;
};

}  // namespace

TEST_F(Composing, NewNeedsTitleAndResetsTheSession) {
  // The title is checked before GetSession, which opens a session where there is none; the other
  // order would leave an untitled session behind a refused command.
  h_.New(kChat, "");
  EXPECT_EQ(OneReply(), "📝 请提供标题：/new 你的标题");
  EXPECT_FALSE(sessions::HasSession(kChat));

  auto s = sessions::GetSession(kChat);
  *s = {.Title = "old", .Slug = "x", .Blocks = {}, .Categories = {"c"}, .Tags = {"t"}, .Author = "ann",
        .Draft = false};
  // The day is read before and after the call because midnight may pass in between; the slug may
  // carry either date.
  const auto before = Today();
  h_.New(kChat, "Hello, World 你好");
  const auto after = Today();
  EXPECT_EQ(OneBody(), KeyboardMessage("📝 <b>Hello, World 你好</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性"));

  // New assigns a fresh Session through the pointer instead of putting another record in the
  // table, so s, taken before the call, shows the new values below.
  EXPECT_EQ(sessions::GetSession(kChat), s);  // the same record, every field replaced
  EXPECT_EQ(s->Title, "Hello, World 你好");
  // The comma and the space each turn into a hyphen, hence the double one in "hello--world"; Latin
  // letters are lowered and Chinese ones kept.
  EXPECT_THAT(s->Slug, AnyOf(Eq(DatePrefix(before) + "hello--world-你好"), Eq(DatePrefix(after) + "hello--world-你好")));
  EXPECT_TRUE(s->Blocks.empty());
  EXPECT_TRUE(s->Categories.empty());
  EXPECT_TRUE(s->Tags.empty());
  EXPECT_EQ(s->Author, "");  // no POST_AUTHOR: no author
  // New does not set Draft; true is what a fresh Session starts with, and the false stored above
  // proves that it was reset.
  EXPECT_TRUE(s->Draft);
}

TEST_F(Composing, PublishAndDraftSaveThePostAndCloseTheSession) {
  struct Case {
    const char* name;
    std::function<void(Handlers&)> save;
    std::string draftLine, reply;
  } cases[] = {
      {"publish", [](Handlers& h) { h.Publish(kChat); }, "draft: false\n", "🚀 <b>B</b> 已发布！"},
      {"draft", [](Handlers& h) { h.Draft(kChat); }, "draft: true\n", "📄 <b>B</b> 已存为草稿。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases save under the same folder name. With the first post still there, the second
    // would move on to a suffixed name and its reply would gain the line about the taken slug.
    fs::remove_all(root_ / "2025");
    h_.New(kChat, "A");
    (void)Sent();
    // Copied now, because the save takes the session out of the table and the slug is needed
    // afterwards for the expected file.
    const std::string slug = sessions::GetSession(kChat)->Slug;
    EXPECT_THAT(slug, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}-a"));

    h_.Title(kChat, "B");
    EXPECT_EQ(OneReply(), "✅ 标题已更新：<b>B</b>");
    EXPECT_EQ(sessions::GetSession(kChat)->Slug, slug);  // a new title keeps the slug
    sessions::AppendText(*sessions::GetSession(kChat), 1, "Hello <world>");
    sessions::AppendText(*sessions::GetSession(kChat), 2, "second");
    h_.Categories(kChat, "c1, c2");
    h_.Tags(kChat, "t");
    (void)Sent();

    c.save(h_);
    EXPECT_EQ(OneReply(), c.reply);
    EXPECT_FALSE(sessions::HasSession(kChat));
    // The folder is named after the title at the time of saving (B), while the slug line still
    // ends in "-a" from the title given to /new. The content is stored as typed, the "<world>"
    // unescaped, with a blank line between the two texts.
    EXPECT_EQ(ReadAll(root_ / "2025/2025-03-09-b/index.md"),
              "---\ntitle: B\ndate: 2025-03-09\nslug: " + slug + "\n" + c.draftLine +
                  "categories:\n  - c1\n  - c2\ntags:\n  - t\n---\nHello <world>\n\nsecond\n");
  }
}

// A second /new or an /edit must not silently throw away text written in
// the open session; an empty session is simply replaced.
TEST_F(Composing, NewOrEditNeverReplacesUnsavedText) {
  // Edit looks the post up before it looks for unsaved text, so the post must exist for the
  // refusal below to be the reply; otherwise the chat would be told that it was not found.
  testsupport::WriteAll(root_ / "2025/2025-01-01-old/index.md", "---\ntitle: Old\nslug: old\n---\nold body\n");
  h_.New(kChat, "A");
  h_.New(kChat, "B");  // nothing written yet: replaced
  (void)Sent();
  ASSERT_EQ(sessions::GetSession(kChat)->Title, "B");
  sessions::AppendText(*sessions::GetSession(kChat), 1, "long text");

  const std::string refusal = "⚠️ 《B》还没有保存。\n请先 /publish 或 /draft 保存，或 /cancel 放弃，再开始新的。";
  h_.New(kChat, "C");
  EXPECT_EQ(OneReply(), refusal);
  h_.Edit(kChat, "old");
  EXPECT_EQ(OneReply(), refusal);
  EXPECT_EQ(sessions::GetSession(kChat)->Title, "B");
  EXPECT_EQ(sessions::Content(*sessions::GetSession(kChat)), "long text");
  EXPECT_FALSE(sessions::GetSession(kChat)->Editing);

  // The session holds text, so Edit would be refused again; cancelling closes it and opens the
  // way.
  h_.Cancel(kChat);
  (void)Sent();
  h_.Edit(kChat, "old");  // an edit nobody changed holds nothing the post does not
  (void)Sent();
  // The session now holds "old body", yet New gets through: the stored post is loaded again and
  // compared in title, content, categories, tags, author and draft flag, and no difference means
  // nothing to lose.
  h_.New(kChat, "C");
  (void)Sent();
  EXPECT_EQ(sessions::GetSession(kChat)->Title, "C");
  EXPECT_FALSE(sessions::GetSession(kChat)->Editing);
}

TEST_F(Composing, FailedSaveKeepsTheSessionForAnotherTry) {
  // A plain file under the name of the year folder makes the store fail to create that folder, a
  // failure that can be undone later by deleting the file. The temporary stream closes at the end
  // of the statement, so the file is complete before the save.
  std::ofstream(root_ / "2025") << "a file where the year folder goes";
  h_.New(kChat, "B");
  sessions::AppendText(*sessions::GetSession(kChat), 1, "text");
  (void)Sent();

  h_.Publish(kChat);
  EXPECT_EQ(OneReply(), "❌ mkdir " + (root_ / "2025").string() + ": not a folder");
  // SaveAndClose returns on a failed save before it reaches ClearSession, so the text survives and
  // the same command can be repeated.
  ASSERT_TRUE(sessions::HasSession(kChat));
  EXPECT_EQ(sessions::GetSession(kChat)->Title, "B");
  EXPECT_EQ(sessions::Content(*sessions::GetSession(kChat)), "text");

  fs::remove(root_ / "2025");
  h_.Publish(kChat);
  EXPECT_EQ(OneReply(), "🚀 <b>B</b> 已发布！");
  EXPECT_FALSE(sessions::HasSession(kChat));
  EXPECT_EQ(ReadAll(root_ / "2025/2025-03-09-b/index.md"),
            "---\ntitle: B\ndate: 2025-03-09\nslug: " + DatePrefix(Today()) + "b\ndraft: false\n---\ntext\n");
}

TEST_F(Composing, NewPostNeverReplacesAStoredOne) {
  // The same slug the same day (a title that differs only in punctuation),
  // and the suffixed folder left behind by something else: both move on to -3.
  h_.New(kChat, "你好，World！");
  const std::string slug = sessions::GetSession(kChat)->Slug;
  ASSERT_EQ(slug, DatePrefix(Today()) + "你好-world");
  const std::string first = "---\ntitle: 你好 World\ndate: 2025-03-09\nslug: " + slug + "\n---\nfirst\n";
  testsupport::WriteAll(root_ / "2025/2025-03-09-你好-world/index.md", first);
  // An empty folder without a post is enough to make a name count as taken. The stored post blocks
  // the plain slug although its folder is spelled differently, this folder blocks -2, and so -3 is
  // the first free one.
  fs::create_directories(root_ / "2025/2025-03-09-你好，world！-2");
  sessions::AppendText(*sessions::GetSession(kChat), 1, "second");
  (void)Sent();

  h_.Publish(kChat);
  // The second line appears because the slug that Save returns differs from the one in the
  // session; the chat needs it to find the post again.
  EXPECT_EQ(OneReply(), "🚀 <b>你好，World！</b> 已发布！\nℹ️ slug 已被占用，已保存为 <code>" + slug + "-3</code>");
  EXPECT_EQ(ReadAll(root_ / "2025/2025-03-09-你好-world/index.md"), first);
  EXPECT_EQ(ReadAll(root_ / "2025/2025-03-09-你好，world！-3/index.md"),
            "---\ntitle: 你好，World！\ndate: 2025-03-09\nslug: " + slug + "-3\ndraft: false\n---\nsecond\n");
  EXPECT_TRUE(fs::is_empty(root_ / "2025/2025-03-09-你好，world！-2"));
}

TEST_F(Composing, CommandsWithoutSessionRefuseAndCreateNothing) {
  const std::string noTitle = "❌ 请先 /new 标题 开始写作。";
  struct Case {
    const char* name;
    std::function<void(Handlers&)> act;
  } cases[] = {
      {"/title X", [](Handlers& h) { h.Title(kChat, "X"); }},
      {"/title", [](Handlers& h) { h.Title(kChat, ""); }},
      {"/categories a", [](Handlers& h) { h.Categories(kChat, "a"); }},
      {"/tags", [](Handlers& h) { h.Tags(kChat, ""); }},
      {"/author A", [](Handlers& h) { h.Author(kChat, "A"); }},
      {"/publish", [](Handlers& h) { h.Publish(kChat); }},
      {"/draft", [](Handlers& h) { h.Draft(kChat); }},
      {"/preview", [](Handlers& h) { h.Preview(kChat); }},
      {"categories button", [](Handlers& h) { h.SessionCallback(kChat, "categories"); }},
      {"tags button", [](Handlers& h) { h.SessionCallback(kChat, "tags"); }},
      {"publish button", [](Handlers& h) { h.SessionCallback(kChat, "publish"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act(h_);
    EXPECT_EQ(OneReply(), noTitle);
    EXPECT_FALSE(sessions::HasSession(kChat));
    // With no session there is no question, so the id is not even compared; false tells the caller
    // that the text was not taken as an answer.
    EXPECT_FALSE(h_.AnswerPrompt(kChat, "a,b", 1));  // no question is waiting either
  }
  // Checked once after the loop, so it covers the save attempts of every case above.
  EXPECT_TRUE(fs::is_empty(root_));  // refusing to save wrote nothing
}

// Only a reply to the button's question answers it: anything else
// written meanwhile is writing, and the question stays.
TEST_F(Composing, ButtonQuestionIsAnsweredByAReplyToIt) {
  h_.New(kChat, "T");
  (void)Sent();
  EXPECT_FALSE(h_.AnswerPrompt(kChat, "plain writing", 0));  // no question asked
  h_.SessionCallback(kChat, "categories");
  EXPECT_EQ(OneQuestion("分类1，分类2"), "📂 当前分类：\n\n请发送新的分类（逗号分隔）：");
  auto s = sessions::GetSession(kChat);
  const int64_t question = s->PromptMessage;
  // Zero stands for a question that was not sent, and AnswerPrompt turns down a zero id, so the
  // checks below would prove nothing with it.
  ASSERT_NE(question, 0);
  EXPECT_FALSE(h_.AnswerPrompt(kChat, "a pasted paragraph, with, commas", 0));  // not a reply
  EXPECT_FALSE(h_.AnswerPrompt(kChat, "a reply to another message", question - 1));
  EXPECT_TRUE(Sent().empty());
  // The full-width comma and the ideographic one both separate items, so this gives three
  // categories.
  EXPECT_TRUE(h_.AnswerPrompt(kChat, "a，b、c", question));
  EXPECT_EQ(OneReply(), "✅ 分类：<b>a、b、c</b>");
  // AnswerPrompt clears the question before it hands the text on, so a second reply to the same
  // message is ordinary writing again.
  EXPECT_FALSE(h_.AnswerPrompt(kChat, "more", question));  // answered once, then gone
  EXPECT_TRUE(Sent().empty());
  h_.SessionCallback(kChat, "tags");
  EXPECT_EQ(OneQuestion("标签1，标签2"), "🏷 当前标签：\n\n请发送新的标签（逗号分隔）：");
  // s is still the session's record, so this reads the id of the newer question. The stored
  // prompt, not the text, decides which list is replaced, and the categories set before stay as
  // they are.
  EXPECT_TRUE(h_.AnswerPrompt(kChat, "x", s->PromptMessage));
  EXPECT_EQ(OneReply(), "✅ 标签：<b>x</b>");
  EXPECT_EQ(s->Categories, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s->Tags, std::vector<std::string>{"x"});
  EXPECT_TRUE(s->Blocks.empty());
}

TEST_F(Composing, ListArgumentsReplaceTheList) {
  struct Case {
    std::string arg;
    std::vector<std::string> want;
    std::string shown;  // the list as the replies show it
  } cases[] = {
      {"a, b,,c ,", {"a", "b", "c"}, "a、b、c"},
      {",,", {}, ""},
      {"技术，生活、旅行", {"技术", "生活", "旅行"}, "技术、生活、旅行"},  // the commas Chinese input types
      {" a ，，、 b,", {"a", "b"}, "a、b"},
      {"\u3000x\t, y ", {"x", "y"}, "x、y"},   // Unicode white space is trimmed
      {"<b>&, ok", {"<b>&", "ok"}, "&lt;b&gt;&amp;、ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto s = sessions::GetSession(kChat);
    // Both lists start filled so that ",," visibly replaces them with nothing rather than leaving
    // them alone.
    s->Categories = s->Tags = {"old"};

    h_.Categories(kChat, c.arg);
    EXPECT_EQ(OneReply(), "✅ 分类：<b>" + c.shown + "</b>");
    EXPECT_EQ(s->Categories, c.want);
    // An empty argument asks for the list and changes nothing, unlike ",,", which is not empty and
    // clears it. Showing the list again proves that it was stored and is escaped on the way out.
    h_.Categories(kChat, "");
    EXPECT_EQ(OneReply(), "当前分类：" + c.shown + "\n修改：/categories 分类1,分类2");

    h_.Tags(kChat, c.arg);
    EXPECT_EQ(OneReply(), "✅ 标签：<b>" + c.shown + "</b>");
    EXPECT_EQ(s->Tags, c.want);
    h_.SessionCallback(kChat, "tags");
    EXPECT_EQ(OneQuestion("标签1，标签2"), "🏷 当前标签：" + c.shown + "\n\n请发送新的标签（逗号分隔）：");
  }
}

TEST_F(Composing, UserTextIsEscapedInReplies) {
  h_.New(kChat, "<b>&");
  EXPECT_EQ(OneBody(), KeyboardMessage("📝 <b>&lt;b&gt;&amp;</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性"));
  h_.Title(kChat, "");
  EXPECT_EQ(OneReply(), "当前标题：&lt;b&gt;&amp;\n修改：/title 新标题");
  h_.Author(kChat, "<i>");
  EXPECT_EQ(OneReply(), "✅ 作者：<b>&lt;i&gt;</b>");
  h_.Author(kChat, "");
  EXPECT_EQ(OneReply(), "当前作者：&lt;i&gt;\n修改：/author 新作者");
  EXPECT_EQ(sessions::GetSession(kChat)->Author, "<i>");  // stored as typed
  h_.Draft(kChat);
  EXPECT_EQ(OneReply(), "📄 <b>&lt;b&gt;&amp;</b> 已存为草稿。");
  // The first 24 characters end right after "date: ". The title is quoted for YAML but not escaped
  // for HTML, and of "<b>&" only the letter b is left for the folder name.
  EXPECT_EQ(ReadAll(root_ / "2025/2025-03-09-b/index.md").substr(0, 24), "---\ntitle: \"<b>&\"\ndate: ");
}

// The whole text in as many messages as it takes, at most ten, the
// keyboard on the last one.
TEST_F(Composing, PreviewShowsTheWholeTextInParts) {
  const std::string summary = "📝 <b>T &lt;1&gt;</b>  ·  📂 a&amp;b";
  // Telegram takes 4096 characters a message: 3000 + 1 + 3000 needs two, while 500 lines of 100
  // characters, line break included, make 50000, more than ten messages can hold, so the last one
  // ends with the note and the full count.
  struct Case {
    const char* name;
    std::string content;
    size_t messages;
    std::string lastEnds;  // how the last message ends
  } cases[] = {
      {"short, escaped", "x & y\n<i>z</i>", 1, "\n\nx &amp; y\n&lt;i&gt;z&lt;/i&gt;"},
      {"two messages", Repeat("字", 3000) + "\n" + Repeat("文", 3000), 2, Repeat("文", 3000)},
      {"ten at most", Repeat(Repeat("字", 99) + "\n", 500), 10, "\n…（已截断，共 50000 字）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = sessions::GetSession(kChat);
    *s = {.Title = "T <1>", .Blocks = Text(c.content), .Categories = {"a&b"}};
    h_.Preview(kChat);
    auto calls = Sent();
    ASSERT_EQ(calls.size(), c.messages);
    std::string shown;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].status, 200) << calls[i].body.dump().substr(0, 300);
      EXPECT_EQ(calls[i].body.contains("reply_markup"), i + 1 == calls.size());
      shown += calls[i].body.value("text", "");
    }
    EXPECT_EQ(calls.back().body["reply_markup"], kKeyboard);
    EXPECT_TRUE(shown.starts_with(summary)) << shown.substr(0, 200);
    EXPECT_TRUE(calls.back().body.value("text", "").ends_with(c.lastEnds));
    EXPECT_TRUE(sessions::HasSession(kChat));
  }
  // Title and category stay from the last case. Without content the summary leaves out its line
  // and character counts, and the blank line after it is still sent.
  sessions::GetSession(kChat)->Blocks.clear();
  h_.Preview(kChat);
  EXPECT_EQ(OneBody()["text"], summary + "\n\n");
}

TEST_F(Composing, UndoTakesBackTheLastBlock) {
  h_.Undo(kChat);  // no session
  EXPECT_EQ(OneReply(), "❌ 没有可撤销的内容。");
  auto s = sessions::GetSession(kChat);
  *s = {.Title = "T", .Slug = "t"};
  // A stored block stands for the body that /edit loads; Undo stops in front of it, which the last
  // step checks.
  s->Blocks.push_back({.Parts = {{.Text = "stored body"}}, .Stored = true});
  sessions::AppendText(*s, 1, "第一段 <b>");
  // An empty group makes an image a block of its own, while the two images sharing "g" below
  // become one block and are undone together. An image is reported by count, so its caption does
  // not show in the reply.
  sessions::AppendImage(*s, 2, "", {.Image = "/u/a.jpg", .Text = "caption", .Alt = "caption"});
  sessions::AppendImage(*s, 3, "g", {.Image = "/u/b.jpg", .Alt = "image"});
  sessions::AppendImage(*s, 4, "g", {.Image = "/u/c.jpg", .Alt = "image"});
  // 31 characters, a line break and 3 more make 35, over the 30 shown: the reply is cut and gets
  // the ellipsis.
  sessions::AppendText(*s, 5, Repeat("长", 31) + "\n下一行");
  struct Step {
    std::string reply;
  } steps[] = {
      {"↩️ 已撤销：<i>" + Repeat("长", 30) + "…</i>"},
      {"↩️ 已撤销一组图片（2 张）。"},
      {"↩️ 已撤销一张图片。"},
      {"↩️ 已撤销：<i>第一段 &lt;b&gt;</i>"},
      {"❌ 没有可撤销的内容。"},  // the stored body stays
  };
  for (const auto& step : steps) {
    h_.Undo(kChat);
    EXPECT_EQ(OneReply(), step.reply);
  }
  EXPECT_EQ(sessions::Content(*s), "stored body");
}

TEST_F(Composing, CancelDropsTheSessionEvenWhenThereIsNone) {
  h_.Cancel(kChat);
  EXPECT_EQ(OneReply(), "🗑 已丢弃当前写作内容。");
  EXPECT_FALSE(sessions::HasSession(kChat));
  h_.New(kChat, "T");
  (void)Sent();
  // A title alone is not text, so nothing is kept and the reply has no restore button; OneReply()
  // would fail on one.
  h_.Cancel(kChat);
  EXPECT_EQ(OneReply(), "🗑 已丢弃当前写作内容。");
  EXPECT_FALSE(sessions::HasSession(kChat));
}

TEST_F(Composing, SessionButtonsDispatchOnTheAction) {
  struct Case {
    std::string action;
    std::string reply;  // empty: nothing is sent
    bool sessionAfter;
  } cases[] = {
      {"categories", "📂 当前分类：x\n\n请发送新的分类（逗号分隔）：", true},
      {"tags", "🏷 当前标签：y\n\n请发送新的标签（逗号分隔）：", true},  // replies carry their markup: above
      {"preview", "📝 <b>T</b>  ·  📂 x  ·  🏷 y  ·  ✍ 1 行 1 字\n\nc", true},
      {"publish", "🚀 <b>T</b> 已发布！", false},
      {"draft", "📄 <b>T</b> 已存为草稿。", false},
      {"cancel", "🗑 已丢弃当前写作内容。", false},
      {"", "", true},
      {"Publish", "", true},
      {"session_publish", "", true},
      {"menu_new", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Publishing and saving a draft both store slug "t"; a post left by the earlier case would
    // change the later reply.
    fs::remove_all(root_ / "2025");
    sessions::ClearSession(kChat);
    *sessions::GetSession(kChat) = {.Title = "T", .Slug = "t", .Blocks = Text("c"), .Categories = {"x"}, .Tags = {"y"}};
    h_.SessionCallback(kChat, c.action);
    // The last four actions match no button name: the comparison is exact in case, and the
    // "session_" prefix must already be gone when the action arrives. They send nothing and leave
    // the session open.
    if (c.reply.empty()) {
      EXPECT_TRUE(Sent().empty());
    } else {
      EXPECT_EQ(OneBody()["text"], c.reply);
    }
    EXPECT_EQ(sessions::HasSession(kChat), c.sessionAfter);
  }
}

TEST_F(Composing, EditLoadsAStoredPost) {
  h_.Edit(kChat, "");
  EXPECT_EQ(OneReply(), "✏️ 用法：/edit slug\n先用 /list 查看 slug。");
  // This session has no text and could be replaced, so its title survives because Edit returns on
  // the missing post before it touches the session.
  sessions::GetSession(kChat)->Title = "keep";
  h_.Edit(kChat, "missing");
  EXPECT_EQ(OneReply(), "❌ 未找到该文章。");
  EXPECT_EQ(sessions::GetSession(kChat)->Title, "keep");

  struct Case {
    const char* name;
    std::string frontMatter;
    std::string author;
    bool draft;
  } cases[] = {
      {"published, no author", "draft: false\n", "", false},
      {"draft with author", "draft: true\nauthor: Ann\n", "Ann", true},
  };
  // The front matter written below has no slug line, so the post is found as "old" by its folder
  // name without the date.
  const fs::path dir = root_ / "2024/2024-05-06-old";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sessions::ClearSession(kChat);  // the file changes under it: that session would count as unsaved
    fs::create_directories(dir);
    std::ofstream(dir / "index.md", std::ios::binary)
        << "---\ntitle: Old <T>\ndate: 2024-05-06\n" + c.frontMatter +
               "categories:\n  - c1\ntags:\n  - t1\n  - t2\n---\n\nline1\nline2\n\n";

    h_.Edit(kChat, "old");
    EXPECT_EQ(OneBody(), KeyboardMessage("✏️ <b>Old &lt;T&gt;</b>\n\n📝 <b>Old &lt;T&gt;</b>  ·  📂 c1  ·  🏷 t1、t2  ·  "
                                         "✍ 2 行 11 字\n\n直接发消息继续写作"));
    auto s = sessions::GetSession(kChat);
    EXPECT_EQ(s->Title, "Old <T>");
    EXPECT_EQ(s->Slug, "old");
    // The blank lines around the stored body are dropped on loading. What remains is 5 + 1 + 5 =
    // 11 characters on 2 lines, the counts in the summary above.
    EXPECT_EQ(sessions::Content(*s), "line1\nline2");
    EXPECT_EQ(s->Categories, std::vector<std::string>{"c1"});
    EXPECT_EQ(s->Tags, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(s->Author, c.author);
    EXPECT_EQ(s->Draft, c.draft);
  }

  // Writing on and publishing updates the post in its folder.
  sessions::AppendText(*sessions::GetSession(kChat), 9, "line3");
  // The open session comes from the last case, so the file has an author and "draft: true", which
  // publishing turns to false.
  h_.Publish(kChat);
  EXPECT_EQ(OneReply(), "🚀 <b>Old &lt;T&gt;</b> 已发布！");
  // Only the draft line changes in the front matter.
  EXPECT_EQ(ReadAll(dir / "index.md"),
            "---\ntitle: Old <T>\ndate: 2024-05-06\ndraft: false\nauthor: Ann\ncategories:\n  - c1\ntags:\n  - t1\n  - t2\n"
            "---\nline1\nline2\n\nline3\n");
  // An edited post is rewritten where it lies; a new folder would have appeared under 2025, the
  // year of the pinned clock.
  EXPECT_FALSE(fs::exists(root_ / "2025"));
}

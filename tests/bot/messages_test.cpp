// What the writer sends arrives whole, end to end with the real bot: the
// messenger's formatting, captions and albums, edits of sent messages,
// /undo, the reaction on each taken message, POST_AUTHOR, and /help.
#include <algorithm>

#include "platform/platform.hpp"
#include "tests/bot/bot_fixture.hpp"
#include "text/markdown_cases.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNotInSession = "ℹ️ 这条消息已不在正在写的文章里，修改没有同步。已保存的文章请用 /edit 修改。";

class Messages : public BotTest {
 protected:
  // A message of the chat as the service delivers it; fields go on top.
  json Message(int64_t id, json fields) const {
    json m = {{"message_id", id},
              {"from", {{"id", kChat}, {"is_bot", false}, {"first_name", "Tester"}}},
              {"chat", {{"id", kChat}, {"type", "private"}, {"first_name", "Tester"}}},
              {"date", 1767000000}};
    m.update(fields);
    return m;
  }
  static json EntitiesJson(const std::vector<text::Entity>& entities) {
    json list = json::array();
    for (const auto& e : entities) {
      json j = {{"type", e.Type}, {"offset", e.Offset}, {"length", e.Length}};
      if (!e.URL.empty()) j["url"] = e.URL;
      if (!e.Language.empty()) j["language"] = e.Language;
      list.push_back(j);
    }
    return list;
  }
  // Queues an update with the message (key "message" or "edited_message")
  // and waits until the bot has taken it.
  void Deliver(const std::string& key, const json& message) {
    auto id = emu_.SendRaw(json{{key, message}});
    ASSERT_TRUE(id) << id.error();
    ASSERT_TRUE(emu_.WaitGetUpdates(*id + 1, 10s)) << "update " << *id << " not taken";
  }
  void Text(int64_t id, const std::string& text, const std::vector<text::Entity>& entities = {}) {
    Deliver("message", Message(id, {{"text", text}, {"entities", EntitiesJson(entities)}}));
  }
  // A photo the service knows (getFile and the download work).
  void Photo(int64_t id, const std::string& file, const std::string& caption,
             const std::vector<text::Entity>& entities = {}, const std::string& album = "") {
    ASSERT_TRUE(emu_.AddFile(file, "U" + file, "photos/" + file + ".jpg", "jpeg " + file));
    json fields = {{"photo", json::array({{{"file_id", file}, {"file_unique_id", "U" + file}, {"width", 800},
                                           {"height", 600}}})}};
    if (!caption.empty()) fields["caption"] = caption;
    if (!entities.empty()) fields["caption_entities"] = EntitiesJson(entities);
    if (!album.empty()) fields["media_group_id"] = album;
    Deliver("message", Message(id, fields));
  }
  void Restart(std::vector<std::pair<std::string, std::string>> extra = {}) {
    ASSERT_TRUE(bot_.Kill());
    ASSERT_TRUE(bot_.WaitExit(10s));
    StartBot(std::move(extra));
  }
  // Reactions the bot asked for since after_seq: message_id -> emoji, in order.
  std::vector<std::pair<int64_t, std::string>> Reactions(int64_t after_seq = 0) const {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& c : emu_.Calls("setMessageReaction", after_seq)) {
      out.emplace_back(c.body.value("message_id", int64_t{0}), c.body["reaction"][0].value("emoji", ""));
    }
    return out;
  }
  void ReactionsAccepted() {
    ASSERT_TRUE(emu_.SetReply("setMessageReaction", 200, R"({"ok":true,"result":true})"));
  }
  std::string Media(const std::string& file) const {
    return "/uploads/" + Today().substr(0, 4) + "/U" + file + ".jpg";
  }
  std::string PostFile(const std::string& slugTail) const {
    return ReadAll(Site("content/posts/" + Today().substr(0, 4) + "/" + Today() + "-" + slugTail + "/index.md"));
  }
  // The body of a post file: what follows its front matter.
  static std::string Body(const std::string& file) {
    const size_t end = file.find("\n---\n", 4);
    return end == std::string::npos ? "" : file.substr(end + 5);
  }
};

// Every formatting case, a formatted caption and an album go from updates
// to index.md to a real hugo build as the elements they were written as.
TEST_F(Messages, FormattingCaptionsAndAlbumsArriveAsWritten) {
  StartBot();
  EXPECT_TRUE(Say("/new 游记").starts_with("📝 <b>游记</b>\n\n"));
  const auto cases = markdowncases::Cases();
  int64_t id = 5000;
  std::string want;
  for (const auto& c : cases) {
    Text(++id, c.text, c.entities);
    want += (want.empty() ? "" : "\n\n") + c.markdown;
  }
  const std::string caption = markdowncases::kLead + "西湖[夜景]很美";
  Photo(++id, "P1", caption, {{"bold", markdowncases::kLeadUnits + 6, 2}});
  // An album: its parts may come in any order; each image keeps its caption.
  const int64_t first = ++id, second = ++id;
  Photo(second, "A2", "", {}, "album-1");
  Photo(first, "A1", "第一张", {}, "album-1");
  want += "\n\n![" + markdowncases::kLead + "西湖[夜景]很美](" + Media("P1") + ")\n" + markdowncases::kLead +
          "西湖[夜景]**很美**";
  want += "\n\n![第一张](" + Media("A1") + ")\n第一张\n![image](" + Media("A2") + ")";
  EXPECT_EQ(Say("/publish"), "🚀 <b>游记</b> 已发布！");
  const std::string file = PostFile("游记");
  EXPECT_EQ(Body(file), want + "\n");

  // The real hugo renders each case into its element.
  WriteAll(Site("hugo.toml"), "baseURL = \"http://example.invalid/\"\ntitle = \"t\"\n"
                              "disableKinds = [\"taxonomy\", \"term\", \"RSS\", \"sitemap\", \"robotsTXT\", \"404\"]\n");
  WriteAll(Site("layouts/_default/single.html"), "<main>{{ .Content }}</main>\n");
  WriteAll(Site("layouts/_default/list.html"), "{{ range .Pages }}{{ .Title }}{{ end }}\n");
  platform::SpawnOptions opts;
  opts.path = "/usr/bin/hugo";
  opts.args = {"--source", Site().string(), "--destination", Site("public").string(), "--quiet",
               "--cacheDir", Site("hugo-cache").string()};
  opts.out = platform::Stream::File;
  opts.out_file = Site("hugo.log").string();
  auto hugo = platform::Process::Spawn(opts);
  ASSERT_TRUE(hugo) << hugo.error();
  auto status = hugo->WaitFor(60s);
  if (!status) hugo->KillTree();
  ASSERT_TRUE(status && status->exited && status->code == 0) << ReadAll(Site("hugo.log"));
  std::string html;
  for (const auto& e : fs::recursive_directory_iterator(Site("public"))) {
    if (e.path().filename() == "index.html" && ReadAll(e.path()).starts_with("<main>")) html = ReadAll(e.path());
  }
  ASSERT_FALSE(html.empty()) << "no page for the post";
  for (const std::string comment : {"<!-- raw HTML omitted -->", "<!---->"}) {
    for (size_t at; (at = html.find(comment)) != std::string::npos;) html.erase(at, comment.size());
  }
  for (const auto& c : cases) {
    for (const auto& part : c.html) EXPECT_NE(html.find(part), std::string::npos) << c.name << ": " << part;
  }
  EXPECT_NE(html.find("西湖[夜景]<strong>很美</strong>"), std::string::npos) << html;
  EXPECT_NE(html.find("alt=\"" + markdowncases::kLead + "西湖[夜景]很美\""), std::string::npos) << html;
}

// A typo fixed in the messenger reaches the post, across a restart too; an
// edit the open session does not hold is said once per message.
TEST_F(Messages, EditsFollowTheirBlocksAcrossARestart) {
  StartBot();
  ReactionsAccepted();
  EXPECT_TRUE(Say("/new 改错").starts_with("📝"));
  Text(7001, "西湖游船。错字");
  Photo(7002, "E1", "原来的说明");
  Text(7003, "最后一段");
  const int64_t mark = emu_.Calls().back().seq;
  Deliver("edited_message", Message(7001, {{"text", "西湖游船。改好了"}, {"edit_date", 1767000100},
                                           {"entities", EntitiesJson({{"bold", 5, 3}})}}));
  ASSERT_TRUE(emu_.WaitCall("setMessageReaction", nullptr, 5s, mark));
  EXPECT_EQ(Reactions(mark), (std::vector<std::pair<int64_t, std::string>>{{7001, "✍"}}));

  Restart();
  ReactionsAccepted();
  Deliver("edited_message", Message(7002, {{"photo", json::array({{{"file_id", "E1"}, {"file_unique_id", "UE1"}}})},
                                           {"caption", "新的说明"}, {"edit_date", 1767000200}}));
  // Not in the session: said once, however often it is edited.
  Deliver("edited_message", Message(6999, {{"text", "早先的消息"}, {"edit_date", 1767000300}}));
  EXPECT_EQ((*emu_.WaitReply(kChat, 10s))["text"], kNotInSession);
  Deliver("edited_message", Message(6999, {{"text", "再改一次"}, {"edit_date", 1767000400}}));
  EXPECT_EQ(Say("/publish"), "🚀 <b>改错</b> 已发布！");
  EXPECT_EQ(Body(PostFile("改错")),
            "西湖游船。**改好了**\n\n![新的说明](" + Media("E1") + ")\n新的说明\n\n最后一段\n");
  // Saved and closed: an edit now is outside any session.
  Deliver("edited_message", Message(7003, {{"text", "太晚了"}, {"edit_date", 1767000500}}));
  EXPECT_EQ((*emu_.WaitReply(kChat, 10s))["text"], kNotInSession);
  EXPECT_FALSE(emu_.WaitReply(kChat, 300ms));
  EXPECT_EQ(Body(PostFile("改错")).find("太晚了"), std::string::npos);
}

TEST_F(Messages, UndoTakesBackBlocksAcrossARestart) {
  StartBot();
  EXPECT_EQ(Say("/undo"), "❌ 没有可撤销的内容。");
  EXPECT_TRUE(Say("/new 撤销").starts_with("📝"));
  EXPECT_EQ(Say("/undo"), "❌ 没有可撤销的内容。");
  Write("第一段");
  Write("第二段写错了，这一条要撤销掉，因为它太长了而且不对，请撤销它吧谢谢你");
  Photo(8001, "U1", "图");
  Restart();
  EXPECT_EQ(Say("/undo"), "↩️ 已撤销一张图片。");
  EXPECT_TRUE(fs::exists(Site("static/uploads/" + Today().substr(0, 4) + "/UU1.jpg")));  // the file stays
  EXPECT_EQ(Say("/undo"), "↩️ 已撤销：<i>第二段写错了，这一条要撤销掉，因为它太长了而且不对，请撤销它…</i>");
  Write("第三段");
  EXPECT_EQ(Say("/publish"), "🚀 <b>撤销</b> 已发布！");
  EXPECT_EQ(Body(PostFile("撤销")), "第一段\n\n第三段\n");

  // An /edit starts from the stored body, which /undo leaves alone.
  EXPECT_TRUE(Say("/edit " + Today() + "-撤销").starts_with("✏️"));
  Write("补充");
  EXPECT_EQ(Say("/undo"), "↩️ 已撤销：<i>补充</i>");
  EXPECT_EQ(Say("/undo"), "❌ 没有可撤销的内容。");
  EXPECT_EQ(Say("/publish"), "🚀 <b>撤销</b> 已发布！");
  EXPECT_EQ(Body(PostFile("撤销")), "第一段\n\n第三段\n");
}

TEST_F(Messages, EveryTakenMessageGetsAReactionUntilTheServiceRefuses) {
  StartBot();
  EXPECT_TRUE(Say("/new 回应").starts_with("📝"));
  std::vector<int64_t> ids;
  for (const char* t : {"一", "二"}) {
    auto sent = emu_.SendMessage(kChat, t);
    ASSERT_TRUE(sent);
    ids.push_back(sent->message_id);
  }
  ASSERT_TRUE(emu_.AddFile("R1", "UR1", "photos/R1.jpg", "jpeg R1"));
  auto photo = emu_.SendPhotoMessage(kChat, "R1", "");
  ASSERT_TRUE(photo);
  ids.push_back(photo->message_id);
  for (int64_t id : ids) EXPECT_EQ(emu_.WaitReaction(kChat, id, 10s), "✍") << id;
  auto edited = emu_.EditText(kChat, ids[0], "一改");
  ASSERT_TRUE(edited);
  ASSERT_TRUE(emu_.WaitGetUpdates(edited->update_id + 1, 10s));
  EXPECT_FALSE(emu_.WaitReply(kChat, 300ms));  // taken without a word

  // Refused: said once in the log, not asked again this run; writing goes on.
  ASSERT_TRUE(emu_.AllowReactions(false));
  const int64_t refused = emu_.Calls().back().seq;
  Write("三");
  Write("四");
  EXPECT_EQ(Reactions(refused).size(), 1u);
  EXPECT_TRUE(bot_.WaitForLine("level=WARN msg=\"reactions not available\" svc=corvelbot code=400", 5s));
  EXPECT_EQ(Say("/publish"), "🚀 <b>回应</b> 已发布！");
  EXPECT_EQ(Body(PostFile("回应")), "一改\n\n二\n\n![image](" + Media("R1") + ")\n\n三\n\n四\n");
  EXPECT_EQ(Reactions(refused).size(), 1u);
  const std::string out = bot_.Output();
  EXPECT_EQ(out.find("reactions not available"), out.rfind("reactions not available"));
}

TEST_F(Messages, PostAuthorSignsNewPostsAndStoredAuthorsStay) {
  WriteAll(Site("content/posts/2024/2024-05-01-old/index.md"),
           "---\ntitle: Old\ndate: 2024-05-01\nslug: old\ndraft: false\n---\nold body\n");
  StartBot({{"POST_AUTHOR", "小明"}});
  EXPECT_TRUE(Say("/new 署名").starts_with("📝"));
  EXPECT_EQ(Say("/author"), "当前作者：小明\n修改：/author 新作者");
  Write("正文");
  EXPECT_EQ(Say("/publish"), "🚀 <b>署名</b> 已发布！");
  EXPECT_NE(PostFile("署名").find("\nauthor: 小明\n"), std::string::npos) << PostFile("署名");
  // A stored post without an author keeps having none.
  EXPECT_TRUE(Say("/edit old").starts_with("✏️"));
  EXPECT_EQ(Say("/author"), "当前作者：（未设置）\n修改：/author 新作者");
  Write("more");
  EXPECT_EQ(Say("/publish"), "🚀 <b>Old</b> 已发布！");
  EXPECT_EQ(ReadAll(Site("content/posts/2024/2024-05-01-old/index.md")),
            "---\ntitle: Old\ndate: 2024-05-01\nslug: old\ndraft: false\n---\nold body\n\nmore\n");
}

TEST_F(Messages, PathsAreWritingAndHelpListsEveryCommand) {
  StartBot();
  EXPECT_TRUE(Say("/new 路径").starts_with("📝"));
  Write("/usr/local/bin/hugo 的位置");
  Write("/etc/hosts");
  EXPECT_FALSE(emu_.WaitReply(kChat, 300ms));  // no "Unknown"
  const std::string help = Say("/help@corvel_test_bot");
  EXPECT_TRUE(help.starts_with("<b>🤖 CorvelBot 命令</b>")) << help;
  EXPECT_EQ(Say("/publish"), "🚀 <b>路径</b> 已发布！");
  EXPECT_EQ(Body(PostFile("路径")), "/usr/local/bin/hugo 的位置\n\n/etc/hosts\n");

  // Every command the bot answers is in /help, and every registered one.
  std::vector<std::string> commands = {"new",   "edit",     "title",    "categories", "tags",     "author",
                                       "publish", "draft",  "preview",  "cancel",     "undo",     "list",
                                       "view",  "search",   "delete",   "trash",      "restore",  "links",
                                       "link_add", "link_del", "link_toggle", "feeds", "feed_add", "feed_del",
                                       "stats", "start",    "stop",     "status",     "ip",       "help"};
  for (const auto& c : emu_.Calls("setMyCommands")[0].body["commands"]) {
    EXPECT_NE(std::find(commands.begin(), commands.end(), c["command"].get<std::string>()), commands.end())
        << c["command"];
  }
  for (const auto& name : commands) {
    const std::string word = "/" + name + " ";
    EXPECT_TRUE(help.find(word) != std::string::npos || help.find("/" + name + "\n") != std::string::npos ||
                help.ends_with("/" + name))
        << name;
  }
}

}  // namespace
}  // namespace bottest

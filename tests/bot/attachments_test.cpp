// Files in a writing session, end to end with the real bot: images sent as
// files go in as photos without their location, other files as links, what
// a post cannot hold is said once, and a dropped draft comes back.
#include <libexif/exif-data.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>

#include "platform/platform.hpp"
#include "tests/bot/bot_fixture.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;

struct ExifFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifFree>;

ExifEntry* AddEntry(ExifData* ed, ExifIfd ifd, int tag, ExifFormat format, unsigned long components) {
  ExifEntry* e = exif_entry_new();
  e->tag = static_cast<ExifTag>(tag);
  e->format = format;
  e->components = components;
  e->size = exif_format_get_size(format) * components;
  e->data = static_cast<unsigned char*>(calloc(1, e->size));
  exif_content_add_entry(ed->ifd[ifd], e);
  exif_entry_unref(e);
  return e;
}

// EXIF as a phone writes it, made with libexif: orientation 6 and a GPS
// position; "Exif\0\0" header included.
std::string PhoneExif() {
  ExifPtr ed(exif_data_new());
  const ExifByteOrder order = EXIF_BYTE_ORDER_INTEL;
  exif_data_set_byte_order(ed.get(), order);
  exif_set_short(AddEntry(ed.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 1)->data, order, 6);
  std::memcpy(AddEntry(ed.get(), EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE_REF, EXIF_FORMAT_ASCII, 2)->data, "N", 2);
  ExifEntry* lat = AddEntry(ed.get(), EXIF_IFD_GPS, EXIF_TAG_GPS_LATITUDE, EXIF_FORMAT_RATIONAL, 3);
  for (int i = 0; i < 3; ++i) exif_set_rational(lat->data + 8 * i, order, ExifRational{static_cast<ExifLong>(39 + i), 1});
  unsigned char* out = nullptr;
  unsigned int n = 0;
  exif_data_save_data(ed.get(), &out, &n);
  std::string s(reinterpret_cast<char*>(out), n);
  free(out);
  return s;
}

// GPS entries and orientation a reader of the file finds; -1: no EXIF.
std::pair<int, int> GpsAndOrientation(const std::string& file) {
  size_t at = file.find(std::string("Exif\0\0", 6));
  std::string exif;
  if (at != std::string::npos) {
    exif = file.substr(at);
  } else if (at = file.find("eXIf"); at != std::string::npos) {
    exif = std::string("Exif\0\0", 6) + file.substr(at + 4);
  } else if (at = file.find("EXIF"); at != std::string::npos) {
    exif = std::string("Exif\0\0", 6) + file.substr(at + 8);
  } else {
    return {-1, -1};
  }
  ExifPtr ed(exif_data_new_from_data(reinterpret_cast<const unsigned char*>(exif.data()),
                                     static_cast<unsigned int>(exif.size())));
  if (!ed) return {-1, -1};
  int orientation = 0;
  if (ExifEntry* o = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION)) {
    orientation = exif_get_short(o->data, exif_data_get_byte_order(ed.get()));
  }
  return {static_cast<int>(ed->ifd[EXIF_IFD_GPS]->count), orientation};
}

std::string Segment(unsigned char marker, const std::string& payload) {
  return std::string{'\xff', static_cast<char>(marker), static_cast<char>((payload.size() + 2) >> 8),
                     static_cast<char>((payload.size() + 2) & 0xff)} +
         payload;
}

const std::string kXmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                         "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF><rdf:Description exif:GPSLatitude='39,54.1N' "
                         "photoshop:City='北京'/></rdf:RDF></x:xmpmeta>";

class Attachments : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    fs::create_directories(Site("work"));
  }
  void Run(const std::string& cmd) {
    ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
  }
  std::string Work(const std::string& name) const { return Site("work/" + name).string(); }
  // The decoded pixels as 8-bit RGBA, by the real converter.
  std::string Pixels(const std::string& path) {
    const std::string out = Work("pixels.rgba");
    Run("convert '" + path + "' -depth 8 rgba:'" + out + "'");
    return ReadAll(out);
  }
  // Queues a file message and waits until the bot has taken it.
  int64_t Send(const std::string& kind, const testsupport::FileMessage& f) {
    auto sent = emu_.SendFile(kChat, kind, f);
    EXPECT_TRUE(sent) << sent.error();
    if (!sent) return 0;
    EXPECT_TRUE(emu_.WaitGetUpdates(sent->update_id + 1, 10s)) << "update not taken";
    return sent->message_id;
  }
  std::string Next() {
    auto reply = emu_.WaitReply(kChat, 10s);
    EXPECT_TRUE(reply) << "no reply";
    return reply ? (*reply)["text"].get<std::string>() : "";
  }
  std::string Year() const { return Today().substr(0, 4); }
  fs::path Stored(const std::string& name) const { return Site("static/uploads/" + Year() + "/" + name); }
  std::string PostFile(const std::string& slugTail) const {
    return ReadAll(Site("content/posts/" + Year() + "/" + Today() + "-" + slugTail + "/index.md"));
  }
  static std::string Body(const std::string& file) {
    const size_t end = file.find("\n---\n", 4);
    return end == std::string::npos ? "" : file.substr(end + 5);
  }
  void Restart() {
    ASSERT_TRUE(bot_.Kill());
    ASSERT_TRUE(bot_.WaitExit(10s));
    StartBot();
  }
};

// A phone's photos sent "as a file": each goes in as an image block named
// by its content's kind, without any location, with the same image data;
// the real hugo shows them. HEIC goes in as a link with a word why.
TEST_F(Attachments, ImagesSentAsFilesGoInAsPhotosWithoutTheirLocation) {
  Run("convert -size 48x32 gradient:red-blue '" + Work("base.jpg") + "'");
  const std::string base = ReadAll(Work("base.jpg"));
  const std::string phone =
      base.substr(0, 2) + Segment(0xe1, PhoneExif()) + Segment(0xe1, kXmp) + base.substr(2);
  WriteAll(Work("phone.jpg"), phone);
  Run("convert '" + Work("phone.jpg") + "' '" + Work("phone.png") + "'");
  Run("cwebp -quiet -metadata exif,xmp '" + Work("phone.jpg") + "' -o '" + Work("phone.webp") + "'");
  Run("heif-enc -q 60 -o '" + Work("phone.heic") + "' '" + Work("phone.jpg") + "'");

  struct Case {
    std::string source, name, mime, stored;  // stored: the name under the year folder
  };
  // The sender's claims are wrong on purpose: the bytes decide.
  const std::vector<Case> cases = {
      {"phone.jpg", "IMG_0001.JPG", "image/jpeg", "Ujpg.jpg"},
      {"phone.png", "screen.png", "application/octet-stream", "Upng.png"},
      {"phone.webp", "photo.jpg", "image/jpeg", "Uwebp.webp"},
  };
  for (const auto& c : cases) {
    const std::string bytes = ReadAll(Work(c.source));
    ASSERT_EQ(GpsAndOrientation(bytes).first, 2) << c.source << ": the fixture lost its GPS";
  }
  StartBot();
  EXPECT_TRUE(Say("/new 相册").starts_with("📝 <b>相册</b>"));
  std::string want;
  for (const auto& c : cases) {
    const std::string id = c.stored.substr(0, c.stored.find('.'));
    ASSERT_TRUE(emu_.AddFile(id, id, "documents/" + c.name, ReadAll(Work(c.source))));
    const int64_t msg = Send("document", {.file_id = id, .file_name = c.name, .mime_type = c.mime,
                                          .caption = "湖边 " + c.name,
                                          .caption_entities = json::array({{{"type", "bold"}, {"offset", 0}, {"length", 2}}})});
    EXPECT_EQ(emu_.WaitReaction(kChat, msg, 10s), "✍") << c.name;
    want += (want.empty() ? "" : "\n\n") + ("![湖边 " + c.name + "](/uploads/" + Year() + "/" + c.stored + ")\n**湖边** " + c.name);

    const std::string stored = ReadAll(Stored(c.stored));
    ASSERT_FALSE(stored.empty()) << c.stored;
    EXPECT_EQ(GpsAndOrientation(stored), std::make_pair(0, 6)) << c.name << ": location left or orientation lost";
    EXPECT_EQ(stored.find("GPSLatitude"), std::string::npos) << c.name;
    EXPECT_EQ(stored.find("北京"), std::string::npos) << c.name;
    EXPECT_EQ(Pixels(Stored(c.stored).string()), Pixels(Work(c.source))) << c.name;
  }
  // JPEG: the compressed data is the very same bytes.
  EXPECT_TRUE(ReadAll(Stored("Ujpg.jpg")).ends_with(base.substr(base.find("\xff\xda"))));

  ASSERT_TRUE(emu_.AddFile("Uheic", "Uheic", "documents/IMG_2.HEIC", ReadAll(Work("phone.heic"))));
  const int64_t heic = Send("document", {.file_id = "Uheic", .file_name = "IMG_2.HEIC", .mime_type = "image/heic"});
  EXPECT_EQ(Next(), "ℹ️ 浏览器无法显示 HEIC 图片，已作为附件加入。以照片方式发送可直接显示。");
  EXPECT_EQ(emu_.WaitReaction(kChat, heic, 10s), "✍");
  want += "\n\n[📎 IMG\\_2\\.HEIC](/uploads/" + Year() + "/Uheic.heic)";
  const std::string heicStored = ReadAll(Stored("Uheic.heic"));
  EXPECT_EQ(heicStored.find("GPSLatitude"), std::string::npos);
  EXPECT_NE(heicStored, ReadAll(Work("phone.heic"))) << "HEIC stored with its location";

  EXPECT_EQ(Say("/publish"), "🚀 <b>相册</b> 已发布！");
  EXPECT_EQ(Body(PostFile("相册")), want + "\n");

  // The real hugo shows each image from the published media folder.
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
  for (const auto& c : cases) {
    EXPECT_NE(html.find("<img src=\"/uploads/" + Year() + "/" + c.stored + "\""), std::string::npos) << html;
    EXPECT_EQ(ReadAll(Site("public/uploads/" + Year() + "/" + c.stored)), ReadAll(Stored(c.stored)));
  }
  EXPECT_NE(html.find("<a href=\"/uploads/" + Year() + "/Uheic.heic\">📎 IMG_2.HEIC</a>"), std::string::npos) << html;
}

// Other files go in as links under names of the bot's own making; one too
// big for the service keeps its caption; what a post cannot hold is said
// once per kind and session; /undo takes a file back like any block.
TEST_F(Attachments, FilesGoInAsLinksAndOtherKindsAreSaidOnce) {
  ASSERT_TRUE(emu_.AddFile("pdf", "Updf", "documents/file_1.pdf", "%PDF-1.4 report"));
  ASSERT_TRUE(emu_.AddFile("mp4", "Ump4", "videos/file_2.mp4", std::string("\0\0\0\x18" "ftypmp42 video", 18)));
  ASSERT_TRUE(emu_.AddFile("ogg", "Uogg", "voice/file_3.oga", "OggS voice"));
  ASSERT_TRUE(emu_.AddFile("page", "Upage", "documents/file_4.html", "<script>alert(1)</script>"));
  ASSERT_TRUE(emu_.AddFile("odd", "Uodd", "documents/file_5", "bytes"));
  ASSERT_TRUE(emu_.AddFile("fake", "Ufake", "documents/file_6.jpg", "<html>not a photo</html>"));
  ASSERT_TRUE(emu_.AddFile("big", "Ubig", "documents/file_7.zip", "zip", 21 << 20));
  StartBot();
  EXPECT_TRUE(Say("/new 资料").starts_with("📝 <b>资料</b>"));
  const std::string y = "/uploads/" + Year() + "/";
  Send("document", {.file_id = "pdf", .file_name = "报告 [v2]*终稿*.PDF", .mime_type = "application/pdf",
                    .caption = "第二版", .caption_entities = json::array({{{"type", "italic"}, {"offset", 0}, {"length", 3}}})});
  const int64_t video = Send("video", {.file_id = "mp4", .file_name = "旅行.mp4"});
  EXPECT_EQ(emu_.WaitReaction(kChat, video, 10s), "✍");
  Send("voice", {.file_id = "ogg"});
  Send("document", {.file_id = "page", .file_name = "index.html", .mime_type = "text/html"});
  Send("document", {.file_id = "odd", .file_name = "notes.a-b"});
  // An animation carries a "document" too, and is taken once, as the animation.
  ASSERT_TRUE(emu_.AddFile("gif", "Ugif", "animations/file_8.mp4", "mp4 bytes"));
  const json gif = {{"file_id", "gif"}, {"file_unique_id", "Ugif"}, {"file_name", "fun.mp4"}, {"mime_type", "video/mp4"}};
  auto anim = emu_.SendRaw(json{{"message", {{"message_id", 9000}, {"chat", {{"id", kChat}, {"type", "private"}}},
                                             {"date", 1767000000}, {"animation", gif}, {"document", gif}}}});
  ASSERT_TRUE(anim);
  ASSERT_TRUE(emu_.WaitGetUpdates(*anim + 1, 10s));
  Send("document", {.file_id = "fake", .file_name = "photo.jpg", .mime_type = "image/jpeg"});
  EXPECT_EQ(Next(), "ℹ️ 浏览器无法显示这种图片，已作为附件加入。以照片方式发送可直接显示。");
  // Refused by getFile, and refused by the size the message gives before asking.
  Send("document", {.file_id = "big", .file_name = "全部照片.zip", .caption = "照片在网盘"});
  EXPECT_EQ(Next(), "❌ 文件超过 20 MB，机器人无法下载：全部照片.zip");
  const auto getFiles = emu_.Calls("getFile").size();
  Send("video", {.file_id = "unknown", .file_name = "长视频.mp4", .file_size = int64_t{25} << 20});
  EXPECT_EQ(Next(), "❌ 文件超过 20 MB，机器人无法下载：长视频.mp4");
  EXPECT_EQ(emu_.Calls("getFile").size(), getFiles);

  for (int i = 0; i < 2; ++i) {
    auto sticker = emu_.SendSticker(kChat);
    ASSERT_TRUE(sticker);
    ASSERT_TRUE(emu_.WaitGetUpdates(*sticker + 1, 10s));
  }
  EXPECT_EQ(Next(), "ℹ️ 这种消息不能加入文章（贴纸）。");
  auto location = emu_.SendRaw(json{{"message", {{"message_id", 9001}, {"chat", {{"id", kChat}, {"type", "private"}}},
                                                 {"date", 1767000000}, {"location", {{"latitude", 39.9}, {"longitude", 116.4}}}}}});
  ASSERT_TRUE(location);
  EXPECT_EQ(Next(), "ℹ️ 这种消息不能加入文章（位置）。");
  ASSERT_TRUE(emu_.SendText(kChat, "/undo"));
  EXPECT_EQ(Next(), "↩️ 已撤销：<i>照片在网盘</i>");
  EXPECT_EQ(Say("/undo"), "↩️ 已撤销一个文件。");  // the fake photo

  EXPECT_EQ(Say("/publish"), "🚀 <b>资料</b> 已发布！");
  EXPECT_EQ(Body(PostFile("资料")),
            "[📎 报告 \\[v2\\]\\*终稿\\*\\.PDF](" + y + "Updf.pdf)\n*第二版*\n\n"
            "[📎 旅行\\.mp4](" + y + "Ump4.mp4)\n\n"
            "[📎 语音](" + y + "Uogg.oga)\n\n"
            "[📎 index\\.html](" + y + "Upage.txt)\n\n"
            "[📎 notes\\.a\\-b](" + y + "Uodd.bin)\n\n"
            "[📎 fun\\.mp4](" + y + "Ugif.mp4)\n");
  EXPECT_EQ(ReadAll(Stored("Updf.pdf")), "%PDF-1.4 report");
  EXPECT_EQ(ReadAll(Stored("Upage.txt")), "<script>alert(1)</script>");
  EXPECT_FALSE(fs::exists(Stored("Ubig.zip")));

  // A new session is told again.
  EXPECT_TRUE(Say("/new 第二篇").starts_with("📝"));
  auto sticker = emu_.SendSticker(kChat);
  ASSERT_TRUE(sticker);
  EXPECT_EQ(Next(), "ℹ️ 这种消息不能加入文章（贴纸）。");
}

// ❌ drops a session that holds text into the chat's discarded draft: the
// reply's button brings it back, across a restart, never over a session
// with text, and not once it is a week old or damaged.
TEST_F(Attachments, DroppedDraftComesBackThroughARestart) {
  StartBot();
  const fs::path draft = Site("botdesk/state/" + std::to_string(kChat) + ".discarded");
  EXPECT_TRUE(Say("/new 草稿").starts_with("📝"));
  Write("第一段");
  const int64_t polled = emu_.LastGetUpdatesOffset().value_or(0);
  ASSERT_TRUE(emu_.PressButton(kChat, "session_cancel"));
  auto dropped = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(dropped);
  EXPECT_EQ((*dropped)["text"], "🗑 已丢弃当前写作内容。");
  EXPECT_EQ((*dropped)["reply_markup"]["inline_keyboard"][0][0],
            json({{"text", "↩️ 恢复草稿"}, {"callback_data", "session_undiscard"}}));
  struct stat st{};
  ASSERT_EQ(stat(draft.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(fs::exists(Site("botdesk/state/" + std::to_string(kChat) + ".json")));

  // Restarted once the press is handled for good (a kill before the poll
  // past it would have the service hand it out again).
  ASSERT_TRUE(emu_.WaitCall("getUpdates", [&](const testsupport::Call& c) { return c.body.value("offset", int64_t{0}) > polled; }, 10s));
  Restart();
  // A session with text open meanwhile is not replaced.
  EXPECT_TRUE(Say("/new 另一篇").starts_with("📝"));
  Write("别的内容");
  ASSERT_TRUE(emu_.PressButton(kChat, "session_undiscard"));
  EXPECT_EQ(Next(), "❌ 请先保存或丢弃当前的文章。");
  // /cancel keeps this one in place of the first.
  ASSERT_TRUE(emu_.SendText(kChat, "/cancel"));
  EXPECT_EQ(Next(), "🗑 已丢弃当前写作内容。");
  ASSERT_TRUE(emu_.PressButton(kChat, "session_undiscard"));
  EXPECT_TRUE(Next().starts_with("↩️ 已恢复草稿：<b>另一篇</b>"));
  EXPECT_FALSE(fs::exists(draft));
  Write("接着写");
  EXPECT_EQ(Say("/draft"), "📄 <b>另一篇</b> 已存为草稿。");
  EXPECT_EQ(Body(PostFile("另一篇")), "别的内容\n\n接着写\n");
  ASSERT_TRUE(emu_.PressButton(kChat, "session_undiscard"));
  EXPECT_EQ(Next(), "❌ 草稿已过期。");

  // A week and a second old: gone.
  EXPECT_TRUE(Say("/new 旧稿").starts_with("📝"));
  Write("旧内容");
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");
  std::string text = ReadAll(draft);
  const auto old = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() - std::chrono::hours(24 * 7) - 1s).time_since_epoch())
                       .count();
  WriteAll(draft, "discarded " + std::to_string(old) + text.substr(text.find('\n')));
  ASSERT_TRUE(emu_.PressButton(kChat, "session_undiscard"));
  EXPECT_EQ(Next(), "❌ 草稿已过期。");
  EXPECT_FALSE(fs::exists(draft));
  // An hour younger than that: back.
  WriteAll(draft, "discarded " + std::to_string(old + 3600) + text.substr(text.find('\n')));
  ASSERT_TRUE(emu_.PressButton(kChat, "session_undiscard"));
  EXPECT_TRUE(Next().starts_with("↩️ 已恢复草稿：<b>旧稿</b>"));
  EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");

  // Damaged: set aside, never read as a session.
  WriteAll(draft, "discarded 1\n{not json");
  ASSERT_TRUE(emu_.PressButton(kChat, "session_undiscard"));
  EXPECT_EQ(Next(), "❌ 草稿文件无法读取，已改名为 .bad 留在状态目录。");
  EXPECT_EQ(ReadAll(draft.string() + ".bad"), "discarded 1\n{not json");
  // A session without text is dropped as before: no draft, no button.
  EXPECT_TRUE(Say("/new 空的").starts_with("📝"));
  ASSERT_TRUE(emu_.SendText(kChat, "/cancel"));
  auto empty = emu_.WaitReply(kChat, 10s);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["text"], "🗑 已丢弃当前写作内容。");
  EXPECT_FALSE(empty->contains("reply_markup"));
  EXPECT_FALSE(fs::exists(draft));
}

}  // namespace
}  // namespace bottest

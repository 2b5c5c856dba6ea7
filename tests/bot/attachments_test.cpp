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

}  // namespace
}  // namespace bottest

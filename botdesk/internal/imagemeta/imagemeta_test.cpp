#include "botdesk/internal/imagemeta/imagemeta.hpp"

#include <gtest/gtest.h>
#include <libexif/exif-data.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace botdesk::imagemeta {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A folder of its own with the images a phone would send, made by the real
// image tools (ImageMagick, cwebp) around EXIF that libexif writes.
class ImageMetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The fixtures are made by Debian's image tools (exiftool, convert,
    // cwebp...), run through a POSIX shell: none of them is a Windows program.
    GTEST_SKIP() << "the image tools that make the fixtures are Linux programs";
#endif
    dir_ = fs::temp_directory_path() / ("imagemeta-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void run(const std::string& cmd) { ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd; }
  std::string path(const std::string& name) { return "'" + (dir_ / name).string() + "'"; }
  // The decoded pixels, as 8-bit RGBA.
  std::string pixels(const std::string& name) {
    run("convert " + path(name) + " -depth 8 rgba:" + path(name + ".rgba"));
    return readFile(dir_ / (name + ".rgba"));
  }

  fs::path dir_;
};

struct ExifFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};
using ExifPtr = std::unique_ptr<ExifData, ExifFree>;

ExifEntry* addEntry(ExifData* ed, ExifIfd ifd, ExifTag tag, ExifFormat format, unsigned long components) {
  ExifEntry* e = exif_entry_new();
  e->tag = tag;
  e->format = format;
  e->components = components;
  e->size = exif_format_get_size(format) * components;
  e->data = static_cast<unsigned char*>(calloc(1, e->size));
  exif_content_add_entry(ed->ifd[ifd], e);
  exif_entry_unref(e);
  return e;
}

// EXIF as a phone writes it: a camera name, orientation 6 (rotate 90°) and
// a GPS position; "Exif\0\0" header included.
std::string phoneExif() {
  ExifPtr ed(exif_data_new());
  exif_data_set_byte_order(ed.get(), EXIF_BYTE_ORDER_INTEL);
  ExifByteOrder order = EXIF_BYTE_ORDER_INTEL;
  exif_set_short(addEntry(ed.get(), EXIF_IFD_0, EXIF_TAG_ORIENTATION, EXIF_FORMAT_SHORT, 1)->data, order, 6);
  std::memcpy(addEntry(ed.get(), EXIF_IFD_0, EXIF_TAG_MAKE, EXIF_FORMAT_ASCII, 8)->data, "TestCam", 8);
  std::memcpy(addEntry(ed.get(), EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE_REF), EXIF_FORMAT_ASCII, 2)->data,
              "N", 2);
  ExifEntry* lat = addEntry(ed.get(), EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LATITUDE), EXIF_FORMAT_RATIONAL, 3);
  for (int i = 0; i < 3; ++i) exif_set_rational(lat->data + 8 * i, order, ExifRational{static_cast<ExifLong>(39 + i), 1});
  std::memcpy(addEntry(ed.get(), EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE_REF), EXIF_FORMAT_ASCII, 2)->data,
              "E", 2);
  ExifEntry* lon = addEntry(ed.get(), EXIF_IFD_GPS, static_cast<ExifTag>(EXIF_TAG_GPS_LONGITUDE), EXIF_FORMAT_RATIONAL, 3);
  for (int i = 0; i < 3; ++i) exif_set_rational(lon->data + 8 * i, order, ExifRational{static_cast<ExifLong>(116 + i), 1});
  unsigned char* out = nullptr;
  unsigned int n = 0;
  exif_data_save_data(ed.get(), &out, &n);
  std::string s(reinterpret_cast<char*>(out), n);
  free(out);
  return s;
}

const std::string kXmp =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
    "exif:GPSLatitude='39,54.1N' photoshop:City='北京'/></rdf:RDF></x:xmpmeta>";

std::string jpegSegment(unsigned char marker, std::string_view payload) {
  std::string s = {'\xff', static_cast<char>(marker), static_cast<char>((payload.size() + 2) >> 8),
                   static_cast<char>((payload.size() + 2) & 0xff)};
  return s + std::string(payload);
}

// What a reader of the stored file finds: GPS entries, orientation, camera.
struct Found {
  unsigned gps = 0;
  int orientation = 0;
  std::string make;
};
Found readExif(std::string_view exifWithHeader) {
  ExifPtr ed(exif_data_new_from_data(reinterpret_cast<const unsigned char*>(exifWithHeader.data()),
                                     static_cast<unsigned int>(exifWithHeader.size())));
  Found f;
  if (!ed) return f;
  f.gps = ed->ifd[EXIF_IFD_GPS]->count;
  if (ExifEntry* o = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION)) {
    f.orientation = exif_get_short(o->data, exif_data_get_byte_order(ed.get()));
  }
  if (ExifEntry* m = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_MAKE)) {
    f.make.assign(reinterpret_cast<char*>(m->data), strnlen(reinterpret_cast<char*>(m->data), m->size));
  }
  return f;
}

// The EXIF block of a stored file, "Exif\0\0" header included ("" if none).
std::string exifOf(std::string_view file) {
  // The header followed by a TIFF byte order, not the item type "Exif" a
  // HEIC file also holds.
  for (std::string_view tiff : {std::string_view("Exif\0\0II", 8), std::string_view("Exif\0\0MM", 8)}) {
    if (size_t at = file.find(tiff); at != std::string_view::npos) return std::string(file.substr(at));
  }
  // PNG's eXIf chunk (type, then data) and some WebP writers' EXIF chunk
  // (fourcc, size, then data) hold the TIFF structure bare.
  if (size_t at = file.find("eXIf"); at != std::string_view::npos) {
    return std::string("Exif\0\0", 6) + std::string(file.substr(at + 4));
  }
  if (size_t at = file.find("EXIF"); at != std::string_view::npos) {
    return std::string("Exif\0\0", 6) + std::string(file.substr(at + 8));
  }
  // HEIC's EXIF item, as its encoder writes it: the TIFF structure alone.
  for (std::string_view tiff : {std::string_view("II*\0", 4), std::string_view("MM\0*", 4)}) {
    if (size_t at = file.find(tiff); at != std::string_view::npos) {
      return std::string("Exif\0\0", 6) + std::string(file.substr(at));
    }
  }
  return "";
}

void expectNoLocation(std::string_view stored) {
  Found f = readExif(exifOf(stored));
  EXPECT_EQ(f.gps, 0u) << "GPS entries left";
  EXPECT_EQ(f.orientation, 6) << "orientation lost";
  EXPECT_EQ(f.make, "TestCam") << "other EXIF tags lost";
  EXPECT_EQ(stored.find("GPSLatitude"), std::string_view::npos) << "XMP location left";
  EXPECT_EQ(stored.find("北京"), std::string_view::npos) << "place name left";
}

TEST_F(ImageMetaTest, JpegLosesLocationAndKeepsOrientationAndScanData) {
  run("convert -size 48x32 gradient:red-blue " + path("base.jpg"));
  std::string base = readFile(dir_ / "base.jpg");
  std::string exif = phoneExif();
  ASSERT_EQ(readExif(exif).gps, 4u) << "fixture has no GPS";
  std::string iptc = "Photoshop 3.0\0008BIM\x04\x04\0\0\0\0\0\x0c\x1c\x02\x5a\0\x06北京"s;
  std::string phone = base.substr(0, 2) + jpegSegment(0xe1, exif) +
                      jpegSegment(0xe1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + kXmp) +
                      jpegSegment(0xed, iptc) + base.substr(2);
  writeFile(dir_ / "phone.jpg", phone);

  auto stripped = StripLocation(phone);
  ASSERT_TRUE(stripped) << stripped.error();
  writeFile(dir_ / "stored.jpg", *stripped);
  expectNoLocation(*stripped);
  // The compressed image data is the very same bytes, and decodes the same.
  std::string scans = base.substr(base.find("\xff\xda"));
  EXPECT_TRUE(stripped->ends_with(scans));
  EXPECT_EQ(pixels("stored.jpg"), pixels("phone.jpg"));
}

TEST_F(ImageMetaTest, PngFromTheRealConverterLosesLocation) {
  run("convert -size 48x32 gradient:red-blue " + path("base.jpg"));
  std::string base = readFile(dir_ / "base.jpg");
  writeFile(dir_ / "phone.jpg", base.substr(0, 2) + jpegSegment(0xe1, phoneExif()) +
                                     jpegSegment(0xe1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + kXmp) +
                                     base.substr(2));
  // The converter writes the EXIF as an eXIf chunk, the XMP as a raw
  // profile, and each GPS tag once more as a text chunk of its own.
  run("convert " + path("phone.jpg") + " " + path("phone.png"));
  std::string phone = readFile(dir_ / "phone.png");
  ASSERT_EQ(readExif(exifOf(phone)).gps, 4u) << "converter dropped the GPS itself";
  ASSERT_NE(phone.find("exif:GPSLatitude"), std::string::npos);

  auto stripped = StripLocation(phone);
  ASSERT_TRUE(stripped) << stripped.error();
  writeFile(dir_ / "stored.png", *stripped);
  expectNoLocation(*stripped);
  EXPECT_EQ(stripped->find("GPS"), std::string::npos);
  std::string idat = phone.substr(phone.find("IDAT") - 4, 12 + (static_cast<unsigned char>(phone[phone.find("IDAT") - 2]) << 8 |
                                                                static_cast<unsigned char>(phone[phone.find("IDAT") - 1])));
  EXPECT_NE(stripped->find(idat), std::string::npos) << "image chunk changed";
  EXPECT_EQ(pixels("stored.png"), pixels("phone.png"));
  // The rewritten eXIf chunk's checksum holds.
  run("identify -regard-warnings " + path("stored.png") + " >/dev/null");
}

TEST_F(ImageMetaTest, WebpFromTheRealEncoderLosesLocation) {
  run("convert -size 48x32 gradient:red-blue " + path("base.jpg"));
  std::string base = readFile(dir_ / "base.jpg");
  writeFile(dir_ / "phone.jpg", base.substr(0, 2) + jpegSegment(0xe1, phoneExif()) +
                                     jpegSegment(0xe1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + kXmp) +
                                     base.substr(2));
  run("cwebp -quiet -metadata exif,xmp " + path("phone.jpg") + " -o " + path("phone.webp"));
  std::string phone = readFile(dir_ / "phone.webp");
  ASSERT_NE(phone.find("XMP "), std::string::npos) << "encoder dropped the XMP itself";
  ASSERT_EQ(readExif(exifOf(phone)).gps, 4u) << "encoder dropped the GPS itself";

  auto stripped = StripLocation(phone);
  ASSERT_TRUE(stripped) << stripped.error();
  writeFile(dir_ / "stored.webp", *stripped);
  expectNoLocation(*stripped);
  EXPECT_EQ(stripped->find("XMP "), std::string::npos);
  std::string vp8 = phone.substr(phone.find("VP8 "), 8 + (static_cast<unsigned char>(phone[phone.find("VP8 ") + 4]) |
                                                           static_cast<unsigned char>(phone[phone.find("VP8 ") + 5]) << 8));
  EXPECT_NE(stripped->find(vp8), std::string::npos) << "image chunk changed";
  EXPECT_EQ(pixels("stored.webp"), pixels("phone.webp"));
  run("dwebp -quiet " + path("stored.webp") + " -o " + path("check.png"));
}

TEST_F(ImageMetaTest, HeicKeepsItsLayoutAndLosesLocation) {
  run("convert -size 48x32 gradient:red-blue " + path("base.jpg"));
  std::string base = readFile(dir_ / "base.jpg");
  writeFile(dir_ / "phone.jpg", base.substr(0, 2) + jpegSegment(0xe1, phoneExif()) + base.substr(2));
  // The real encoder carries the JPEG's EXIF over as an item of its own.
  run("heif-enc -q 60 -o " + path("phone.heic") + " " + path("phone.jpg"));
  std::string phone = readFile(dir_ / "phone.heic");
  ASSERT_EQ(Sniff(phone), Kind::Heic);
  ASSERT_EQ(readExif(exifOf(phone)).gps, 4u) << "encoder dropped the GPS itself";

  auto stripped = StripLocation(phone);
  ASSERT_TRUE(stripped) << stripped.error();
  ASSERT_EQ(stripped->size(), phone.size());
  writeFile(dir_ / "stored.heic", *stripped);
  expectNoLocation(*stripped);
  EXPECT_EQ(pixels("stored.heic"), pixels("phone.heic"));
  run("heif-info " + path("stored.heic") + " >/dev/null");
}

TEST(ImageMeta, BrokenFramingIsAnErrorAndOtherFilesPassUnchanged) {
  std::string jpeg = "\xff\xd8\xff\xe1\x00\x40" "Exif"s;  // APP1 claims 64 bytes, has 4
  std::string png = "\x89PNG\r\n\x1a\n\x00\x00\x10\x00IHDR"s;
  std::string webp = "RIFF\x40\x00\x00\x00WEBPVP8 "s;
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"jpeg segment past the end", jpeg, "strip jpeg: segment runs past the end"},
      {"jpeg without image data", "\xff\xd8\xff\xd9"s, "strip jpeg: no image data"},
      {"png chunk past the end", png + std::string(8, 'x'), "strip png: chunk runs past the end"},
      {"webp riff past the end", webp, "strip webp: truncated"},
      {"heic box past the end", "\0\0\0\x10" "ftypheic\0\0\0\0\0\0\0\x40meta"s, "strip heic: box runs past the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StripLocation(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  for (std::string other : {"%PDF-1.7 not an image"s, "GIF89a\x01\x00\x01\x00"s, ""s}) {
    auto r = StripLocation(other);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, other);
  }
}

// The fuzz target's seeds hold the files it once found a fault with (a
// HEIC whose EXIF item could not be kept, one whose metadata items share
// bytes, a PNG whose damaged EXIF came back different on each read): what
// is stripped at all, stripped again, stays the same.
TEST(ImageMeta, StrippingAStrippedSeedChangesNothing) {
  const std::filesystem::path seeds = std::filesystem::path(CORVEL_SOURCE_DIR) / "fuzz/seeds/imagemeta";
  std::error_code ec;
  if (!std::filesystem::is_directory(seeds, ec)) {
#ifdef _WIN32
    GTEST_SKIP() << "the source tree is not reached from here: " << seeds;
#else
    FAIL() << "no seeds at " << seeds;
#endif
  }
  int stripped = 0;
  for (const auto& e : std::filesystem::directory_iterator(seeds)) {
    SCOPED_TRACE(e.path().filename().string());
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << f.rdbuf();
    auto once = StripLocation(bytes.str());
    if (!once) continue;
    ++stripped;
    EXPECT_EQ(Sniff(*once), Sniff(bytes.str()));
    auto twice = StripLocation(*once);
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_TRUE(*twice == *once);
  }
  EXPECT_GE(stripped, 6);
}

TEST(ImageMeta, SniffJudgesByContent) {
  struct Case {
    std::string bytes;
    Kind kind;
    bool shown;
  } cases[] = {
      {"\xff\xd8\xff\xe0"s, Kind::Jpeg, true},
      {"\x89PNG\r\n\x1a\n"s, Kind::Png, true},
      {"RIFF\0\0\0\0WEBPVP8 "s, Kind::Webp, true},
      {"GIF87a"s, Kind::Gif, true},
      {"\0\0\0\x18" "ftypheic\0\0\0\0"s, Kind::Heic, false},
      {"\0\0\0\x18" "ftypmif1\0\0\0\0"s, Kind::Heic, false},
      {"RIFF\0\0\0\0WAVEfmt "s, Kind::Other, false},
      {"\xff\xd8"s, Kind::Other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(Sniff(c.bytes), c.kind);
    EXPECT_EQ(BrowserShows(Sniff(c.bytes)), c.shown);
  }
}

}  // namespace
}  // namespace botdesk::imagemeta

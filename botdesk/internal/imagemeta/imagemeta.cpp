#include "botdesk/internal/imagemeta/imagemeta.hpp"

#include <libexif/exif-data.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace botdesk::imagemeta {
namespace {

constexpr std::string_view kExifHeader{"Exif\0\0", 6};
constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
// APP1 identifiers of XMP packets; the extension carries the rest of a
// packet too large for one segment.
constexpr std::string_view kXmpId{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kXmpExtensionId{"http://ns.adobe.com/xmp/extension/\0", 35};

uint32_t be32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
uint32_t le32(std::string_view s, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}
void putBe32(std::string& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(v >> shift & 0xff));
}
void putLe32(std::string& out, uint32_t v) {
  for (int shift : {0, 8, 16, 24}) out.push_back(static_cast<char>(v >> shift & 0xff));
}

// PNG's chunk checksum (CRC-32 as in zlib, over type and data).
uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char ch : data) c = table[(c ^ ch) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

struct ExifDataFree {
  void operator()(ExifData* d) const { exif_data_unref(d); }
};

// EXIF with its GPS directory emptied. Input and output begin with the
// "Exif\0\0" header. libexif is told to keep tags it does not know and to
// add none, so only the GPS entries differ in what it writes back.
std::string stripGpsOnce(std::string_view exif) {
  std::unique_ptr<ExifData, ExifDataFree> ed(exif_data_new());
  if (!ed) return {};
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
  exif_data_unset_option(ed.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
  exif_data_load_data(ed.get(), reinterpret_cast<const unsigned char*>(exif.data()),
                      static_cast<unsigned int>(exif.size()));
  ExifContent* gps = ed->ifd[EXIF_IFD_GPS];
  while (gps && gps->count > 0) exif_content_remove_entry(gps, gps->entries[0]);
  unsigned char* out = nullptr;
  unsigned int n = 0;
  exif_data_save_data(ed.get(), &out, &n);
  // An EXIF block libexif could not read comes back as a bare header: the
  // block is then dropped (its location tags with it) rather than kept raw.
  std::string saved = out && n > kExifHeader.size() + 8 ? std::string(reinterpret_cast<char*>(out), n) : std::string();
  std::free(out);
  return saved;
}

// A damaged block may come back from libexif different each time it is read
// (offsets mended, entries dropped), so it is read again until what libexif
// writes stays the same: stripping a stripped file then changes nothing. A
// block that does not settle within a few rounds is dropped.
std::string stripGps(std::string_view exif) {
  std::string saved = stripGpsOnce(exif);
  for (int round = 0; round < 4 && !saved.empty(); ++round) {
    std::string again = stripGpsOnce(saved);
    if (again == saved) return saved;
    saved = std::move(again);
  }
  return {};
}

std::expected<std::string, std::string> stripJpeg(std::string_view in) {
  auto broken = [](std::string_view why) { return std::unexpected("strip jpeg: " + std::string(why)); };
  std::string out(in.substr(0, 2));
  out.reserve(in.size());
  size_t pos = 2;
  while (true) {
    if (pos >= in.size()) return broken("no image data");
    if (static_cast<unsigned char>(in[pos]) != 0xff) return broken("marker expected");
    size_t markerAt = pos;
    while (pos < in.size() && static_cast<unsigned char>(in[pos]) == 0xff) ++pos;  // fill bytes
    if (pos >= in.size()) return broken("truncated");
    unsigned char marker = static_cast<unsigned char>(in[pos++]);
    if (marker == 0xd9) return broken("no image data");
    if (marker == 0xda) {
      // The scans and whatever follows them are image data: copied as they are.
      out.append(in.substr(markerAt));
      return out;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // stand-alone markers
      out.append(in.substr(markerAt, pos - markerAt));
      continue;
    }
    if (pos + 2 > in.size()) return broken("truncated");
    size_t len = static_cast<unsigned char>(in[pos]) << 8 | static_cast<unsigned char>(in[pos + 1]);
    if (len < 2 || pos + len > in.size()) return broken("segment runs past the end");
    std::string_view payload = in.substr(pos + 2, len - 2);
    pos += len;
    if (marker == 0xe1 && payload.starts_with(kExifHeader)) {
      std::string exif = stripGps(payload);
      if (exif.empty() || exif.size() + 2 > 0xffff) continue;
      out += "\xff\xe1";
      out.push_back(static_cast<char>((exif.size() + 2) >> 8));
      out.push_back(static_cast<char>((exif.size() + 2) & 0xff));
      out += exif;
      continue;
    }
    if (marker == 0xe1 && (payload.starts_with(kXmpId) || payload.starts_with(kXmpExtensionId))) continue;
    if (marker == 0xed) continue;  // APP13: Photoshop resources with IPTC city, province, country
    out.append(in.substr(markerAt, pos - markerAt));
  }
}

// Text chunk keywords that carry XMP, EXIF/IPTC hex-encoded, or single
// GPS tags, the ways image tools write them into PNG text chunks (a
// converted phone photo carries "exif:GPSLatitude" as a text chunk of its
// own beside the eXIf chunk).
bool isMetadataKeyword(std::string_view data) {
  std::string_view keyword = data.substr(0, data.find('\0'));
  return keyword == "XML:com.adobe.xmp" || keyword.starts_with("Raw profile type ") || keyword.starts_with("exif:GPS");
}

std::expected<std::string, std::string> stripPng(std::string_view in) {
  auto broken = [](std::string_view why) { return std::unexpected("strip png: " + std::string(why)); };
  std::string out(kPngSignature);
  out.reserve(in.size());
  size_t pos = kPngSignature.size();
  bool ended = false;
  while (!ended) {
    if (pos + 12 > in.size()) return broken("truncated");
    uint32_t len = be32(in, pos);
    if (len > in.size() - pos - 12) return broken("chunk runs past the end");
    std::string_view type = in.substr(pos + 4, 4);
    std::string_view data = in.substr(pos + 8, len);
    std::string_view whole = in.substr(pos, 12 + len);
    pos += 12 + len;
    ended = type == "IEND";
    if (type == "eXIf") {
      // PNG holds the TIFF structure without the APP1 header.
      std::string exif = stripGps(std::string(kExifHeader) + std::string(data));
      if (exif.empty()) continue;
      std::string body = "eXIf" + exif.substr(kExifHeader.size());
      putBe32(out, static_cast<uint32_t>(body.size() - 4));
      out += body;
      putBe32(out, crc32(body));
      continue;
    }
    if ((type == "iTXt" || type == "tEXt" || type == "zTXt") && isMetadataKeyword(data)) continue;
    out.append(whole);
  }
  out.append(in.substr(pos));
  return out;
}

std::expected<std::string, std::string> stripWebp(std::string_view in) {
  auto broken = [](std::string_view why) { return std::unexpected("strip webp: " + std::string(why)); };
  uint32_t riffSize = le32(in, 4);
  if (riffSize < 4 || riffSize > in.size() - 8) return broken("truncated");
  std::string body = "WEBP";
  size_t pos = 12, end = 8 + static_cast<size_t>(riffSize);
  size_t vp8xAt = std::string::npos;
  bool droppedXmp = false;
  while (pos < end) {
    if (pos + 8 > end) return broken("truncated");
    std::string_view fourcc = in.substr(pos, 4);
    uint32_t len = le32(in, pos + 4);
    size_t padded = static_cast<size_t>(len) + (len & 1);
    if (padded > end - pos - 8) return broken("chunk runs past the end");
    std::string_view data = in.substr(pos + 8, len);
    std::string_view whole = in.substr(pos, 8 + padded);
    pos += 8 + padded;
    if (fourcc == "XMP ") {
      droppedXmp = true;
      continue;
    }
    if (fourcc == "EXIF") {
      // Writers disagree on whether the chunk repeats the APP1 header.
      bool withHeader = data.starts_with(kExifHeader);
      std::string exif = stripGps(withHeader ? std::string(data) : std::string(kExifHeader) + std::string(data));
      if (exif.empty()) continue;
      if (!withHeader) exif.erase(0, kExifHeader.size());
      body += "EXIF";
      putLe32(body, static_cast<uint32_t>(exif.size()));
      body += exif;
      if (exif.size() & 1) body.push_back('\0');
      continue;
    }
    if (fourcc == "VP8X") vp8xAt = body.size();
    body.append(whole);
  }
  // The extended header's flags announce the metadata chunks; a reader may
  // look for an XMP chunk the flag still promises.
  if (droppedXmp && vp8xAt != std::string::npos && vp8xAt + 8 < body.size()) {
    body[vp8xAt + 8] = static_cast<char>(body[vp8xAt + 8] & ~0x04);
  }
  std::string out = "RIFF";
  putLe32(out, static_cast<uint32_t>(body.size()));
  out += body;
  out.append(in.substr(end));
  return out;
}


// ---- HEIC: ISO base media boxes ---------------------------------------------
//
// A HEIC file keeps EXIF and XMP as items whose bytes the 'iloc' box places
// anywhere in the file. They are rewritten in place at their own length
// (EXIF without GPS padded with zeros, XMP blanked with spaces), so no
// offset in the file moves and the image items stay byte for byte.

struct Box {
  std::string_view type;
  size_t body = 0, end = 0;  // offsets into the file
};

// The boxes between from and to; nullopt when one runs past its parent.
std::optional<std::vector<Box>> boxes(std::string_view f, size_t from, size_t to) {
  std::vector<Box> out;
  size_t pos = from;
  while (pos < to) {
    if (to - pos < 8) return std::nullopt;
    uint64_t size = be32(f, pos);
    size_t header = 8;
    if (size == 1) {
      if (to - pos < 16) return std::nullopt;
      size = static_cast<uint64_t>(be32(f, pos + 8)) << 32 | be32(f, pos + 12);
      header = 16;
    } else if (size == 0) {
      size = to - pos;
    }
    if (size < header || size > to - pos) return std::nullopt;
    out.push_back({f.substr(pos + 4, 4), pos + header, pos + static_cast<size_t>(size)});
    pos += static_cast<size_t>(size);
  }
  return out;
}

// Reads big-endian fields one after another, failing once past the end.
struct Fields {
  std::string_view f;
  size_t pos, end;
  bool ok = true;
  uint64_t take(size_t n) {
    if (n > 8 || pos > end || end - pos < n) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(f[pos + i]);
    pos += n;
    return v;
  }
  std::string_view cstring() {
    size_t nul = f.find('\0', pos);
    if (nul == std::string_view::npos || nul >= end) {
      ok = false;
      return {};
    }
    std::string_view s = f.substr(pos, nul - pos);
    pos = nul + 1;
    return s;
  }
};

std::expected<std::string, std::string> stripHeic(std::string_view in) {
  auto broken = [](std::string_view why) { return std::unexpected("strip heic: " + std::string(why)); };
  auto top = boxes(in, 0, in.size());
  if (!top) return broken("box runs past the end");
  const Box* meta = nullptr;
  for (const Box& b : *top) {
    if (b.type == "meta") meta = &b;
  }
  if (!meta) return std::string(in);
  auto inner = boxes(in, meta->body + 4, meta->end);  // meta is a full box: version and flags first
  if (meta->end - meta->body < 4 || !inner) return broken("meta box runs past its end");

  enum class Item { Exif, Xmp };
  std::vector<std::pair<uint32_t, Item>> wanted;
  struct Extent {
    uint32_t item;
    uint64_t offset, length;
  };
  std::vector<Extent> extents;
  for (const Box& b : *inner) {
    if (b.type == "iinf") {
      Fields r{in, b.body, b.end};
      unsigned version = static_cast<unsigned>(r.take(1));
      r.take(3);
      r.take(version == 0 ? 2 : 4);  // entry count: the infe boxes follow
      if (!r.ok) return broken("iinf box too short");
      auto entries = boxes(in, r.pos, b.end);
      if (!entries) return broken("infe box runs past the end");
      for (const Box& e : *entries) {
        if (e.type != "infe") continue;
        Fields q{in, e.body, e.end};
        unsigned v = static_cast<unsigned>(q.take(1));
        q.take(3);
        if (v < 2) continue;  // old entries name no item type
        uint32_t id = static_cast<uint32_t>(q.take(v == 2 ? 2 : 4));
        q.take(2);
        std::string_view type = q.ok && e.end - q.pos >= 4 ? in.substr(q.pos, 4) : std::string_view();
        q.take(4);
        q.cstring();  // item name
        if (!q.ok) return broken("infe box too short");
        if (type == "Exif") wanted.push_back({id, Item::Exif});
        if (type == "mime" && q.cstring() == "application/rdf+xml") wanted.push_back({id, Item::Xmp});
      }
    }
    if (b.type == "iloc") {
      Fields r{in, b.body, b.end};
      unsigned version = static_cast<unsigned>(r.take(1));
      r.take(3);
      unsigned sizes = static_cast<unsigned>(r.take(2));
      unsigned offsetSize = sizes >> 12, lengthSize = sizes >> 8 & 0xf, baseSize = sizes >> 4 & 0xf,
               indexSize = version >= 1 ? sizes & 0xf : 0;
      uint64_t count = r.take(version < 2 ? 2 : 4);
      for (uint64_t i = 0; r.ok && i < count; ++i) {
        uint32_t id = static_cast<uint32_t>(r.take(version < 2 ? 2 : 4));
        unsigned method = version >= 1 ? static_cast<unsigned>(r.take(2) & 0xf) : 0;
        r.take(2);  // data reference: 0 is this file
        uint64_t base = r.take(baseSize);
        uint64_t n = r.take(2);
        for (uint64_t k = 0; r.ok && k < n; ++k) {
          r.take(indexSize);
          uint64_t off = r.take(offsetSize), len = r.take(lengthSize);
          // Items built from other items or kept inside the meta box hold no
          // EXIF by any writer seen; they are refused below if wanted.
          if (method == 0) extents.push_back({id, base + off, len});
          else extents.push_back({id, UINT64_MAX, 0});
        }
      }
      if (!r.ok) return broken("iloc box too short");
    }
  }

  struct Place {
    size_t at, len;
    Item kind;
  };
  std::vector<Place> places;
  for (auto [id, kind] : wanted) {
    std::vector<Extent> mine;
    for (const Extent& e : extents) {
      if (e.item == id) mine.push_back(e);
    }
    if (mine.size() != 1 || mine[0].offset == UINT64_MAX || mine[0].offset > in.size() ||
        mine[0].length > in.size() - mine[0].offset) {
      return broken("metadata item " + std::to_string(id) + " not in one piece of the file");
    }
    const size_t at = static_cast<size_t>(mine[0].offset), len = static_cast<size_t>(mine[0].length);
    // Only media data is rewritten: an item placed over the boxes (a damaged
    // or hostile location table) would break the file's own framing.
    const bool inData = std::any_of(top->begin(), top->end(), [&](const Box& b) {
      return b.type == "mdat" && at >= b.body && len <= b.end - at;
    });
    if (!inData) return broken("metadata item " + std::to_string(id) + " outside the media data");
    places.push_back({at, len, kind});
  }
  // Each item is rewritten from the original bytes: two that share bytes
  // would overwrite each other, differently on every strip.
  std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.at < b.at; });
  for (size_t i = 1; i < places.size(); ++i) {
    if (places[i].at < places[i - 1].at + places[i - 1].len) return broken("metadata items overlap");
  }

  std::string out(in);
  for (auto [at, len, kind] : places) {
    if (kind == Item::Xmp) {
      out.replace(at, len, len, ' ');
      continue;
    }
    // The item starts with the offset of the TIFF header within what follows.
    if (len < 4) return broken("EXIF item too short");
    size_t tiffAt = be32(in, at);
    if (tiffAt > len - 4) return broken("EXIF item too short");
    size_t start = at + 4 + tiffAt, room = len - 4 - tiffAt;
    // Zeros are what a dropped block leaves: nothing to strip, and read as
    // EXIF they would come back as an empty directory, so a second strip
    // would change the file.
    if (in.substr(start, room).find_first_not_of('\0') == std::string_view::npos) continue;
    std::string exif = stripGps(std::string(kExifHeader) + std::string(in.substr(start, room)));
    std::string tiff = exif.empty() ? std::string() : exif.substr(kExifHeader.size());
    if (tiff.size() > room) tiff.clear();  // cannot grow in place: no EXIF at all rather than a location
    tiff.resize(room, '\0');
    out.replace(start, room, tiff);
  }
  return out;
}

}  // namespace

Kind Sniff(std::string_view b) {
  if (b.size() >= 3 && b.starts_with("\xff\xd8\xff")) return Kind::Jpeg;
  if (b.starts_with(kPngSignature)) return Kind::Png;
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Kind::Webp;
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return Kind::Gif;
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") {
    std::string_view brand = b.substr(8, 4);
    for (std::string_view heif : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"}) {
      if (brand == heif) return Kind::Heic;
    }
  }
  return Kind::Other;
}

bool BrowserShows(Kind kind) {
  return kind == Kind::Jpeg || kind == Kind::Png || kind == Kind::Webp || kind == Kind::Gif;
}

std::string_view Extension(Kind kind) {
  switch (kind) {
    case Kind::Jpeg: return ".jpg";
    case Kind::Png: return ".png";
    case Kind::Webp: return ".webp";
    case Kind::Gif: return ".gif";
    case Kind::Heic: return ".heic";
    case Kind::Other: break;
  }
  return "";
}

std::expected<std::string, std::string> StripLocation(std::string_view bytes) {
  switch (Sniff(bytes)) {
    case Kind::Jpeg: return stripJpeg(bytes);
    case Kind::Png: return stripPng(bytes);
    case Kind::Webp: return stripWebp(bytes);
    case Kind::Heic: return stripHeic(bytes);
    case Kind::Gif:
    case Kind::Other: break;
  }
  return std::string(bytes);
}

}  // namespace botdesk::imagemeta

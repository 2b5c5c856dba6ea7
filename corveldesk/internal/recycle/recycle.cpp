#include "corveldesk/internal/recycle/recycle.hpp"

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "corveldesk/internal/config/config.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace fs = std::filesystem;

namespace corveldesk::recycle {

namespace {

// RFC 3339 to the second with the zone offset, "Z" for UTC.
std::string rfc3339(const platform::LocalTime& lt) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                        lt.minute, lt.second);
  std::string out(buf, static_cast<size_t>(n));
  if (lt.offset_s == 0) return out + "Z";
  const int abs = lt.offset_s < 0 ? -lt.offset_s : lt.offset_s;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", lt.offset_s < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  return out + buf;
}

// A JSON string that is also safe inside HTML: <, >, & and the two line
// separators JavaScript rejects are escaped; invalid UTF-8 becomes \ufffd.
void appendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto u = [&out](char32_t c) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
  };
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = text::DecodeAt(s, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': case '>': case '&': case 0x2028: case 0x2029: u(c); break;
      default:
        if (c < 0x20 || (c == text::kReplacement && i == start + 1)) {
          u(c);
        } else {
          out.append(s, start, i - start);
        }
    }
  }
  out += '"';
}

// The record, indented by two spaces, members in key order, no final newline.
std::string buildRecord(std::string_view slug, std::string_view sourceDir, std::string_view title,
                        std::chrono::system_clock::time_point deleted) {
  const platform::LocalTime at = platform::ToLocal(deleted);
  platform::LocalTime due = at;
  // Calendar days at the same clock time, across month ends and zone changes.
  due.day += config::RECYCLE_DAYS;
  const platform::LocalTime expires = platform::ToLocal(platform::FromLocal(due));

  std::string out = "{\n";
  auto member = [&out](std::string_view key, std::string_view value, bool last) {
    out += "  ";
    appendJsonString(out, key);
    out += ": ";
    appendJsonString(out, value);
    out += last ? "\n" : ",\n";
  };
  member("deletedAt", rfc3339(at), false);
  member("expiresAt", rfc3339(expires), false);
  member("originalPath", sourceDir, false);
  member("slug", slug, false);
  member("title", title, true);
  out += "}";
  return out;
}

// The slug names a folder and a file inside the bin: one path element only.
bool singleElement(std::string_view slug) {
  return !slug.empty() && slug != "." && slug != ".." && slug.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace

void InitRecycleBin() {
  RECYCLE_POSTS_DIR = platform::JoinPath({config::RECYCLE_DIR, "posts"});
  RECYCLE_META_DIR = platform::JoinPath({config::RECYCLE_DIR, "meta"});
  for (const std::string* dir : {&RECYCLE_POSTS_DIR, &RECYCLE_META_DIR}) {
    if (auto made = platform::MakeDirs(*dir); !made) {
      throw std::runtime_error("init recycle bin: " + made.error());
    }
  }
}

std::expected<void, std::string> MoveToRecycle(std::string_view slug, std::string_view sourceDir,
                                               std::string_view title) {
  if (!singleElement(slug)) {
    return std::unexpected("move to recycle bin: slug \"" + std::string(slug) + "\" is not a single path element");
  }
  InitRecycleBin();
  // Times are taken before the move, so the record tells when it was asked for.
  const std::string record = buildRecord(slug, sourceDir, title, detail::now());

  const std::string target = platform::JoinPath({RECYCLE_POSTS_DIR, slug});
  std::error_code ec;
  // An earlier post recycled under this slug goes for good.
  fs::remove_all(target, ec);
  fs::rename(fs::path(sourceDir), target, ec);
  if (ec) return std::unexpected("rename " + std::string(sourceDir) + " " + target + ": " + ec.message());

  const std::string metaFile = platform::JoinPath({RECYCLE_META_DIR, std::string(slug) + ".json"});
  return platform::WriteFileAtomic(metaFile, record);
}

}  // namespace corveldesk::recycle

// Reader and producer of post files. The reader is line-oriented and knows
// only the YAML that the producer writes, plus inline lists and comments; it
// must stay cheap, since a listing runs it over every post.
#include "corveldesk/internal/posts/posts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "text/text.hpp"

namespace corveldesk::posts {

namespace {

bool isQuote(char c) { return c == '"' || c == '\''; }

// Every quote character off both ends.
std::string_view trimQuotes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isQuote(s[b])) ++b;
  while (e > b && isQuote(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Lead bytes of the UTF-8 forms of the non-ASCII White_Space characters
// (U+0085, U+00A0: C2; U+1680: E1; U+2000..U+205F: E2; U+3000: E3).
bool maySpaceLead(unsigned char c) { return c == 0xC2 || (c >= 0xE1 && c <= 0xE3); }

// Unicode white space off both ends. ASCII ends are handled here, since
// nearly every line starts and ends with one; only an end character whose
// lead byte can begin a wider space goes to the full decoder.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && isAsciiSpace(s[b])) ++b;
  while (e > b && isAsciiSpace(s[e - 1])) --e;
  s = s.substr(b, e - b);
  if (s.empty()) return s;
  const auto front = static_cast<unsigned char>(s.front());
  const auto back = static_cast<unsigned char>(s.back());
  if (back < 0x80 && front < 0x80) return s;
  bool wide = maySpaceLead(front);
  if (!wide && back >= 0x80) {
    // Step back to the lead byte of the last character.
    size_t k = s.size() - 1;
    while (k > 0 && s.size() - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    wide = maySpaceLead(static_cast<unsigned char>(s[k]));
  }
  return wide ? text::TrimSpace(s) : s;
}

// A leading byte-order mark, which editors on Windows write, is no part of
// the text: it is skipped on reading and kept where it is on writing.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
std::string_view skipBOM(std::string_view s) { return s.starts_with(kBOM) ? s.substr(kBOM.size()) : s; }

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n hex digits at s[i..]; -1 when they are not there.
long readHex(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A YAML quoted scalar at the start of s (s[0] is a quote), up to its closing
// quote; what follows the closing quote is ignored. nullopt when it never
// closes on this line, so the caller falls back to stripping quotes.
std::optional<std::string> unquoteScalar(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (s[0] == '\'') {
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] != '\'') {
        out += s[i];
      } else if (i + 1 < s.size() && s[i + 1] == '\'') {
        out += '\'';
        ++i;
      } else {
        return out;
      }
    }
    return std::nullopt;
  }
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[++i];
    long cp = -1;
    switch (e) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case ' ': out += ' '; break;
      case '\t': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'e': out += '\x1b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case 'N': cp = 0x85; break;
      case '_': cp = 0xA0; break;
      case 'L': cp = 0x2028; break;
      case 'P': cp = 0x2029; break;
      case 'x':
      case 'u':
      case 'U': {
        const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        cp = readHex(s, i + 1, n);
        if (cp < 0) {
          // Not a complete escape: keep what was written.
          out += '\\';
          out += e;
          continue;
        }
        i += n;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A UTF-16 surrogate pair, as JSON-minded writers emit for emoji.
          long lo = (i + 2 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') ? readHex(s, i + 3, 4) : -1;
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = text::kReplacement;
          }
        } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp > 0x10FFFF) {
          cp = text::kReplacement;
        }
        break;
      }
      default:
        // Not an escape YAML knows: keep it as written (old files hold
        // Windows paths with single backslashes).
        out += '\\';
        out += e;
        break;
    }
    if (cp >= 0) text::AppendUtf8(out, static_cast<char32_t>(cp));
  }
  return std::nullopt;
}

// A value or list item: a quoted scalar when it opens with a quote and
// closes, else the text with quote characters stripped from both ends.
// quoted reports which rule applied.
std::string readScalar(std::string_view s, bool* quoted = nullptr) {
  if (!s.empty() && isQuote(s[0])) {
    // Most quoted values hold no escape: take them whole.
    const char q = s[0];
    size_t close = 1;
    while (close < s.size() && s[close] != q && s[close] != '\\') ++close;
    const bool plain = close < s.size() && s[close] == q && (q == '"' || close + 1 >= s.size() || s[close + 1] != q);
    if (plain) {
      if (quoted) *quoted = true;
      return std::string(s.substr(1, close - 1));
    }
    if (auto v = unquoteScalar(s)) {
      if (quoted) *quoted = true;
      return std::move(*v);
    }
  }
  if (quoted) *quoted = false;
  return std::string(trimQuotes(s));
}

// The optionally signed decimal integer at the start of s; nullopt when there
// is none or it does not fit in 64 bits.
std::optional<int64_t> leadingInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  // Parse magnitude as unsigned to allow INT64_MIN.
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data() + start, s.data() + i, mag);
  if (ec != std::errc()) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

enum class ListKey { None, Tags, Categories };

// The value of a "tags" or "categories" line: an empty value opens a block
// list, "[]" keeps the field, anything else replaces it.
ListKey applyListValue(std::string_view rawValue, std::vector<std::string>& field, ListKey self) {
  bool quoted = false;
  std::string value = readScalar(rawValue, &quoted);
  if (quoted) {
    // A quoted value is text, never list syntax.
    if (value.empty()) return self;
    field.assign(1, std::move(value));
    return ListKey::None;
  }
  if (value.empty()) return self;
  if (value == "[]") return ListKey::None;
  field = parseYAMLList(value);
  return ListKey::None;
}

// The first byte c in p[pos, n), or n. Eight bytes at a time: a listing
// scans every post's front matter line by line, and a byte loop (or a
// library call per short line) is what dominated its parse.
size_t findByte(const char* p, size_t pos, size_t n, char c) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const uint64_t pattern = kOnes * static_cast<unsigned char>(c);
  for (; pos + 8 <= n; pos += 8) {
    uint64_t word;
    std::memcpy(&word, p + pos, 8);
    const uint64_t x = word ^ pattern;
    // High bit set in every zero byte of x; bytes above a zero may be
    // flagged falsely, the lowest flag never is.
    const uint64_t hit = (x - kOnes) & ~x & kHighs;
    if (hit == 0) continue;
    if constexpr (std::endian::native == std::endian::little) {
      return pos + static_cast<size_t>(std::countr_zero(hit)) / 8;
    } else {
      for (size_t k = 0;; ++k) {
        if (p[pos + k] == c) return pos + k;
      }
    }
  }
  while (pos < n && p[pos] != c) ++pos;
  return pos;
}

// Reads one trimmed front-matter line: a list item while a block list is
// open, else "key: value". Fields the caller does not want are not stored; a
// block list's items never look like a "slug" key, so a slug-only read need
// not track lists.
void readLine(FrontMatter& fm, std::string_view line, detail::Fields want, ListKey& list) {
  const bool listing = want != detail::Fields::Slug;
  const bool all = want == detail::Fields::All;
  if (list != ListKey::None && line.starts_with("- ")) {
    std::vector<std::string>& field = list == ListKey::Tags ? fm.Tags : fm.Categories;
    if (field.empty()) field.reserve(4);
    field.push_back(readScalar(line.substr(2)));
    return;
  }
  list = ListKey::None;
  if (line.empty() || line[0] == '#') return;
  const size_t colon = findByte(line.data(), 0, line.size(), ':');
  if (colon == line.size()) return;
  // The line is trimmed, so only the key's end and the value's start can
  // hold white space; test for it before paying for a trim.
  std::string_view key = line.substr(0, colon);
  if (!key.empty() && (isAsciiSpace(key.back()) || static_cast<unsigned char>(key.back()) >= 0x80)) {
    key = trimSpace(key);
  }
  std::string_view rawValue = line.substr(colon + 1);
  while (!rawValue.empty() && isAsciiSpace(rawValue.front())) rawValue.remove_prefix(1);
  if (!rawValue.empty() && maySpaceLead(static_cast<unsigned char>(rawValue.front()))) rawValue = trimSpace(rawValue);

  // Dispatch on length first: most lines are one of a handful of keys.
  switch (key.size()) {
    case 3:
      if (key == "pid") {
        if (all) {
          if (auto n = leadingInt(readScalar(rawValue))) fm.Pid = *n;
        }
        return;
      }
      break;
    case 4:
      if (key == "slug") {
        fm.Slug = readScalar(rawValue);
        return;
      }
      if (key == "date") {
        if (listing) fm.Date = readScalar(rawValue);
        return;
      }
      if (key == "tags") {
        if (listing) list = applyListValue(rawValue, fm.Tags, ListKey::Tags);
        return;
      }
      break;
    case 5:
      if (key == "title") {
        if (listing) fm.Title = readScalar(rawValue);
        return;
      }
      if (key == "draft") {
        if (listing) fm.Draft = readScalar(rawValue) == "true";
        return;
      }
      break;
    case 6:
      if (key == "author") {
        if (listing) fm.Author = readScalar(rawValue);
        return;
      }
      if (key == "layout") {
        if (all) fm.Layout = readScalar(rawValue);
        return;
      }
      break;
    case 10:
      if (key == "categories") {
        if (listing) list = applyListValue(rawValue, fm.Categories, ListKey::Categories);
        return;
      }
      if (key == "ai_comment") {
        if (all) fm.AiComment = readScalar(rawValue);
        return;
      }
      break;
    default:
      break;
  }
  if (all) fm.Extra.insert_or_assign(std::string(key), readScalar(rawValue));
}

}  // namespace

namespace detail {

std::string_view parseFrontMatterInto(std::string_view raw, FrontMatter& fm, Fields want, bool* closed) {
  if (closed) *closed = false;
  const std::string_view txt = trimSpace(skipBOM(raw));
  if (txt.size() < 3 || !txt.starts_with("---")) return txt;
  const std::string_view rest = txt.substr(3);

  // One pass: each line is read, then its line end is checked for the
  // closing "\n---", so the block is never searched twice.
  const char* const p = rest.data();
  const size_t n = rest.size();
  ListKey list = ListKey::None;
  for (size_t pos = 0;;) {
    const size_t nl = findByte(p, pos, n, '\n');
    if (nl == n) {
      // No closing line: the whole text is body and the record stays default.
      fm = FrontMatter{};
      return txt;
    }
    // An indented line outside an open tags or categories list belongs to
    // the value above it (a nested map, a block scalar, a resource's
    // "title:"), never to the post's own keys.
    const bool nested = pos < nl && (p[pos] == ' ' || p[pos] == '\t') && list == ListKey::None;
    if (!nested) readLine(fm, trimSpace(rest.substr(pos, nl - pos)), want, list);
    if (n - nl >= 4 && p[nl + 1] == '-' && p[nl + 2] == '-' && p[nl + 3] == '-') {
      if (closed) *closed = true;
      return rest.substr(nl + 4);
    }
    pos = nl + 1;
  }
}

}  // namespace detail

std::pair<FrontMatter, std::string> ParseFrontMatter(std::string_view raw) {
  FrontMatter fm;
  std::string_view body = detail::parseFrontMatterInto(raw, fm, detail::Fields::All);
  return {std::move(fm), std::string(body)};
}

std::vector<std::string> parseYAMLList(std::string_view firstVal) {
  std::vector<std::string> out;
  if (firstVal.starts_with('[') && firstVal.ends_with(']') && firstVal.size() >= 2) {
    const std::string_view inner = firstVal.substr(1, firstVal.size() - 2);
    size_t pos = 0;
    for (bool last = false; !last;) {
      size_t comma = inner.find(',', pos);
      if (comma == std::string_view::npos) {
        comma = inner.size();
        last = true;
      }
      std::string item = readScalar(trimSpace(inner.substr(pos, comma - pos)));
      pos = comma + 1;
      if (!item.empty()) out.push_back(std::move(item));
    }
    return out;
  }
  if (firstVal.empty() || firstVal == "[]") return out;
  out.push_back(readScalar(firstVal));
  return out;
}

namespace {

// Characters that make YAML read a plain value as something else.
constexpr std::string_view kIndicators = ":{}[]&*?|>!%@`'\"#,\n";

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != b[i]) return false;
  }
  return true;
}

// Code points that YAML treats as line breaks or does not allow raw; they
// are written as escapes inside double quotes.
bool needsEscape(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

// True when YAML would resolve the plain value to null, a boolean, a number
// or a timestamp (YAML 1.1 as Hugo reads it, in any letter case). Errs on
// the side of quoting: any digit-led token of [0-9A-Za-z_.+-] counts.
bool resolvesToNonText(std::string_view s) {
  static constexpr std::array<std::string_view, 11> kWords = {
      "~", "null", "y", "n", "yes", "no", "on", "off", "true", "false", "<<"};
  for (std::string_view w : kWords) {
    if (asciiEqualFold(s, w)) return true;
  }
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (std::string_view w : {".inf", ".nan", "inf", "nan", "infinity", ".infinity"}) {
    if (asciiEqualFold(t, w)) return true;
  }
  const bool digitLed = (t[0] >= '0' && t[0] <= '9') || (t[0] == '.' && t.size() > 1 && t[1] >= '0' && t[1] <= '9');
  if (!digitLed) return false;
  for (char c : t) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    c == '.' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool needsQuotes(std::string_view s) {
  if (s.empty()) return true;
  if (s.find_first_of(kIndicators) != std::string_view::npos) return true;
  size_t i = 0;
  char32_t first = 0, last = 0;
  for (bool start = true; i < s.size(); start = false) {
    last = text::DecodeAt(s, i);
    if (start) first = last;
    if (needsEscape(last)) return true;
  }
  if (text::IsSpace(first) || text::IsSpace(last)) return true;
  if (s == "-" || s.starts_with("- ")) return true;
  return resolvesToNonText(s);
}

void appendEscape(std::string& out, char32_t c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

std::string quoteYAML(std::string_view s) {
  if (!needsQuotes(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const char32_t c = text::DecodeAt(s, i);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (needsEscape(c)) {
          appendEscape(out, c);
        } else {
          // Invalid bytes pass through as they are.
          out.append(s, start, i - start);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Slugs stay bare as they always were, unless the line would read back as
// another slug (white space at an end, quotes, line breaks); empty stays bare.
std::string slugValue(std::string_view slug) {
  if (readScalar(trimSpace(slug)) == slug) return std::string(slug);
  return quoteYAML(slug);
}

}  // namespace

std::string buildMarkdown(const FrontMatter& fm, std::string_view content) {
  std::string out;
  out.reserve(256 + content.size());
  out += "---\ntitle: ";
  out += quoteYAML(fm.Title);
  out += "\ndate: ";
  out += fm.Date;
  out += "\nslug: ";
  out += slugValue(fm.Slug);
  out += fm.Draft ? "\ndraft: true\n" : "\ndraft: false\n";
  auto list = [&out](std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += key;
    out += ":\n";
    for (const std::string& item : items) {
      out += "  - ";
      out += quoteYAML(item);
      out += '\n';
    }
  };
  list("categories", fm.Categories);
  list("tags", fm.Tags);
  if (!fm.Author.empty()) {
    out += "author: ";
    out += quoteYAML(fm.Author);
    out += '\n';
  }
  if (!fm.Layout.empty() && fm.Layout != "post") {
    out += "layout: ";
    out += fm.Layout;
    out += '\n';
  }
  if (!fm.AiComment.empty()) {
    out += "ai_comment: ";
    out += quoteYAML(fm.AiComment);
    out += '\n';
  }
  if (fm.Pid != 0) {
    out += "pid: ";
    out += std::to_string(fm.Pid);
    out += '\n';
  }
  out += "---\n";
  out += content;
  if (content.empty() || content.back() != '\n') out += '\n';
  return out;
}

namespace {

// One front-matter key's lines in a file: [begin, end) of the text.
struct Entry {
  std::string key;
  size_t begin, end;
};

bool isBlankLine(std::string_view line) {
  for (char c : line) {
    if (!isAsciiSpace(c)) return false;
  }
  return true;
}

// A line that continues the entry above it: indented, or a list item at
// the left margin ("tags:\n- a").
bool continuesEntry(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t' || line[0] == '-');
}

// The top-level entries of the block text[begin, end), whose lines each end
// with a line feed. An entry runs from its key line over the lines that
// continue it; blank lines belong to it only when more of it follows them,
// so the blank lines and comments between entries are never part of one.
std::vector<Entry> topLevelEntries(std::string_view text, size_t begin, size_t end) {
  std::vector<Entry> out;
  bool open = false;
  for (size_t pos = begin; pos < end;) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos || eol >= end) eol = end - 1;
    const size_t start = pos;
    const std::string_view line = text.substr(pos, eol - pos);
    const size_t next = eol + 1;
    pos = next;
    if (open && continuesEntry(line)) {
      out.back().end = next;  // takes the blank lines before it too
      continue;
    }
    if (isBlankLine(line)) continue;  // decided by the next line that is not blank
    open = false;
    if (line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.push_back({std::string(trimSpace(line.substr(0, colon))), start, next});
    open = true;
  }
  return out;
}

}  // namespace

namespace detail {

std::optional<std::string> rewriteFrontMatter(std::string_view raw, const FrontMatter& before, const FrontMatter& after,
                                              const std::optional<std::string>& content) {
  // Find the block the way the reader does: after white space, "---", up to
  // the first "\n---".
  const std::string_view trimmed = trimSpace(skipBOM(raw));
  if (trimmed.size() < 3 || !trimmed.starts_with("---")) return std::nullopt;
  const size_t openEnd = static_cast<size_t>(trimmed.data() - raw.data()) + 3;
  const size_t close = raw.find("\n---", openEnd);
  if (close == std::string_view::npos) return std::nullopt;
  const size_t blockEnd = close + 1;  // where the closing "---" starts
  const size_t firstLf = raw.find('\n', openEnd);
  const size_t blockBegin = firstLf + 1;  // after the opening line; firstLf <= close
  const std::string eol = firstLf > 0 && raw[firstLf - 1] == '\r' ? "\r\n" : "\n";

  const std::vector<Entry> entries = topLevelEntries(raw, blockBegin, blockEnd);

  auto scalar = [&](std::string_view key, std::string_view value) { return std::string(key) + ": " + std::string(value) + eol; };
  auto list = [&](std::string_view key, const std::vector<std::string>& items) {
    if (items.empty()) return std::string();
    std::string out = std::string(key) + ":" + eol;
    for (const std::string& item : items) out += "  - " + quoteYAML(item) + eol;
    return out;
  };
  struct Change {
    const char* key;
    std::string text;  // the entry's new lines; empty removes the key
  };
  std::vector<Change> changes;
  if (before.Title != after.Title) changes.push_back({"title", scalar("title", quoteYAML(after.Title))});
  if (before.Date != after.Date) changes.push_back({"date", scalar("date", after.Date)});
  if (before.Slug != after.Slug) changes.push_back({"slug", scalar("slug", slugValue(after.Slug))});
  if (before.Draft != after.Draft) changes.push_back({"draft", scalar("draft", after.Draft ? "true" : "false")});
  if (before.Categories != after.Categories) changes.push_back({"categories", list("categories", after.Categories)});
  if (before.Tags != after.Tags) changes.push_back({"tags", list("tags", after.Tags)});
  if (before.Author != after.Author) {
    changes.push_back({"author", after.Author.empty() ? std::string() : scalar("author", quoteYAML(after.Author))});
  }
  if (before.AiComment != after.AiComment) {
    changes.push_back(
        {"ai_comment", after.AiComment.empty() ? std::string() : scalar("ai_comment", quoteYAML(after.AiComment))});
  }

  // Edits as (begin, end, text), applied back to front. A key the file
  // lacks goes after the nearest key that the producer writes before it,
  // else at the end of the front matter.
  static constexpr std::array<std::string_view, 10> kOrder = {
      "title", "date", "slug", "draft", "categories", "tags", "author", "layout", "ai_comment", "pid"};
  auto insertionPoint = [&](std::string_view key) {
    const size_t i = static_cast<size_t>(std::find(kOrder.begin(), kOrder.end(), key) - kOrder.begin());
    for (size_t k = i; k-- > 0;) {
      for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (e->key == kOrder[k]) return e->end;
      }
    }
    return blockEnd;
  };
  struct Edit {
    size_t begin, end;
    std::string text;
  };
  std::vector<Edit> edits;
  std::map<size_t, std::string> inserts;  // in the producer's order at each point
  for (Change& c : changes) {
    bool placed = false;
    for (const Entry& e : entries) {
      if (e.key != c.key) continue;
      // A repeated key would override the first: it goes.
      edits.push_back({e.begin, e.end, placed ? std::string() : c.text});
      placed = true;
    }
    if (!placed && !c.text.empty()) inserts[insertionPoint(c.key)] += c.text;
  }
  for (auto& [at, text] : inserts) edits.push_back({at, at, std::move(text)});
  // Back to front; at one point the entry that starts there is replaced
  // before the text that goes in front of it is inserted.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin != b.begin ? a.begin > b.begin : a.end > b.end; });

  std::string out(raw.substr(0, blockEnd));
  for (const Edit& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
  if (content) {
    out += "---";
    out += eol;
    out += *content;
    if (content->empty() || content->back() != '\n') out += '\n';
  } else {
    out += raw.substr(blockEnd);
  }
  return out;
}

bool rewritable(std::string_view raw) {
  const std::string_view txt = trimSpace(skipBOM(raw));
  // TOML front matter: the reader sees none, so a rewrite would put a
  // second block on top and push the real one into the body.
  if (txt.starts_with("+++")) return false;
  if (!txt.starts_with("---")) return true;  // no front matter: one is added
  const size_t begin = static_cast<size_t>(txt.data() - raw.data()) + 3;
  const size_t close = raw.find("\n---", begin);
  if (close == std::string_view::npos) return true;
  const size_t firstLf = raw.find('\n', begin);
  // An anchor or alias on a field the store rewrites would be cut loose
  // (the other uses of an anchor lose their value) or replaced by a copy.
  static constexpr std::string_view kRewritten[] = {"title",      "date", "slug",   "draft",
                                                    "categories", "tags", "author", "ai_comment"};
  auto marked = [](std::string_view value) {
    value = trimSpace(value);
    return value.starts_with('&') || value.starts_with('*');
  };
  for (const Entry& e : topLevelEntries(raw, firstLf + 1, close + 1)) {
    if (e.key == "<<") return false;  // a merge can bring in any field
    if (std::find(std::begin(kRewritten), std::end(kRewritten), e.key) == std::end(kRewritten)) continue;
    const std::string_view lines = raw.substr(e.begin, e.end - e.begin);
    for (size_t pos = 0; pos < lines.size();) {
      size_t eol = lines.find('\n', pos);
      if (eol == std::string_view::npos) eol = lines.size();
      std::string_view line = trimSpace(lines.substr(pos, eol - pos));
      pos = eol + 1;
      if (line.starts_with('-')) {
        if (marked(line.substr(1))) return false;
      } else if (const size_t colon = line.find(':'); colon != std::string_view::npos && marked(line.substr(colon + 1))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace detail

}  // namespace corveldesk::posts

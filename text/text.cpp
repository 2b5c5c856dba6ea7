/*
 * Works on UTF-8 text by code point, and escapes markup or hides secrets in it. DecodeAt is the
 * base: it reads one code point, moves the caller's index on, and turns a malformed byte into
 * U+FFFD with a step of one byte, so loops over damaged input still end. Trimming, lower-casing,
 * counting, cutting and validation are loops over it. Escaping and masking go byte by byte
 * instead. No state is kept between calls.
 */
#include "text/text.hpp"

#include <charconv>

#include <utf8proc.h>

namespace text {

// The caller must make sure that i < s.size(), since s[i] is read without a check. Each branch
// moves i by at least one byte.
char32_t DecodeAt(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong two-byte forms, and bytes from F5 up only values past
  // U+10FFFF, so none of them counts as a lead byte. min is the smallest value that needs len
  // bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: E4 B8 AD gives 4, then 0x138, then 0x4E2D (中).
    c = (c << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (c < min || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
    // Only the lead byte is skipped, so the bytes after it are decoded again on their own.
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t next = start;
    if (!IsSpace(DecodeAt(s, next))) break;
    start = next;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character (at most 3 continuation bytes).
    size_t back = end - 1;
    while (back > start && end - back < 4 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    size_t probe = back;
    char32_t c = DecodeAt(s, probe);
    // A character that stops short of end, or one bad byte before it, shows up as a different
    // index.
    if (probe != end) {
      // Not a whole character ending at end: an invalid byte, never space.
      break;
    }
    if (!IsSpace(c)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = DecodeAt(s, i);
    // A real U+FFFD takes three bytes, so a step of one byte marks a malformed one.
    if (c == kReplacement && i == start + 1) {
      out += s[start];  // keep an invalid byte as it is
      continue;
    }
    if (c == 0x130) {
      // The one code point whose full lower-case mapping is two characters.
      out += "i\xCC\x87";
      continue;
    }
    AppendUtf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      DecodeAt(s, i);
    }
  }
  return n;
}

std::string FirstRunes(std::string_view s, size_t n) {
  if (RuneCount(s) <= n) return std::string(s);
  std::string out;
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) AppendUtf8(out, DecodeAt(s, i));
  return out;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    // DecodeAt returns U+FFFD for bad bytes and for the real character alike; only the latter
    // moves i by three, over EF BF BD.
    if (DecodeAt(s, i) == kReplacement && !(i == start + 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// The value of exactly n hex digits at s[at], or -1.
long HexAt(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  unsigned v = 0;
  const char* first = s.data() + at;
  auto [end, ec] = std::from_chars(first, first + n, v, 16);
  // from_chars stops at the first character that is no hex digit, so end shows whether all n were
  // used: "4G" stops after one and gives -1.
  return ec == std::errc() && end == first + n ? static_cast<long>(v) : -1;
}

// The length of the spelling of secret that starts at s[at], or 0.
size_t SpellingAt(std::string_view s, size_t at, std::string_view secret) {
  size_t j = at;
  for (char want : secret) {
    // Taken as unsigned, the byte 0xE4 equals the 228 that HexAt reads from %E4; a negative char
    // would never match.
    const long w = static_cast<unsigned char>(want);
    if (j < s.size() && s[j] == want) {
      j += 1;
    } else if (j < s.size() && s[j] == '%' && HexAt(s, j + 1, 2) == w) {
      j += 3;
    } else if (j + 1 < s.size() && s[j] == '\\' && s[j + 1] == 'u' && HexAt(s, j + 2, 4) == w) {
      j += 6;
    } else {
      return 0;
    }
  }
  return j - at;
}

}  // namespace

std::string MaskSecrets(std::string_view s, std::initializer_list<std::string_view> secrets) {
  // Each secret is searched for in the result of the one before it.
  std::string out(s);
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    std::string masked;
    size_t i = 0, copied = 0;
    while (i < out.size()) {
      // Only these can start a spelling.
      const char c = out[i];
      if (c != secret[0] && c != '%' && c != '\\') {
        ++i;
        continue;
      }
      if (size_t n = SpellingAt(out, i, secret)) {
        masked.append(out, copied, i - copied);
        masked += "***";
        i += n;
        copied = i;
      } else {
        ++i;
      }
    }
    // A spelling is at least one byte long, so copied is still 0 only when none was found, and out
    // can stay as it is.
    if (copied == 0) continue;
    masked.append(out, copied, std::string::npos);
    out = std::move(masked);
  }
  return out;
}

}  // namespace text

/*
 * Checks HTML message markup and reduces it to the visible text, or returns a message for the
 * first fault met. One pass moves a byte position through the input: plain bytes are copied, while
 * '&' and '<' go to helpers that start at that position and advance it past what they consumed.
 * Names of open tags sit on a stack, so end tags must close them in reverse order. Offsets in
 * errors count input bytes, whereas the length helper counts UTF-16 units.
 */
#include "tools/tgemu/html_text.hpp"

#include "text/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

namespace tgemu {
namespace {

// Stored in lower case because names are lowered before the lookup. Aliases stay distinct:
// "<b>x</strong>" is refused, since an end tag is matched by name.
constexpr std::array<std::string_view, 16> kTags = {
    "b",    "strong", "i",   "em",         "u",    "ins",  "s",          "strike",
    "del",  "span",   "a",   "tg-spoiler", "code", "pre",  "blockquote", "tg-emoji"};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Bounds both entity names and unquoted attribute values. ':' and '/' are not in the set, so a
// full URL in href needs quotes.
bool IsNameTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 sequences pass through intact
// whatever the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string At(std::size_t offset) { return " at byte offset " + std::to_string(offset); }

// text[pos] is '&'. The service knows four named entities and every numeric
// one; any other '&' is a fault, so a bot must escape it as "&amp;".
std::expected<void, std::string> DecodeEntity(std::string_view text, std::size_t& pos, std::string& out) {
  const std::size_t start = pos;
  std::size_t end = pos + 1;
  while (end < text.size() && end - start <= 10 && (IsNameTokenChar(text[end]) || text[end] == '#')) ++end;
  // The scan takes at most ten characters after '&', so "&#x0010FFFF;" just fits. Refusing the
  // empty name of "&;" here is what makes name[0] valid below.
  if (end >= text.size() || text[end] != ';' || end == start + 1) {
    return std::unexpected("Character entity expected" + At(start));
  }
  std::string_view name = text.substr(start + 1, end - start - 1);
  static const std::map<std::string_view, char> kNamed = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}};
  if (auto it = kNamed.find(name); it != kNamed.end()) {
    out += it->second;
  } else if (name[0] == '#') {
    const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    std::string_view digits = name.substr(hex ? 2 : 1);
    uint32_t cp = 0;
    bool ok = !digits.empty();
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      // Testing cp before it is multiplied keeps the sum within 32 bits, at most 0x10FFFF * 16 +
      // 15. The last digit can still pass the limit, hence the second range test after the loop.
      // For "&#x41;" cp becomes 4, then 4 * 16 + 1 = 65, which is 'A'.
      if (d < 0 || cp > 0x10FFFF) {
        ok = false;
        break;
      }
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    // Surrogates are not characters by themselves and have no valid UTF-8 form.
    if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::unexpected("Invalid numeric character entity \"&" + std::string(name) + ";\"" + At(start));
    }
    text::AppendUtf8(out, static_cast<char32_t>(cp));
  } else {
    return std::unexpected("Unsupported character entity \"&" + std::string(name) + ";\"" + At(start));
  }
  // Moved only on success; after an error pos still points at the '&'.
  pos = end + 1;
  return {};
}

struct Attribute {
  std::string name;
  std::string value;
  bool has_value = false;
};

// text[pos] is '<' and not followed by '/'. Reads the tag and its attributes
// up to and including '>'.
std::expected<std::string, std::string> ReadStartTag(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  std::size_t i = pos + 1;
  while (i < text.size() && !IsSpace(text[i]) && text[i] != '>') ++i;
  if (i >= text.size()) return std::unexpected("Unclosed start tag" + At(start));
  const std::string tag = Lower(text.substr(start + 1, i - start - 1));
  if (std::find(kTags.begin(), kTags.end(), tag) == kTags.end()) {
    return std::unexpected("Unsupported start tag \"" + tag + "\"" + At(start));
  }

  std::vector<Attribute> attrs;
  while (true) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size()) return std::unexpected("Unclosed start tag \"" + tag + "\"" + At(start));
    if (text[i] == '>') break;
    Attribute attr;
    const std::size_t name_start = i;
    while (i < text.size() && !IsSpace(text[i]) && text[i] != '=' && text[i] != '>') ++i;
    attr.name = Lower(text.substr(name_start, i - name_start));
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size()) return std::unexpected("Unclosed start tag \"" + tag + "\"" + At(start));
    if (text[i] != '=') {
      // A bare attribute; the service takes only "expandable" on quotes.
      if (tag == "blockquote" && attr.name == "expandable") {
        // Kept with has_value false, so value_of passes over it.
        attrs.push_back(std::move(attr));
        continue;
      }
      return std::unexpected("Expected equal sign in declaration of an attribute of the tag \"" + tag + "\"" +
                             At(start));
    }
    ++i;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i >= text.size()) return std::unexpected("Unclosed start tag \"" + tag + "\"" + At(start));
    attr.has_value = true;
    if (text[i] == '"' || text[i] == '\'') {
      const char quote = text[i++];
      while (i < text.size() && text[i] != quote) {
        if (text[i] == '&') {
          // Advances i past the whole entity, so a quote written as "&quot;" joins the value
          // without ending it.
          if (auto r = DecodeEntity(text, i, attr.value); !r) return std::unexpected(r.error());
        } else {
          attr.value += text[i++];
        }
      }
      if (i >= text.size()) return std::unexpected("Unclosed start tag \"" + tag + "\"" + At(start));
      ++i;
    } else {
      const std::size_t value_start = i;
      while (i < text.size() && IsNameTokenChar(text[i])) ++i;
      // An unquoted value must run right up to a space or '>'. An empty one gets through here, as
      // in "<a href=>", and is refused by the href check below.
      if (i >= text.size() || (!IsSpace(text[i]) && text[i] != '>')) {
        return std::unexpected("Unexpected end of name token" + At(value_start));
      }
      // Unquoted values are lowered but quoted ones keep their case: class=TG-SPOILER matches
      // below, class="TG-SPOILER" does not.
      attr.value = Lower(text.substr(value_start, i - value_start));
    }
    attrs.push_back(std::move(attr));
  }
  pos = i + 1;

  // With duplicate attributes the first one that has a value wins. The pointer refers into attrs,
  // which must not grow while it is in use.
  auto value_of = [&](std::string_view name) -> const Attribute* {
    for (const auto& a : attrs) {
      if (a.name == name && a.has_value) return &a;
    }
    return nullptr;
  };
  // Other attributes are accepted and ignored, because the caller receives just the tag name.
  if (tag == "span") {
    const Attribute* cls = value_of("class");
    if (cls == nullptr || cls->value != "tg-spoiler") {
      return std::unexpected("Tag \"span\" must have class \"tg-spoiler\"" + At(start));
    }
  } else if (tag == "a") {
    const Attribute* href = value_of("href");
    if (href == nullptr || href->value.empty()) return std::unexpected("Tag \"a\" must have attribute \"href\"" + At(start));
  } else if (tag == "tg-emoji") {
    const Attribute* id = value_of("emoji-id");
    if (id == nullptr || id->value.empty()) {
      return std::unexpected("Tag \"tg-emoji\" must have attribute \"emoji-id\"" + At(start));
    }
  }
  return tag;
}

}  // namespace

std::expected<std::string, std::string> ParseHtmlText(std::string_view text) {
  std::string visible;
  std::vector<std::string> open;  // tag names, innermost last
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '&') {
      if (auto r = DecodeEntity(text, pos, visible); !r) return std::unexpected(r.error());
      continue;
    }
    if (c != '<') {
      visible += c;
      ++pos;
      continue;
    }
    if (pos + 1 < text.size() && text[pos + 1] == '/') {
      const std::size_t start = pos;
      std::size_t i = pos + 2;
      while (i < text.size() && !IsSpace(text[i]) && text[i] != '>') ++i;
      const std::string name = Lower(text.substr(start + 2, i - start - 2));
      while (i < text.size() && IsSpace(text[i])) ++i;
      // Spaces may precede the '>' but nothing else may, so "</b >" closes a tag and "</b x>"
      // fails. The empty-stack test must come before open.back() is read.
      if (i >= text.size() || text[i] != '>') return std::unexpected("Unclosed end tag" + At(start));
      if (open.empty()) return std::unexpected("Unexpected end tag" + At(start));
      if (name != open.back()) {
        return std::unexpected("Unmatched end tag" + At(start) + ", expected \"</" + open.back() + ">\", found \"</" +
                               name + ">\"");
      }
      open.pop_back();
      pos = i + 1;
      continue;
    }
    auto tag = ReadStartTag(text, pos);
    if (!tag) return std::unexpected(tag.error());
    open.push_back(std::move(*tag));
  }
  // Reports the innermost tag left open; this message carries no offset.
  if (!open.empty()) {
    return std::unexpected("Can't find end tag corresponding to start tag \"" + open.back() + "\"");
  }
  return visible;
}

// Expects valid UTF-8 and does not check it. "aé😀" is 1 + 2 + 4 bytes and gives 1 + 1 + 2 = 4.
std::size_t Utf16Length(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    // Where char is signed, bytes from 0x80 up are negative and would fail the 0xF0 comparison
    // without this cast.
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) n += (b >= 0xF0) ? 2 : 1;  // four-byte sequences need a surrogate pair
  }
  return n;
}

}  // namespace tgemu

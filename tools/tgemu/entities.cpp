/*
 * Validates message entities against a text and looks up reaction emoji, both with fixed tables.
 * CheckEntities stops at the first faulty entity and reports its index; entities that pass are
 * copied unchanged into a list, which is sorted at the end. The text is UTF-8 but offsets count
 * UTF-16 units, so Utf16Length supplies the upper bound and SplitsPair walks the bytes to test
 * both ends of a range.
 */
#include "tools/tgemu/entities.hpp"

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <vector>

#include "tools/tgemu/html_text.hpp"

namespace tgemu {
namespace {

using json = nlohmann::json;

constexpr std::string_view kEntityTypes[] = {
    "mention",    "hashtag",    "cashtag",       "bot_command", "url",
    "email",      "phone_number", "bold",        "italic",      "underline",
    "strikethrough", "spoiler", "blockquote",    "expandable_blockquote", "code",
    "pre",        "text_link",  "text_mention",  "custom_emoji"};

// The service's list for ReactionTypeEmoji. Several are sequences joined by
// U+200D and must be matched whole.
constexpr std::string_view kReactions[] = {
    "👍", "👎", "❤", "🔥", "🥰", "👏", "😁", "🤔", "🤯", "😱", "🤬", "😢", "🎉", "🤩", "🤮", "💩", "🙏", "👌", "🕊",
    "🤡", "🥱", "🥴", "😍", "🐳", "❤\u200d🔥", "🌚", "🌭", "💯", "🤣", "⚡", "🍌", "🏆", "💔", "🤨", "😐", "🍓",
    "🍾", "💋", "🖕", "😈", "😴", "😭", "🤓", "👻", "👨\u200d💻", "👀", "🎃", "🙈", "😇", "😨", "🤝", "✍", "🤗",
    "🫡", "🎅", "🎄", "☃", "💅", "🤪", "🗿", "🆒", "💘", "🙉", "🦄", "😘", "💊", "🙊", "😎", "👾",
    "🤷\u200d♂", "🤷", "🤷\u200d♀", "😡"};

// Whether offset u (UTF-16 units) falls inside a surrogate pair of text.
bool SplitsPair(std::string_view text, int64_t u) {
  // Counts the units before each character until u is reached or overstepped. For "a😀" the count
  // goes 1, then 3: u = 2 is overstepped and splits the pair, while 1 and 3 are met exactly.
  int64_t at = 0;
  for (std::size_t i = 0; i < text.size() && at < u; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;
    // A lead byte from 0xF0 up starts a four-byte character, which takes two UTF-16 units; shorter
    // ones take one.
    at += b >= 0xF0 ? 2 : 1;
    if (at > u) return true;
  }
  return false;
}

}  // namespace

std::expected<json, std::string> CheckEntities(std::string_view text, const json& entities) {
  // Null counts as no entities, so a caller can pass an absent field on.
  if (entities.is_null()) return json::array();
  if (!entities.is_array()) return std::unexpected("entities must be a list of MessageEntity objects");
  const auto units = static_cast<int64_t>(Utf16Length(text));
  std::vector<json> list;
  for (std::size_t i = 0; i < entities.size(); ++i) {
    const json& e = entities[i];
    const std::string at = "entity " + std::to_string(i);
    if (!e.is_object()) return std::unexpected(at + " is no object");
    auto type = e.find("type");
    if (type == e.end() || !type->is_string() ||
        std::find(std::begin(kEntityTypes), std::end(kEntityTypes), type->get<std::string>()) == std::end(kEntityTypes)) {
      return std::unexpected(at + ": unknown type");
    }
    auto offset = e.find("offset");
    auto length = e.find("length");
    if (offset == e.end() || !offset->is_number_integer() || length == e.end() || !length->is_number_integer()) {
      return std::unexpected(at + ": offset and length must be integers");
    }
    const int64_t o = offset->get<int64_t>();
    const int64_t n = length->get<int64_t>();
    // The end is exclusive: in a text of 5 units, offset 3 with length 2 passes and length 3
    // fails. Empty ranges are refused.
    if (o < 0 || n < 1 || o + n > units) {
      return std::unexpected(at + ": offset " + std::to_string(o) + " length " + std::to_string(n) +
                             " outside the text of " + std::to_string(units) + " UTF-16 units");
    }
    if (SplitsPair(text, o) || SplitsPair(text, o + n)) return std::unexpected(at + ": splits a surrogate pair");
    const std::string& t = type->get_ref<const std::string&>();
    // The contains test must come first, because operator[] on a const json object requires the
    // key to exist.
    if (t == "text_link" && !(e.contains("url") && e["url"].is_string() && !e["url"].get<std::string>().empty())) {
      return std::unexpected(at + ": text_link needs a url");
    }
    if (t == "text_mention" && !(e.contains("user") && e["user"].is_object())) {
      return std::unexpected(at + ": text_mention needs a user");
    }
    if (t == "custom_emoji" && !(e.contains("custom_emoji_id") && e["custom_emoji_id"].is_string())) {
      return std::unexpected(at + ": custom_emoji needs a custom_emoji_id");
    }
    if (e.contains("language") && !(t == "pre" && e["language"].is_string())) {
      return std::unexpected(at + ": only pre takes a language");
    }
    list.push_back(e);
  }
  // The comparator reads offset and length unchecked, relying on the loop above. Ranges (3,1),
  // (0,5), (0,9) come out as (0,9), (0,5), (3,1); identical ranges keep their input order.
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    const int64_t ao = a["offset"].get<int64_t>(), bo = b["offset"].get<int64_t>();
    if (ao != bo) return ao < bo;
    return a["length"].get<int64_t>() > b["length"].get<int64_t>();
  });
  return json(list);
}

bool IsReactionEmoji(std::string_view emoji) {
  // Compares whole strings byte for byte, so an added variation selector or skin tone makes the
  // lookup fail.
  return std::find(std::begin(kReactions), std::end(kReactions), emoji) != std::end(kReactions);
}

}  // namespace tgemu

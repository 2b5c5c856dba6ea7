/*
 * Builds post slugs and one-line session summaries from UTF-8 text. MakeSlug only supplies today's
 * local date to MakeSlugOn, which maps the title character by character, trims it and puts the
 * date in front. SessionSummary appends a part for each piece of data that is present and leaves
 * out the empty ones.
 */
#include <chrono>
#include <cstdio>

#include "botdesk/internal/helpers/helpers.hpp"
#include "text/text.hpp"

namespace botdesk::helpers {

namespace {

bool KeptInSlug(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-';
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

namespace detail {

std::string MakeSlugOn(std::string_view title, const platform::LocalTime& day) {
  std::string mapped;
  mapped.reserve(title.size());
  // DecodeAt moves i past the character it read, so the loop has no step of its own.
  for (size_t i = 0; i < title.size();) {
    // An invalid byte decodes as U+FFFD and so becomes one dash, like any other symbol.
    char32_t c = text::DecodeAt(title, i);
    if (!KeptInSlug(c)) {
      mapped += '-';
    } else if (c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else {
      text::AppendUtf8(mapped, c);
    }
  }
  size_t start = mapped.find_first_not_of('-');
  // Only outer dashes go: "---a---" has its first and last kept character at index 3, giving
  // length 1, while the two dashes in "hello--world" stay.
  std::string body = start == std::string::npos ? "post" : mapped.substr(start, mapped.find_last_not_of('-') - start + 1);

  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d-", day.year, day.month, day.day);
  return date + body;
}

}  // namespace detail

std::string MakeSlug(std::string_view title) {
  return detail::MakeSlugOn(title, platform::ToLocal(std::chrono::system_clock::now()));
}

std::string SessionSummary(std::string_view title, const std::vector<std::string>& categories,
                           const std::vector<std::string>& tags, std::string_view content) {
  std::string out = "📝 <b>" + std::string(title.empty() ? std::string_view("未命名") : title) + "</b>";
  constexpr std::string_view kSep = "  ·  ";
  // Each optional part brings its own leading separator, so a missing part leaves no stray one.
  if (!categories.empty()) out += std::string(kSep) + "📂 " + Join(categories, "、");
  if (!tags.empty()) out += std::string(kSep) + "🏷 " + Join(tags, "、");
  if (!content.empty()) {
    // Counting starts at one, so a final newline opens another line: "ab\ncd\n" gives 3 lines and
    // 6 characters, newlines included.
    size_t lines = 1;
    for (char c : content) lines += c == '\n';
    out += std::string(kSep) + "✍ " + std::to_string(lines) + " 行 " + std::to_string(text::RuneCount(content)) + " 字";
  }
  return out;
}

}  // namespace botdesk::helpers

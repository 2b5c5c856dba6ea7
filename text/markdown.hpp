// Markdown from what a chat message carries: the text and its formatting
// spans (offsets in UTF-16 code units, as the messenger counts them), and the
// alternative text of an image. Pure functions; nothing here fails.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace text {

// One formatting span of a message text.
struct Entity {
  std::string Type;      // "bold", "italic", "text_link", ...
  size_t Offset = 0;     // UTF-16 code units from the start of the text
  size_t Length = 0;     // UTF-16 code units
  std::string URL;       // text_link
  std::string Language;  // pre
};

// UTF-16 code units of s (an invalid byte counts one, as U+FFFD).
size_t Utf16Units(std::string_view s);

// The text with its spans written as Markdown: bold **…**, italic *…*,
// strikethrough ~~…~~, code a backtick span, pre a fenced block with its
// language, text_link […](url) (an unsafe scheme keeps the text only),
// blockquote and expandable_blockquote lines prefixed "> ". Every other kind
// keeps its text only. Spans nest (one that crosses another's end is split
// there); blanks at a span's edges, and punctuation that would keep a
// marker from opening or closing, go outside its markers. Text outside
// spans is kept as written. Offsets past the text are cut to it; one inside
// a surrogate pair widens the span to the whole character.
std::string EntitiesToMarkdown(std::string_view text, std::span<const Entity> entities);

// The alternative text of an image from its caption: the plain text on one
// line, cut to max_chars characters, made safe inside "![…]": balanced
// brackets kept, an unmatched bracket or a backslash in its full-width form
// (Hugo shows a backslash escape in the alt as it is); "image" when the
// caption is blank.
std::string ImageAlt(std::string_view caption, size_t max_chars = 100);

}  // namespace text

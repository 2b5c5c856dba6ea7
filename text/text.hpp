// UTF-8 text helpers shared by the bot and the content library: Unicode white
// space, lower-casing and code-point counting. An invalid UTF-8 byte always
// counts as one character, U+FFFD, so counts and cuts never fail.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i] and advances i; an invalid or truncated
// sequence yields U+FFFD and advances one byte.
char32_t DecodeAt(std::string_view s, size_t& i);
// Appends the UTF-8 form of c.
void AppendUtf8(std::string& out, char32_t c);

// The Unicode White_Space property (tab..CR, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);
// s without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

// Full Unicode lower-case mapping; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

// Number of characters (code points; each invalid byte counts as one).
size_t RuneCount(std::string_view s);
// The first n characters of s; invalid bytes in the result become U+FFFD.
// The whole of s is returned unchanged when it has at most n characters.
std::string FirstRunes(std::string_view s, size_t n);
// True when s is valid UTF-8.
bool ValidUtf8(std::string_view s);

// s for an HTML page, as element text or a quoted attribute value alike:
// & < > " ' as entities.
std::string EscapeMarkup(std::string_view s);

// s with every spelling of each secret replaced by "***": each character of
// a secret may stand as itself, percent-encoded (%XX, either case of hex) or
// as a JSON escape (\uXXXX, either case), in any mix. Secrets are tried in
// order; empty ones are ignored.
std::string MaskSecrets(std::string_view s, std::initializer_list<std::string_view> secrets);

}  // namespace text

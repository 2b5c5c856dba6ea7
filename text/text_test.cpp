#include "text/text.hpp"

#include <gtest/gtest.h>

TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u3000标题\u00A0", "标题"},
      {"\xEF\xBB\xBF---", "\xEF\xBB\xBF---"},  // a byte-order mark is no white space
      {"\u2028x\u0085", "x"},
      {"x \xFF", "x \xFF"},                    // an invalid byte stops the trim
      {" \u200B ", "\u200B"},                  // zero-width space is not White_Space
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::TrimSpace(c.in), c.out);
  }
}

// The same rows pass on Linux and under Windows: slugs come out alike on
// both, since the mapping is the library's, not the C library's (whose
// Windows tables stop at older Unicode versions).
TEST(Text, ToLowerMapsUnicodeAndKeepsInvalidBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"HeLLo ÄÖ ΣΑΣ Привет", "hello äö σασ привет"},
      {"\xC4\xB0", "i\xCC\x87"},  // İ: the full mapping, i and a combining dot
      {"A\xFFZ", "a\xFFz"},
      {"中文", "中文"},
      {"\u1E9E", "\u00DF"},  // capital sharp s (Unicode 5.1)
      {"\u01C4\u01C5", "\u01C6\u01C6"},  // DŽ and its title case
      {"\u1C90\u1CBF", "\u10D0\u10FF"},  // Georgian Mtavruli (Unicode 11)
      {"\uFF21\uFF3A", "\uFF41\uFF5A"},  // fullwidth Latin, as typed with a Chinese IME
      {"\U00010400", "\U00010428"},        // Deseret, outside the BMP
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(text::ToLower(c.in), c.out);
  }
}

TEST(Text, CountsAndCutsByCodePoint) {
  EXPECT_EQ(text::RuneCount("a中😀"), 3u);
  EXPECT_EQ(text::RuneCount("a\xFF\xFE"), 3u);
  EXPECT_EQ(text::RuneCount("\xE4\xB8"), 2u);  // truncated sequence: two invalid bytes
  EXPECT_EQ(text::FirstRunes("中文字", 2), "中文");
  EXPECT_EQ(text::FirstRunes("\xFF" "ab", 2), "\uFFFD" "a");
  EXPECT_EQ(text::FirstRunes("ab\xFF", 3), "ab\xFF");  // not cut: kept as it is
  EXPECT_FALSE(text::ValidUtf8("a\xC0\x80"));          // overlong NUL
  EXPECT_FALSE(text::ValidUtf8("\xED\xA0\x80"));       // surrogate
  EXPECT_TRUE(text::ValidUtf8("ok \uFFFD 中"));
}

/*
 * Checks the conversion of message entities to Markdown against a shared table of cases, and pins
 * down the edges around it: text that must pass through untouched, image alt text cut to 100
 * characters, and lengths counted in UTF-16 units.
 */
#include "text/markdown.hpp"

#include <gtest/gtest.h>

#include "text/markdown_cases.hpp"

TEST(Markdown, EntitiesBecomeMarkdown) {
  for (const auto& c : markdowncases::Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::EntitiesToMarkdown(c.text, c.entities), c.markdown);
  }
}

TEST(Markdown, NoEntitiesKeepsTheTextAsWritten) {
  const std::string raw = "  缩进\n*星号* [括号] \\ `x`\n\n";
  EXPECT_EQ(text::EntitiesToMarkdown(raw, {}), raw);
  // Zero-length and unknown spans change nothing either.
  const text::Entity none[] = {{"bold", 2, 0}, {"hashtag", 0, 3}, {"custom_emoji", 1, 2}};
  EXPECT_EQ(text::EntitiesToMarkdown(raw, none), raw);
}

TEST(Markdown, ImageAltIsOneEscapedLineOfTheCaption) {
  struct Case {
    std::string caption, alt;
  } cases[] = {
      {"", "image"},
      {" \n\t", "image"},
      {"西湖\n  夜景 [1]", "西湖 夜景 [1]"},
      {"a]b [c [d]", "a］b ［c [d]"},
      {"end\\", "end＼"},
      {std::string(99, 'x') + "游船", std::string(99, 'x') + "游"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caption);
    EXPECT_EQ(text::ImageAlt(c.caption), c.alt);
  }
}

TEST(Markdown, Utf16UnitsCountsPairsAsTwo) {
  EXPECT_EQ(text::Utf16Units(""), 0u);
  // The two Chinese characters and the letter take one unit each, the emoji a surrogate pair: 2 +
  // 2 + 1 = 5.
  EXPECT_EQ(text::Utf16Units("中文😀a"), 5u);
  // A lone invalid byte counts as one unit, just as U+FFFD would.
  EXPECT_EQ(text::Utf16Units("\xFF"), 1u);
}

#include <gtest/gtest.h>

#include <chrono>

#include "botdesk/internal/helpers/helpers.hpp"

using botdesk::helpers::MakeSlug;
using botdesk::helpers::SessionSummary;
using botdesk::helpers::detail::MakeSlugOn;

TEST(MakeSlug, MapsTitleOnGivenDate) {
  const platform::LocalTime march9{.year = 2025, .month = 3, .day = 9};
  struct Case {
    std::string title, want;
  } cases[] = {
      {"Hello, World 你好", "2025-03-09-hello--world-你好"},
      {"!?。，…", "2025-03-09-post"},            // ASCII and CJK punctuation
      {"🚀🎉", "2025-03-09-post"},               // emoji
      {"Привет καλημέρα", "2025-03-09-post"},    // other scripts
      {"한글 かな", "2025-03-09-post"},           // Hangul and kana lie outside U+4E00..U+9FFF
      {"---a---", "2025-03-09-a"},
      {"", "2025-03-09-post"},
      {"A  B", "2025-03-09-a--b"},               // runs of dashes are kept
      {"x\xff\xfey", "2025-03-09-x--y"},         // each invalid byte is one character
      {"\xe4\xb8", "2025-03-09-post"},           // a cut CJK sequence is no ideograph
      {"一龥", "2025-03-09-一龥"},                // U+4E00 and U+9FA5 at the range's edges
      {"Go_1.22 ÄÖ", "2025-03-09-go-1-22"},      // only ASCII letters are lower-cased and kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(MakeSlugOn(c.title, march9), c.want);
  }
  EXPECT_EQ(MakeSlugOn("x", {.year = 987, .month = 12, .day = 31}), "0987-12-31-x");
}

TEST(MakeSlug, UsesTodaysLocalDate) {
  // Read the date on both sides of the call, so a midnight in between cannot fail the test.
  auto before = MakeSlugOn("t", platform::ToLocal(std::chrono::system_clock::now()));
  auto got = MakeSlug("t");
  auto after = MakeSlugOn("t", platform::ToLocal(std::chrono::system_clock::now()));
  EXPECT_TRUE(got == before || got == after) << got;
}

TEST(SessionSummary, PartsAndCounts) {
  struct Case {
    const char* name;
    std::string title;
    std::vector<std::string> cats, tags;
    std::string content, want;
  } cases[] = {
      {"empty everything", "", {}, {}, "", "📝 <b>未命名</b>"},
      {"content counts", "T", {}, {}, "ab\ncd\n", "📝 <b>T</b>  ·  ✍ 3 行 6 字"},
      {"all parts", "标题", {"a", "b"}, {"x"}, "你好",
       "📝 <b>标题</b>  ·  📂 a、b  ·  🏷 x  ·  ✍ 1 行 2 字"},
      {"tags without categories", "T", {}, {"x", "y"}, "", "📝 <b>T</b>  ·  🏷 x、y"},
      {"invalid bytes count one each", "T", {}, {}, "a\xff\xfe\n", "📝 <b>T</b>  ·  ✍ 2 行 4 字"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SessionSummary(c.title, c.cats, c.tags, c.content), c.want);
  }
}

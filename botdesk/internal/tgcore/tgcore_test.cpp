/*
 * Checks the helpers of botdesk::tgcore on strings and JSON held in memory: reading fields
 * leniently, the allow list, the retry delay, HTML escaping, masking the token, decoding replies
 * and splitting long messages. The larger tests walk a table of cases, and SCOPED_TRACE names the
 * row that failed. Only the masking test calls Init, because the token it looks for is set there.
 * The splitting test at the size limit measures each part with Visible, which drops the markup
 * before Utf16Units counts what is left.
 */
#include "botdesk/internal/tgcore/tgcore.hpp"

#include <gtest/gtest.h>

using namespace botdesk::tgcore;

TEST(TgReaders, GetInt64GetStringAllowed) {
  // big is 2^53 + 1, the first whole number a double cannot hold: a reader that went through
  // floating point would return 9007199254740992.
  Json m = Json::parse(R"({"f":123.9,"neg":-5.5,"s":"123","big":9007199254740993,"id":-1001234567890123,"n":5})");
  // Fractions are cut towards zero, so -5.5 gives -5 and not -6. A string of digits is not
  // converted: "123" reads as 0, just like a missing key.
  struct Case {
    const char* key;
    int64_t want;
  } ints[] = {{"f", 123}, {"neg", -5}, {"s", 0}, {"missing", 0}, {"big", 9007199254740993}, {"id", -1001234567890123}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetInt64(m, c.key), c.want);
  }
  EXPECT_EQ(GetInt64(Json(), "f"), 0);  // no object at all
  // A number is not turned into text, and an array in place of an object reads as if the key were
  // missing.
  EXPECT_EQ(GetString(m, "n"), "");
  EXPECT_EQ(GetString(m, "s"), "123");
  EXPECT_EQ(GetString(Json::array(), "s"), "");
  EXPECT_FALSE(Allowed(42, {}));  // an empty list allows nobody
  EXPECT_TRUE(Allowed(42, {}, /*allowAll=*/true));
  EXPECT_FALSE(Allowed(5, {1, 2}));
  EXPECT_TRUE(Allowed(-2, {1, -2}));
  // The delay is held between 0 and kMaxRetryAfterS: 100000 is cut to the cap, -5 is raised to 0,
  // and a reply without parameters means no wait.
  EXPECT_EQ(RetryAfterS(Json::parse(R"({"parameters":{"retry_after":100000}})")), kMaxRetryAfterS);
  EXPECT_EQ(RetryAfterS(Json::parse(R"({"parameters":{"retry_after":5}})")), 5);
  EXPECT_EQ(RetryAfterS(Json::parse(R"({"parameters":{"retry_after":-5}})")), 0);
  EXPECT_EQ(RetryAfterS(Json::parse(R"({"ok":false})")), 0);
}

TEST(TgText, Escape) {
  // Double quotes pass through unchanged, while <, > and & become entities.
  EXPECT_EQ(EscapeHTML("<b>Tom & \"Jerry\"</b>"), "&lt;b&gt;Tom &amp; \"Jerry\"&lt;/b&gt;");
}

// Every way a description, an address or a JSON text can spell the token.
TEST(TgText, MaskTokenCatchesEverySpelling) {
  // The two halves of this token are treated differently below. The part after the colon is masked
  // even when it stands alone, while 42 stays readable unless the rest follows it.
  Init("42:SECRET", "http://127.0.0.1:1");
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"as is", "Post \"http://h/bot42:SECRET/getMe\"", "Post \"http://h/bot***/getMe\""},
      {"colon %3A", "bot42%3ASECRET", "bot***"},
      {"colon %3a", "bot42%3aSECRET", "bot***"},
      {"fully encoded, upper hex", "%34%32%3A%53%45%43%52%45%54", "***"},
      {"fully encoded, lower hex", "%34%32%3a%53%45%43%52%45%54", "***"},
      {"mixed", "4%32:S%45C%52ET", "***"},
      {"secret alone", "token=SECRET&x=1", "token=***&x=1"},
      {"secret encoded", "t=%53ECRE%54", "t=***"},
      {"JSON escapes", R"({"d":"\u0034\u0032\u003a\u0053ECRET"})", R"({"d":"***"})"},
      {"JSON escapes, upper hex", R"(\u003A\u0053\u0045CRET)", R"(\u003A***)"},
      {"twice", "42:SECRET 42:SECRET", "*** ***"},
      {"other case is another text", "secret 42:secret", "secret 42:secret"},
      {"bot id alone is public", "bot 42 said", "bot 42 said"},
      {"broken escape", "%5 %G3 \\u00 SECRE", "%5 %G3 \\u00 SECRE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskToken(c.in), c.want);
  }
}

TEST(TgDecode, RepliesTheParserRefusesAsTheServiceClientsRead) {
  struct Case {
    const char* name;
    std::string raw;
    // False also for valid JSON that is no object, such as [1,2].
    bool ok;
    std::string text;  // result.text when ok
  } cases[] = {
      {"plain", R"({"text":"hi"})", true, "hi"},
      {"lone high surrogate", R"({"text":"a\ud800b"})", true, "a\uFFFDb"},
      {"lone low surrogate", R"({"text":"\uDC00"})", true, "\uFFFD"},
      {"high at the end", R"({"text":"x\ud83d"})", true, "x\uFFFD"},
      {"high before another escape", R"({"text":"\ud83d\u0041"})", true, "\uFFFDA"},
      {"two highs", R"({"text":"\ud83d\ud83d\ude00"})", true, "\uFFFD\U0001F600"},
      {"proper pair kept", R"({"text":"\ud83d\ude00"})", true, "\U0001F600"},
      {"escaped backslash is no escape", R"({"text":"\\ud800"})", true, "\\ud800"},
      {"quote inside string", R"({"text":"\"\ud800"})", true, "\"\uFFFD"},
      {"invalid UTF-8 byte", "{\"text\":\"a\xFF\xFE" "b\"}", true, "a\uFFFD\uFFFDb"},
      {"surrogate as UTF-8 bytes", "{\"text\":\"\xED\xA0\x80\"}", true, "\uFFFD\uFFFD\uFFFD"},
      {"truncated", R"({"text":"\ud800)", false, ""},
      {"no object", R"([1,2])", false, ""},
      {"html page", "<html>502</html>", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = DecodeJSON(c.raw);
    // ASSERT and not EXPECT, because the dereference below needs a value.
    ASSERT_EQ(j.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*j)["text"].get<std::string>(), c.text);
    }
  }
}

namespace {

// Units of the text a part shows, as the service counts them (for the small
// markup these tests use: tags dropped, the four named entities one unit).
size_t Visible(const std::string& part) {
  std::string shown;
  for (size_t i = 0; i < part.size();) {
    if (part[i] == '<') {
      // Relies on the tag being closed within the same part.
      i = part.find('>', i) + 1;
    } else if (part[i] == '&') {
      // An & takes the place of whichever entity this is, since only its length of one unit
      // matters.
      shown += '&';
      i = part.find(';', i) + 1;
    } else {
      shown += part[i++];
    }
  }
  return Utf16Units(shown);
}

// Takes a string and not a char, so that an emoji or &amp; can be repeated as a whole.
std::string Rep(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(TgSplit, AtTheLimitInUtf16Units) {
  const std::string emoji = "\U0001F600";  // two units
  // 4096 units still fit one part and 4097 need two. 4095 letters and an emoji make 4097, so the
  // emoji has to move whole into the second part.
  struct Case {
    const char* name;
    std::string text;
    size_t parts;
  } cases[] = {
      {"4095 units", Rep("a", 4095), 1},
      {"4096 units", Rep("a", 4096), 1},
      {"4097 units", Rep("a", 4097), 2},
      {"2048 emoji are 4096 units", Rep(emoji, 2048), 1},
      {"4094 and an emoji", Rep("a", 4094) + emoji, 1},
      {"4095 and an emoji", Rep("a", 4095) + emoji, 2},
      {"CJK counts one each", Rep("\u4E2D", 4096), 1},
      {"entities count one each", Rep("&amp;", 4096), 1},
      {"4097 entities", Rep("&amp;", 4097), 2},
      {"tags count nothing", "<b>" + Rep("a", 4096) + "</b>", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parts = SplitMessage(c.text, true);
    ASSERT_EQ(parts.size(), c.parts);
    std::string joined;
    for (const auto& p : parts) {
      // Only visible units count, not bytes: 4096 times &amp; is 20480 bytes and still one part.
      EXPECT_LE(Visible(p), kMaxMessageUnits);
      joined += p;
    }
    // A text that fits comes back unchanged, tags and entities included.
    if (c.parts == 1) {
      EXPECT_EQ(parts[0], c.text);
    }
    // With no line break or blank to cut at, nothing is dropped.
    if (c.text.find_first_of("\n <") == std::string::npos) {
      EXPECT_EQ(joined, c.text);
    }
  }
}

TEST(TgSplit, CutsAtLineBreaksOutsideTagsAndEntities) {
  // The line break or blank at a cut is dropped: with limit 8, aaa\nbbb takes 7 units and the
  // break after it goes into neither part.
  struct Case {
    const char* name;
    std::string text;
    // When false, tags count as plain text and are neither closed nor reopened: <b>a</b> is 8
    // units and gives two parts of 4.
    bool html;
    // In HTML mode the tags added at a cut cost nothing, so <b>aaa</b> uses 3 of its 5 units. What
    // does not fit moves on whole: with limit 2, a and an emoji would be 3 units, so the first
    // part holds only a.
    size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"last line break that fits", "aaa\nbbb\ncc", true, 8, {"aaa\nbbb", "cc"}},
      {"blank when no line break", "aaa bbb ccc", true, 8, {"aaa bbb", "ccc"}},
      {"hard cut in a long word", "abcdefghij", true, 4, {"abcd", "efgh", "ij"}},
      {"open tag closed and reopened", "<b>aaa\nbbb</b>", true, 5, {"<b>aaa</b>", "<b>bbb</b>"}},
      {"link keeps its address", "<a href=\"http://x/?a=1&amp;b\">aa bb</a>", true, 3,
       {"<a href=\"http://x/?a=1&amp;b\">aa</a>", "<a href=\"http://x/?a=1&amp;b\">bb</a>"}},
      {"nested tags", "<b><i>ab\ncd</i></b>e", true, 3, {"<b><i>ab</i></b>", "<b><i>cd</i></b>e"}},
      {"entity never split", "ab&lt;&gt;", true, 3, {"ab&lt;", "&gt;"}},
      {"emoji never split", "a\U0001F600", true, 2, {"a", "\U0001F600"}},
      {"blank part left out", "aaaa\n\n\n\nbbbb", true, 4, {"aaaa", "bbbb"}},
      {"raw text counts markup", "<b>a</b>", false, 4, {"<b>a", "</b>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitMessage(c.text, c.html, c.limit), c.want);
  }
}

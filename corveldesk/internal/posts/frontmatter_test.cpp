/*
 * Pins down how posts' front matter is read from and written to Markdown text, with tables of
 * inputs and exact expected results. Reader cases pass raw text to ParseFrontMatter and compare
 * the record, flattened by Describe, and the body left over; parseYAMLList is also tested on its
 * own. Producer cases compare the exact text from buildMarkdown and quoteYAML. The round-trip
 * tests join both sides: a record is built, written, read and written again, and must not drift.
 * Reader and producer therefore have to change together, since an escape known to one side alone
 * breaks the last two tests.
 */
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "corveldesk/internal/posts/posts.hpp"

using corveldesk::posts::buildMarkdown;
using corveldesk::posts::FrontMatter;
using corveldesk::posts::ParseFrontMatter;
using corveldesk::posts::parseYAMLList;
using corveldesk::posts::quoteYAML;

namespace {

// Every field in one comparable text, so a mismatch shows the whole record.
std::string Describe(const FrontMatter& fm) {
  // A field added to FrontMatter has to be printed here too, or the comparisons made through this
  // text cannot notice a difference in it.
  std::ostringstream o;
  // Brackets around each item keep list boundaries visible: one item "a, b" prints as [<a, b>],
  // while two items print as [<a><b>]. They also expose blanks at either end of a value.
  auto list = [&o](const std::vector<std::string>& v) {
    o << "[";
    for (const auto& s : v) o << "<" << s << ">";
    o << "]";
  };
  o << "pid=" << fm.Pid << " title=<" << fm.Title << "> date=<" << fm.Date << "> slug=<" << fm.Slug
    << "> draft=" << fm.Draft << " categories=";
  list(fm.Categories);
  o << " tags=";
  list(fm.Tags);
  o << " author=<" << fm.Author << "> layout=<" << fm.Layout << "> ai=<" << fm.AiComment << "> extra={";
  // Pairs are printed in the order Extra yields them, so two records compare equal here only when
  // both iterate alike.
  for (const auto& [k, v] : fm.Extra) o << "<" << k << ">=<" << v << ">";
  o << "}";
  return o.str();
}

// Runs f on a default record and returns it, so a case names just the fields it expects to differ.
// The untouched fields are still compared, which catches a parser that sets something it should
// not.
template <typename F>
FrontMatter With(F f) {
  FrontMatter fm;
  f(fm);
  return fm;
}

}  // namespace

// The text is trimmed first, then cut right after the three closing dashes, so the line end behind
// them belongs to the body. For "---\n---\nbody line\n" the trim drops the last line feed and the
// cut leaves "\nbody line". With no closing dashes the record stays at its defaults and the
// trimmed text is the body.
TEST(FrontMatterReader, SplitsRecordAndBody) {
  struct Case {
    const char* name;
    std::string raw;
    FrontMatter want;
    std::string body;
  } cases[] = {
      {"no front matter: trimmed text is the body", " \n hello world \n\t", FrontMatter{}, "hello world"},
      {"never closed: all body, dashes included", "---\ntitle: x\nbody\n", FrontMatter{}, "---\ntitle: x\nbody"},
      {"empty block", "---\n---\nbody line\n", FrontMatter{}, "\nbody line"},
      {"a leading byte-order mark is skipped", "\xEF\xBB\xBF---\ntitle: x\n---\nb\n",
       With([](auto& f) { f.Title = "x"; }), "\nb"},
      {"a byte-order mark after white space is text", " \xEF\xBB\xBF---\ntitle: x\n---\nb\n", FrontMatter{},
       "\xEF\xBB\xBF---\ntitle: x\n---\nb"},
      {"rest of the closing line starts the body", "---\ntitle: a\n----x\nb\n",
       With([](auto& f) { f.Title = "a"; }), "-x\nb"},
      {"CRLF line ends", "---\r\ntitle: Hello\r\ntags:\r\n  - a\r\n  - b\r\ndraft: true\r\n---\r\nbody\r\n",
       With([](auto& f) {
         // The carriage return must go from each value, or the title would be "Hello\r" and draft
         // would not equal true. The body keeps its own, hence "\r\nbody".
         f.Title = "Hello";
         f.Tags = {"a", "b"};
         f.Draft = true;
       }),
       "\r\nbody"},
      {"all known keys",
       "---\ntitle: T\ndate: 2024-05-01\nslug: s\ndraft: true\ncategories:\n  - c1\n  - c2\ntags:\n  - t\n"
       "author: A\nlayout: page\nai_comment: nice\npid: 42\n---\nB\n",
       With([](auto& f) {
         // The layout is "page" because "layout: post" reads the same as a default record, so it
         // could not show that the key was taken in.
         f.Title = "T", f.Date = "2024-05-01", f.Slug = "s", f.Draft = true, f.Categories = {"c1", "c2"};
         f.Tags = {"t"}, f.Author = "A", f.Layout = "page", f.AiComment = "nice", f.Pid = 42;
       }),
       "\nB"},
      {"draft must be exactly true", "---\ndraft: True\n---\n", FrontMatter{}, ""},
      {"draft yes is false", "---\ndraft: yes\n---\n", FrontMatter{}, ""},
      {"pid digits prefix", "---\npid: 12abc\n---\n", With([](auto& f) { f.Pid = 12; }), ""},
      {"pid negative", "---\npid: -3\n---\n", With([](auto& f) { f.Pid = -3; }), ""},
      {"pid smallest", "---\npid: -9223372036854775808\n---\n", With([](auto& f) { f.Pid = INT64_MIN; }), ""},
      {"pid not a number keeps earlier", "---\npid: 5\npid: abc\n---\n", With([](auto& f) { f.Pid = 5; }), ""},
      {"pid overflow keeps earlier", "---\npid: 9223372036854775808\n---\n", FrontMatter{}, ""},
      {"inline list drops empty pieces", "---\ntags: [a, , 'b' ]\n---\n", With([](auto& f) { f.Tags = {"a", "b"}; }),
       ""},
      {"no brackets: one item, comma and all", "---\ntags: a, b\n---\n", With([](auto& f) { f.Tags = {"a, b"}; }),
       ""},
      {"[] and a bare key without items", "---\ntags: []\ncategories:\ntitle: t\n---\n",
       With([](auto& f) { f.Title = "t"; }), ""},
      {"blank line ends a block list", "---\ntags:\n\n  - x\n---\n", FrontMatter{}, ""},
      {"comment line ends a block list", "---\ntags:\n  - a\n# note\n  - b\n---\n",
       With([](auto& f) { f.Tags = {"a"}; }), ""},
      {"further blanks after the dash stay", "---\ntags:\n  -   x\n---\n", With([](auto& f) { f.Tags = {"  x"}; }),
       ""},
      {"block items append, inline replaces", "---\ncategories: [a]\ncategories:\n  - b\ntags:\n  - x\ntags: [y]\n---\n",
       With([](auto& f) {
         // A bare repeated key does not clear the list: [a] sets one item, then the block adds b,
         // giving a and b. For tags the order is reversed, and the inline [y] throws away the x
         // collected before it.
         f.Categories = {"a", "b"};
         f.Tags = {"y"};
       }),
       ""},
      {"keys are case-sensitive; unknown keys go to Extra, last wins",
       "---\nTitle: big\nweight: 1\nweight: 2\n---\n", With([](auto& f) { f.Extra = {{"Title", "big"}, {"weight", "2"}}; }),
       ""},
      {"only the first colon splits; lines without one are skipped",
       "---\ntitle: a: b:c\njust words\n# title: no\n---\n", With([](auto& f) { f.Title = "a: b:c"; }), ""},
      {"unicode white space around key and value", "---\n\u3000title\u3000:\u00A0x y\u3000\n---\n",
       With([](auto& f) { f.Title = "x y"; }), ""},
      {"a layout key holding post reads as no layout key", "---\nlayout: post\n---\n", FrontMatter{}, ""},
      // Quoted scalars are decoded, so what the producer escapes comes back.
      {"double-quoted escapes", "---\ntitle: \"say \\\"hi\\\" \\\\ \\/ \\n\\t end\"\n---\n",
       With([](auto& f) { f.Title = "say \"hi\" \\ / \n\t end"; }), ""},
      {"unicode escapes and surrogate pairs", "---\ntitle: \"\\u4F60\\uD83D\\uDE00\\x41\"\n---\n",
       With([](auto& f) { f.Title = "你😀A"; }), ""},
      {"single-quoted doubles its quote", "---\nauthor: 'it''s'\n---\n", With([](auto& f) { f.Author = "it's"; }),
       ""},
      {"unknown escape keeps its backslash", "---\ntitle: \"C:\\path\"\n---\n",
       With([](auto& f) { f.Title = "C:\\path"; }), ""},
      {"unclosed quote falls back to stripping", "---\ntitle: \"abc\n---\n", With([](auto& f) { f.Title = "abc"; }),
       ""},
      {"quoted block and inline items", "---\ntags:\n  - \"a, \\\"b\\\"\"\n  - 'c'\ncategories: [\"x\\\\y\", 'z']\n---\n",
       With([](auto& f) {
         // Block items are not split at commas, so the first tag stays whole once its escapes are
         // decoded. In the inline list, the doubled backslash between x and y comes back as one.
         f.Tags = {"a, \"b\"", "c"};
         f.Categories = {"x\\y", "z"};
       }),
       ""},
      {"a quoted list value is text, not list syntax", "---\ntags: \"[a, b]\"\n---\n",
       With([](auto& f) { f.Tags = {"[a, b]"}; }), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [fm, body] = ParseFrontMatter(c.raw);
    // Comparing descriptions needs no equality operator on FrontMatter. EXPECT rather than ASSERT
    // lets the remaining cases run after a mismatch.
    EXPECT_EQ(Describe(fm), Describe(c.want));
    EXPECT_EQ(body, c.body);
  }
}

// Splitting happens at each comma before quotes are looked at: ["a,b"] falls into two pieces with
// one stray quote each, and both quotes are dropped. Without brackets the whole value is a single
// item, and empty pieces vanish, so "[ ]" gives an empty list.
TEST(FrontMatterReader, InlineLists) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"[a, , b]", {"a", "b"}},   {"[]", {}},           {"", {}},
      {"[ ]", {}},                {"a, b", {"a, b"}},   {"'solo'", {"solo"}},
      {"[\"a,b\"]", {"a", "b"}},  // quotes do not protect commas
      {"[中文, 🎉]", {"中文", "🎉"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseYAMLList(c.in), c.want);
  }
}

// A body without a final line feed gains one, which is why the empty body yields a blank line
// after the closing dashes. Title, date, slug and draft are written even when empty or false; the
// other keys appear when they hold something.
TEST(FrontMatterProducer, EmitsKeysInOrder) {
  struct Case {
    const char* name;
    FrontMatter fm;
    std::string body, want;
  } cases[] = {
      {"default record, empty body", FrontMatter{}, "",
       "---\ntitle: \"\"\ndate: \nslug: \ndraft: false\n---\n\n"},
      {"every field",
       With([](auto& f) {
         f.Title = "T", f.Date = "2024-05-01", f.Slug = "s", f.Draft = true, f.Categories = {"c1", "c 2"};
         f.Tags = {"t"}, f.Author = "A", f.Layout = "page", f.AiComment = "ok", f.Pid = -5;
         // Extra is filled in to show that it is not written: weight is absent from the expected
         // text.
         f.Extra = {{"weight", "3"}};
       }),
       "body\n",
       "---\ntitle: T\ndate: 2024-05-01\nslug: s\ndraft: true\ncategories:\n  - c1\n  - c 2\ntags:\n  - t\n"
       "author: A\nlayout: page\nai_comment: ok\npid: -5\n---\nbody\n"},
      {"date and slug are never quoted; layout post and pid 0 are left out",
       With([](auto& f) {
         f.Title = "x", f.Date = "2024-05-01T10:00:00+08:00", f.Slug = "a:b";
       }),
       "no newline",
       "---\ntitle: x\ndate: 2024-05-01T10:00:00+08:00\nslug: a:b\ndraft: false\n---\nno newline\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildMarkdown(c.fm, c.body), c.want);
  }
}

// Quotes are added where plain text would be read as another type or as syntax, so 123 is quoted
// but "2024 年度总结" is not, and "- item" is but "-x" is not. Inside quotes a backslash must be
// doubled, so C:\new becomes "C:\\new". A line separator is escaped, while an ideographic space
// stays as it is and just needs the quotes around it.
TEST(FrontMatterProducer, QuotesWhatYamlWouldReadDifferently) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello world", "hello world"},
      {"你好 世界", "你好 世界"},
      {"🎉 party", "🎉 party"},
      {"a<b", "a<b"},
      {"-x", "-x"},
      {"back\\slash", "back\\slash"},  // plain scalars take a backslash literally
      {"2024 年度总结", "2024 年度总结"},
      {"", "\"\""},
      {"a: b", "\"a: b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\new", "\"C:\\\\new\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"tab\there", "\"tab\\there\""},
      {"cr\rhere", "\"cr\\rhere\""},
      {"sep\u2028x", "\"sep\\u2028x\""},
      {"#tag", "\"#tag\""},
      {" lead", "\" lead\""},
      {"trail ", "\"trail \""},
      {"\u3000wide", "\"\u3000wide\""},
      {"-", "\"-\""},
      {"- item", "\"- item\""},
      {"yes", "\"yes\""},
      {"No", "\"No\""},
      {"ON", "\"ON\""},
      {"y", "\"y\""},
      {"TRUE", "\"TRUE\""},
      {"Null", "\"Null\""},
      {"~", "\"~\""},
      {"123", "\"123\""},
      {"-7", "\"-7\""},
      {"1.5e3", "\"1.5e3\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"-.INF", "\"-.INF\""},
      {".NaN", "\".NaN\""},
      {"2024-01-02", "\"2024-01-02\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quoteYAML(c.in), c.want);
  }
}

// Every edit-and-save cycle must give back the same text: the reader undoes
// exactly what the producer does.
TEST(FrontMatterRoundTrip, AwkwardValuesComeBackUnchanged) {
  // Many of these would change if written bare: " lead" would lose its blank to trimming, 'single'
  // its quotes, and a line feed would end the value early.
  const std::string values[] = {
      "He said \"hi\"", "ends with a quote\"", "\"starts with one", "'single'", "it's", "\"", "''",
      "back\\slash", "C:\\new\\table", "\\", "a\\\"b", "line1\nline2", "\nleading feed", "cr\rlf",
      " lead", "trail ", "  both  ", "\ttabbed", "\u3000ideographic\u3000", "- x", "-", "--- dashes",
      "yes", "no", "Off", "null", "~", "123", "-7", "1e3", "2024-01-02", "2024-01-02 10:00:00",
      "# not a comment", "a # b", "key: value", "[not, a, list]", "{a: 1}", "& anchor", "*alias",
      "!tag", "%percent", "@at", "`tick`", "|pipe", ">fold", "?q", "a, b", "中文 标题：冒号",
      "🎉 emoji 😀", "<html> & more", "\u2028\u2029\u0085", "ctrl\x01\x7f",
  };
  for (const std::string& v : values) {
    // PrintToString shows control characters as escapes, so the trace stays readable.
    SCOPED_TRACE(testing::PrintToString(v));
    FrontMatter fm;
    fm.Title = v, fm.Author = v, fm.AiComment = v, fm.Date = "2024-05-01", fm.Slug = "s", fm.Pid = 9;
    // The value stands first in one list and last in the other, so a badly ended item would damage
    // a plain neighbour on either side.
    fm.Draft = true, fm.Categories = {v, "plain"}, fm.Tags = {"plain", v};
    const std::string file = buildMarkdown(fm, "body\n");
    auto [back, body] = ParseFrontMatter(file);
    EXPECT_EQ(Describe(back), Describe(fm));
    EXPECT_EQ(body, "\nbody");  // the text is trimmed before it is split
    // Saving what was read changes nothing, however often it happens.
    EXPECT_EQ(buildMarkdown(back, "body\n"), file);
  }
}

// Found by fuzzing: a slug that keeps a non-ASCII space at its end (the
// folder-name filter keeps every non-ASCII byte) was written bare and read
// back trimmed, so the saved post no longer had the session's slug.
TEST(FrontMatterRoundTrip, SlugsComeBackUnchanged) {
  // The reader trims Unicode white space around bare values, so the two slugs with such a space at
  // an end need more than bare output. "2024-01-02" and "yes" must come back as text although they
  // look like a date and a boolean.
  for (const std::string slug : {"hello-world", "你好-world", "ends-in-nbsp\u00a0", "\u3000lead", "2024-01-02", "yes"}) {
    SCOPED_TRACE(testing::PrintToString(slug));
    FrontMatter fm;
    fm.Title = "t", fm.Date = "2024-05-01", fm.Slug = slug;
    const std::string file = buildMarkdown(fm, "body\n");
    // GetPost matches slugs exactly, so a slug that lost one space here could no longer be found
    // under its old name.
    EXPECT_EQ(ParseFrontMatter(file).first.Slug, slug);
    EXPECT_EQ(buildMarkdown(ParseFrontMatter(file).first, "body\n"), file);
  }
}

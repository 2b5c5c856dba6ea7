// Formatted messages and the Markdown they must become, with the HTML that
// Hugo must render from it: shared by the conversion's own table test and
// the test that renders each case with the real hugo. Every span sits after
// Chinese text and an emoji, so its UTF-16 offset differs from its
// character and byte offsets.
#pragma once

#include <string>
#include <vector>

#include "text/markdown.hpp"

namespace markdowncases {

// Chinese and an emoji outside the basic plane: 4 UTF-16 code units, 3 characters.
inline const std::string kLead = "中文😀";
// One unit for each Chinese character and a surrogate pair for the emoji: 1 + 1 + 2. It has to
// change together with kLead, since the cases add it to their offsets.
inline constexpr size_t kLeadUnits = 4;

// Cases() fills this by position, so a new field belongs at the end or every row shifts. The
// entities may stand in any order, as the conversion sorts its spans before nesting them.
struct Case {
  std::string name;
  std::string text;
  std::vector<text::Entity> entities;
  std::string markdown;               // what the conversion writes
  std::vector<std::string> html;      // what Hugo's page must hold, each as is
  std::vector<std::string> not_html;  // and must not
};

// The url comes before the language, so a pre span passes an empty url to reach the language.
// Offset and length are UTF-16 code units.
inline text::Entity E(std::string type, size_t offset, size_t length, std::string url = "", std::string lang = "") {
  return text::Entity{std::move(type), offset, length, std::move(url), std::move(lang)};
}

// Builds a fresh table on each call, and every case owns its strings and entities. The conversion
// keeps pointers to the entities while it runs, so the table must outlive that call.
inline std::vector<Case> Cases() {
  // Offsets written L + n count units after the lead. In the pre case L + 1 steps over the line
  // break and 13 covers "int main() {}" without the break that follows.
  const size_t L = kLeadUnits;
  // In the crossing case bold covers "abc" and italic "cde": italic is cut to "c" inside the bold,
  // "de" is queued as a second italic span, and the empty comment parts the two runs of asterisks.
  // Before "然后" the four-character bold shrinks to three, leaving "！" outside. For an end inside
  // the emoji, 0 to 3 stops between the surrogates and widens to unit 4. With two kinds over the
  // same text, bold sorts outside italic though listed second; CommonMark may nest the merged run
  // the other way, so the HTML is checked in pieces.
  return {
      {"bold", kLead + "粗体字。", {E("bold", L, 3)}, kLead + "**粗体字**。", {"<strong>粗体字</strong>。"}, {}},
      {"italic", kLead + "斜体", {E("italic", L, 2)}, kLead + "*斜体*", {"<em>斜体</em>"}, {}},
      {"strikethrough", kLead + "删掉了", {E("strikethrough", L, 2)}, kLead + "~~删掉~~了", {"<del>删掉</del>了"}, {}},
      {"code with a backtick inside", kLead + "a`b 后", {E("code", L, 3)}, kLead + "``a`b`` 后",
       {"<code>a`b</code> 后"}, {}},
      {"code starting with a backtick", kLead + "`x", {E("code", L, 2)}, kLead + "`` `x ``", {"<code>`x</code>"}, {}},
      {"pre with its language", kLead + "\nint main() {}\n后文", {E("pre", L + 1, 13, "", "cpp")},
       kLead + "\n```cpp\nint main() {}\n```\n后文", {"data-lang=\"cpp\"", "<p>后文</p>"}, {}},
      {"pre holding a fence", kLead + "\n```\nx\n```", {E("pre", L + 1, 9)},
       kLead + "\n````\n```\nx\n```\n````", {"<code>```\nx\n```\n</code>"}, {}},
      {"text_link with brackets and parentheses", kLead + "看[这里]", {E("text_link", L, 5, "https://example.com/a_(b) c")},
       kLead + "[看\\[这里\\]](https://example.com/a_\\(b\\)%20c)",
       {"<a href=\"https://example.com/a_(b)%20c\">看[这里]</a>"}, {}},
      {"text_link with an unsafe scheme", kLead + "点我", {E("text_link", L, 2, "javascript:alert(1)")}, kLead + "点我",
       {"点我"}, {"<a "}},
      {"blockquote before more text", kLead + "\n引用一\n引用二\n后文", {E("blockquote", L + 1, 7)},
       kLead + "\n> 引用一\n> 引用二\n\n后文", {"<blockquote>\n<p>引用一\n引用二</p>\n</blockquote>", "<p>后文</p>"}, {}},
      {"expandable_blockquote mid-line", kLead + "引用", {E("expandable_blockquote", L, 2)}, kLead + "\n> 引用",
       {"<blockquote>\n<p>引用</p>\n</blockquote>"}, {}},
      {"nested", kLead + "粗斜体", {E("bold", L, 3), E("italic", L + 1, 1)}, kLead + "**粗*斜*体**",
       {"<strong>粗<em>斜</em>体</strong>"}, {}},
      {"two kinds over the same text", kLead + "粗斜", {E("italic", L, 2), E("bold", L, 2)}, kLead + "***粗斜***",
       {"<strong>粗斜</strong>", "<em>"}, {"*"}},
      {"crossing spans", kLead + "abcdef", {E("bold", L, 3), E("italic", L + 2, 3)}, kLead + "**ab*c***<!---->*de*f",
       {"<strong>ab<em>c</em></strong><em>de</em>f"}, {}},
      {"adjacent spans", kLead + "粗斜", {E("bold", L, 1), E("italic", L + 1, 1)}, kLead + "**粗**<!---->*斜*",
       {"<strong>粗</strong><em>斜</em>"}, {}},
      {"blanks at the edges", kLead + " 粗体 后", {E("bold", L, 4)}, kLead + " **粗体** 后", {"<strong>粗体</strong> 后"}, {}},
      {"Chinese punctuation before a letter", kLead + "看好了！然后", {E("bold", L, 4)}, kLead + "**看好了**！然后",
       {"<strong>看好了</strong>！然后"}, {}},
      {"Chinese punctuation after a letter", kLead + "说「引号」", {E("italic", L + 1, 4)}, kLead + "说「*引号」*",
       {"<em>引号」</em>"}, {}},
      {"link holding bold", kLead + "粗体链接", {E("text_link", L, 4, "https://example.com/"), E("bold", L, 2)},
       kLead + "[**粗体**链接](https://example.com/)", {"<a href=\"https://example.com/\"><strong>粗体</strong>链接</a>"}, {}},
      {"kinds kept as text", kLead + "下划线 剧透 @bob", {E("underline", L, 3), E("spoiler", L + 4, 2), E("mention", L + 7, 4)},
       kLead + "下划线 剧透 @bob", {"下划线 剧透 @bob"}, {}},
      {"the writer's own Markdown outside spans", kLead + "**自己** 粗", {E("bold", L + 7, 1)}, kLead + "**自己** **粗**",
       {"<strong>自己</strong> <strong>粗</strong>"}, {}},
      {"span to the end and past it", "整段加粗", {E("bold", 0, 40)}, "**整段加粗**", {"<strong>整段加粗</strong>"}, {}},
      {"end inside the emoji", kLead + " 后", {E("bold", 0, 3)}, "**中文😀** 后", {"<strong>中文😀</strong> 后"}, {}},
      {"span of blanks only", kLead + "a  b", {E("bold", L + 1, 2)}, kLead + "a  b", {"a  b"}, {"<strong>"}},
  };
}

}  // namespace markdowncases

// The conversion of a message's formatting spans to Markdown over arbitrary
// texts and spans: the first bytes describe spans (kind, offset, length, a
// byte each), the rest is the text. It must never fail, never lose a
// character of the text outside the markers it adds, and leave a text with
// no spans as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "text/markdown.hpp"
#include "text/text.hpp"

namespace {

const char* const kKinds[] = {"bold",   "italic",    "strikethrough", "code",   "pre",
                              "text_link", "blockquote", "underline", "spoiler", "mention"};
const char* const kURLs[] = {"https://example.com/a_(b) c", "javascript:alert(1)", "tg://user?id=1", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t spans = data[0] % 8;
  if (size < 1 + spans * 3) return 0;
  std::vector<text::Entity> entities;
  for (size_t i = 0; i < spans; ++i) {
    const uint8_t* p = data + 1 + i * 3;
    const size_t kind = p[0] % std::size(kKinds);
    entities.push_back({kKinds[kind], p[1], p[2], kURLs[p[0] / std::size(kKinds) % std::size(kURLs)],
                        p[0] & 1 ? "c++" : ""});
  }
  const std::string_view textIn(reinterpret_cast<const char*>(data) + 1 + spans * 3, size - 1 - spans * 3);
  const std::string out = text::EntitiesToMarkdown(textIn, entities);
  if (text::EntitiesToMarkdown(textIn, {}) != textIn) std::abort();
  // Every non-blank character of a valid text is still there, in order
  // (markers, escapes and line breaks are only added).
  if (text::ValidUtf8(textIn)) {
    size_t at = 0;
    for (size_t i = 0; i < textIn.size();) {
      const size_t start = i;
      const char32_t c = text::DecodeAt(textIn, i);
      if (text::IsSpace(c)) continue;
      const size_t found = out.find(textIn.substr(start, i - start), at);
      if (found == std::string::npos) std::abort();
      at = found + (i - start);
    }
  }
  (void)text::ImageAlt(textIn);
  return 0;
}

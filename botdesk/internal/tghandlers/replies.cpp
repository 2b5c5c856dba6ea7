/*
 * Turns a long text into a capped run of HTML messages: header and escaped body are joined, split
 * once, cut to the limit if needed and sent in order.
 */
#include "botdesk/internal/tghandlers/replies.hpp"

#include "text/markdown.hpp"
#include "text/text.hpp"

namespace botdesk::tghandlers::detail {

void SendInParts(int64_t chatID, const std::string& header, const std::string& body, const tgcore::Json& keyboard) {
  std::vector<std::string> parts = tgcore::SplitMessage(header + "\n\n" + tgcore::EscapeHTML(body), /*html=*/true);
  if (parts.size() > kMaxTextParts) {
    // Counts the whole unescaped body, not the part shown, so a & counts as one character and not
    // as the five of &amp;.
    const std::string note = "\n…（已截断，共 " + std::to_string(text::RuneCount(body)) + " 字）";
    parts.resize(kMaxTextParts);
    // The last part is cut again to leave room for the note.
    parts.back() = tgcore::SplitMessage(parts.back(), true, tgcore::kMaxMessageUnits - text::Utf16Units(note)).front() + note;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i + 1 == parts.size() && !keyboard.is_null()) {
      (void)tgcore::SendKeyboard(chatID, parts[i], keyboard, /*disablePreview=*/true);
    } else {
      Reply(chatID, parts[i]);
    }
  }
}

}  // namespace botdesk::tghandlers::detail

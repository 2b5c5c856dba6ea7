// Reply helpers shared by the handler files of this package (not part of its interface).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "botdesk/internal/tgcore/tgcore.hpp"

namespace botdesk::tghandlers::detail {

// Sends text with HTML markup; a failed send is not seen by anyone.
inline void Reply(int64_t chatID, const std::string& text) { (void)tgcore::SendMessage(chatID, text); }

// User-given items escaped for an HTML reply, joined by "、".
inline std::string JoinEscaped(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "、";
    out += tgcore::EscapeHTML(items[i]);
  }
  return out;
}

}  // namespace botdesk::tghandlers::detail

// The service's HTML parse mode, as far as a bot can run into it: which tags
// and entities it takes and the faults it refuses a message for. The
// emulator rejects what the service would, so a reply that passes here also
// reaches a real chat.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tgemu {

// Parses text written for parse mode HTML and returns the visible text (tags
// removed, entities decoded). Fails with the detail the service appends to
// "Bad Request: can't parse entities: ", e.g.
// "Unsupported start tag \"div\" at byte offset 3".
std::expected<std::string, std::string> ParseHtmlText(std::string_view text);


// Length in UTF-16 code units: the unit of message entity offsets.
std::size_t Utf16Length(std::string_view utf8);

}  // namespace tgemu

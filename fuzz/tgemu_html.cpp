// The emulator's HTML-entity checker over arbitrary text: it decides which
// bot replies the chat would refuse, so it must not crash on any of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/tgemu/html_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto visible = tgemu::ParseHtmlText(text);
  // Visible text never grows: tags go and entities shrink.
  if (visible && visible->size() > text.size()) __builtin_trap();
  (void)tgemu::Utf16Length(text);
  return 0;
}

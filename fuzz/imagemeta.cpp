// Location stripping over arbitrary bytes: the file comes from the chat, so
// no framing may crash it, read past the end or loop. A stripped file keeps
// its kind, and stripping it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "botdesk/internal/imagemeta/imagemeta.hpp"

using namespace botdesk::imagemeta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto once = StripLocation(bytes);
  if (!once) return 0;
  if (Sniff(*once) != Sniff(bytes)) __builtin_trap();
  auto twice = StripLocation(*once);
  if (!twice || *twice != *once) __builtin_trap();
  return 0;
}

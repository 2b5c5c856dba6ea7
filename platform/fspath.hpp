// The one crossing between the UTF-8 path text used everywhere and
// std::filesystem: on Windows a std::filesystem::path made from a
// std::string reads its bytes in the ANSI code page (a folder meant as
// "你好" comes out as "ä½ å¥½"), while one made from a std::u8string is right
// on every system.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string Utf8Path(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace platform

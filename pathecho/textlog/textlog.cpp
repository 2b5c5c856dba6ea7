#include "pathecho/textlog/textlog.hpp"

#include <cstdio>
#include <ctime>

namespace pathecho::textlog {

std::string LocalStamp() {
  // Formatting local time takes a process-wide lock in the C library; every
  // request logs, so each thread formats a given second only once.
  thread_local std::time_t cached_sec = -1;
  thread_local char text[80];  // room for any int the format may get
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &now);
#else
    localtime_r(&now, &tm);
#endif
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = now;
  }
  return text;
}

std::string EscapeControls(std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // U+0080..U+009F, the C1 controls, are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      const auto c = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (b >= 0x20 && b != 0x7F) {
      out += static_cast<char>(b);
      continue;
    }
    switch (b) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
  }
  return out;
}

void Logger::Print(std::string_view msg) {
  std::string line;
  line.reserve(prefix_.size() + 20 + msg.size() + 1);
  line += prefix_;
  line += LocalStamp();
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace pathecho::textlog

#include "pathecho/textlog/textlog.hpp"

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
    localtime_r(&now, &tm);
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = now;
  }
  return text;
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

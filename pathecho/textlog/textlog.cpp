#include "pathecho/textlog/textlog.hpp"

#include <ctime>

namespace pathecho::textlog {
namespace {

// The stamp of the current second, formatted once a second per thread:
// formatting local time takes a process-wide lock in the C library, and
// every request logs.
std::string_view CurrentStamp() {
  thread_local std::time_t cached_sec = -1;
  thread_local char text[80];  // room for any int the format may get
  thread_local int len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    localtime_r(&now, &tm);
    len = std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached_sec = now;
  }
  return std::string_view(text, static_cast<size_t>(len));
}

// The calling thread's queued lines, the logger they are for, and when the
// first of them was queued.
struct Queue {
  Logger* owner = nullptr;
  std::string lines;
  std::chrono::steady_clock::time_point since;
};
thread_local Queue queue;

}  // namespace

std::string LocalStamp() { return std::string(CurrentStamp()); }

void AppendEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  for (size_t i = 0; i < s.size(); ++i) {
    // Printable ASCII but the backslash, a whole usual path, goes in one append.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '\\') ++plain;
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain - 1;
      continue;
    }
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
    // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end a line for many readers.
    if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    // The escape character itself is escaped, so a literal "\\n" in a path
    // never reads like an escaped line break.
    if (b == '\\') {
      out += "\\\\";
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
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

void Logger::Print(std::string_view msg) {
  std::string line;
  line.reserve(prefix_.size() + 20 + msg.size() + 1);
  line += prefix_;
  line += CurrentStamp();
  line += msg;
  if (msg.empty() || msg.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::string& Logger::BeginQueued() {
  // A thread that queues for two loggers keeps each one's lines apart.
  if (queue.owner != this) {
    if (queue.owner) queue.owner->FlushQueued();
    queue.owner = this;
  }
  if (queue.lines.empty()) queue.since = std::chrono::steady_clock::now();
  queue.lines += prefix_;
  queue.lines += CurrentStamp();
  return queue.lines;
}

void Logger::EndQueued() { queue.lines += '\n'; }

void Logger::FlushQueued() {
  if (queue.owner != this || queue.lines.empty()) return;
  {
    std::lock_guard lock(mu_);
    std::fwrite(queue.lines.data(), 1, queue.lines.size(), out_);
    std::fflush(out_);
  }
  // Kept for the next pass unless one burst made it large.
  queue.lines.clear();
  if (queue.lines.capacity() > (1u << 20)) std::string().swap(queue.lines);
}

std::chrono::milliseconds Logger::FlushQueuedWhenDue(size_t batch_bytes, std::chrono::milliseconds max_delay) {
  using std::chrono::milliseconds;
  if (queue.owner != this || queue.lines.empty()) return milliseconds(-1);
  const auto waited = std::chrono::steady_clock::now() - queue.since;
  if (queue.lines.size() < batch_bytes && waited < max_delay) {
    // Rounded up, so the next call does not come a moment too early.
    return std::chrono::ceil<milliseconds>(max_delay - waited);
  }
  FlushQueued();
  return milliseconds(-1);
}

}  // namespace pathecho::textlog

// Structured text records, one line each:
//   time=<local RFC 3339 ms> level=INFO msg=<text> <base attrs> <attrs>
// A key or value is quoted, with backslash escapes, when it is empty or holds white
// space, '"', '=', or a character that does not print.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace botdesk::logging {

enum class Level { Debug, Info, Warn, Error };

struct Attr {
  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, int64_t v) : key(std::move(k)), value(v) {}
  Attr(std::string k, int v) : key(std::move(k)), value(static_cast<int64_t>(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  std::string key;
  std::variant<std::string, int64_t, bool> value;
};

// s in double quotes with \" \\ \n \t \r \xNN \uNNNN escapes when a record needs it, else s itself.
std::string QuoteIfNeeded(std::string_view s);
// "2006-01-02T15:04:05.000+08:00" in local time ("Z" for UTC).
std::string FormatTime(std::chrono::system_clock::time_point t);
// Rewrites a text value before it is written (the bot masks its token with it).
using Redact = std::function<std::string(std::string_view)>;

// One whole record line, with its line end; redact, when set, applies to the
// message and to every text value.
std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         const std::vector<Attr>& base, std::initializer_list<Attr> attrs,
                         const Redact& redact = nullptr);

// Thread-safe: every record reaches the sink as one whole line.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  // Writes to standard output, dropping records below min.
  explicit Logger(std::vector<Attr> base = {}, Level min = Level::Info);

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

  // Replaces where lines go (tests capture them); nullptr restores stdout.
  void SetSink(Sink sink);
  // Passes the message and every text value of every later record through
  // redact, so no caller can forget it; nullptr turns it off.
  void SetRedact(Redact redact);

 private:
  std::vector<Attr> base_;
  Level min_;
  std::mutex mu_;  // guards sink_, redact_ and serialises writes
  Sink sink_;
  Redact redact_;
};

}  // namespace botdesk::logging

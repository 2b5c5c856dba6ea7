/*
 * Turns log calls into single text lines and hands them to a sink or to standard output. Log
 * filters by level, then under its mutex has FormatRecord join time, level, message, base
 * attributes and call attributes in that order. Text values pass through the redactor first and
 * the quoting rules second. Quoting escapes control characters, so a newline inside a value cannot
 * split a record.
 */
#include "botdesk/internal/logging/logging.hpp"

#include <cstdio>
#include <utf8proc.h>

#include "platform/platform.hpp"
#include "text/text.hpp"

namespace botdesk::logging {

namespace {

// Letters, marks, numbers, punctuation and symbols print; so does U+0020.
// Separators, controls, format characters and unassigned code points do not.
bool Printable(char32_t c) {
  if (c == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN:
      return false;
    default:
      return true;
  }
}

// Decides with the same tests that Quote uses for escaping, so text that would need an escape for
// control, invalid or unprintable characters is never written bare. A backslash alone does not
// call for quotes, and text without quotes keeps it single.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = text::DecodeAt(s, i);
    // An invalid byte yields the replacement character after advancing one byte. A genuine U+FFFD
    // in the text takes three bytes, so the length tells them apart and the genuine one stays
    // unquoted.
    if ((c == text::kReplacement && i == start + 1) || text::IsSpace(c) || !Printable(c)) return true;
  }
  return false;
}

void AppendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  out += prefix;
  // Takes the highest hex digit first and keeps leading zeros: 0x200B with 4 digits uses shifts
  // 12, 8, 4 and 0 and gives "200b".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      // The continue statements go on with the outer loop, so a character with a short escape
      // skips the hex and plain output below.
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        default: break;
      }
      if (b < 0x20 || b == 0x7F) {
        AppendHex(out, "\\x", b, 2);
      } else {
        out += static_cast<char>(b);
      }
      continue;
    }
    size_t start = i;
    char32_t c = text::DecodeAt(s, i);
    if (c == text::kReplacement && i == start + 1) {
      AppendHex(out, "\\x", b, 2);  // an invalid byte
    } else if (Printable(c)) {
      // Copies the original bytes instead of encoding the code point again.
      out.append(s.substr(start, i - start));
    } else if (c < 0x10000) {
      AppendHex(out, "\\u", c, 4);
    } else {
      AppendHex(out, "\\U", c, 8);
    }
  }
  out += '"';
  return out;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the enumerators, for example one made by a cast.
  return "INFO";
}

void AppendAttr(std::string& line, const Attr& a, const Redact& redact) {
  line += ' ';
  line += QuoteIfNeeded(a.key);
  line += '=';
  if (const auto* s = std::get_if<std::string>(&a.value)) {
    // Redaction comes before quoting: the redactor sees the raw text, without escapes that could
    // break up what it looks for, and its result is quoted if it needs to be. Keys, numbers and
    // flags are not redacted.
    line += QuoteIfNeeded(redact ? redact(*s) : *s);
  } else if (const auto* n = std::get_if<int64_t>(&a.value)) {
    line += std::to_string(*n);
  } else {
    line += std::get<bool>(a.value) ? "true" : "false";
  }
}

}  // namespace

std::string QuoteIfNeeded(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string FormatTime(std::chrono::system_clock::time_point t) {
  platform::LocalTime lt = platform::ToLocal(t);
  auto since_epoch = t.time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  // The remainder is negative for times before 1970; -1 ms becomes 999.
  if (ms < 0) ms += 1000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", lt.year, lt.month, lt.day, lt.hour,
                        lt.minute, lt.second, static_cast<int>(ms));
  std::string out(buf, static_cast<size_t>(n));
  if (lt.offset_s == 0) {
    out += 'Z';
  } else {
    int off = lt.offset_s < 0 ? -lt.offset_s : lt.offset_s;
    // The sign is printed separately, so the division works on a positive offset: -9000 s gives 2
    // hours and 150 % 60 = 30 minutes, "-02:30".
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", lt.offset_s < 0 ? '-' : '+', off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                         const std::vector<Attr>& base, std::initializer_list<Attr> attrs,
                         const Redact& redact) {
  std::string line = "time=" + FormatTime(t) + " level=" + LevelName(level) +
                     " msg=" + QuoteIfNeeded(redact ? redact(msg) : std::string(msg));
  for (const auto& a : base) AppendAttr(line, a, redact);
  for (const auto& a : attrs) AppendAttr(line, a, redact);
  line += '\n';
  return line;
}

Logger::Logger(std::vector<Attr> base, Level min) : base_(std::move(base)), min_(min) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  // min_ is set only in the constructor, so it can be read before taking the lock, and dropped
  // records cost no formatting.
  if (level < min_) return;
  // Held while the redactor and the sink run, which keeps lines whole and in order. Neither
  // callback may log to this logger or set its callbacks, since the mutex is not recursive.
  std::lock_guard lock(mu_);
  std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, base_, attrs, redact_);
  if (sink_) {
    sink_(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed per record, so a line does not wait in the buffer of a process that may be killed.
    std::fflush(stdout);
  }
}

void Logger::SetRedact(Redact redact) {
  std::lock_guard lock(mu_);
  redact_ = std::move(redact);
}

void Logger::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

}  // namespace botdesk::logging

#include "pathecho/echo/echo.hpp"

#include <nlohmann/json.hpp>

namespace pathecho::echo {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reduces an absolute-form target ("http://host:port/path?q", as sent to
// proxies and allowed to servers) to its path and query; false when target
// is not of that form.
bool StripSchemeAndAuthority(std::string_view& target) {
  size_t i = 0;
  if (target.empty() || !IsAlpha(target[0])) return false;
  while (i < target.size() &&
         (IsAlpha(target[i]) || IsDigit(target[i]) || target[i] == '+' || target[i] == '-' || target[i] == '.'))
    ++i;
  // A target such as "api/posts" stops the scan at its first "/", and "/po" is not "://", so it is
  // refused.
  if (target.substr(i, 3) != "://") return false;
  size_t rest = target.find_first_of("/?", i + 3);
  target = rest == std::string_view::npos ? std::string_view() : target.substr(rest);
  return true;
}

httpd::Response BadRequest() {
  httpd::Response r;
  r.status = 400;
  r.content_type = "text/plain; charset=utf-8";
  r.body = "400 Bad Request";
  return r;
}

bool Matches(std::string_view pattern, std::string_view path) {
  if (!pattern.empty() && pattern.back() == '/') return path.starts_with(pattern);
  return path == pattern;
}

}  // namespace

bool AppendPercentDecoded(std::string& out, std::string_view s) {
  for (;;) {
    size_t pct = s.find('%');
    out.append(s.substr(0, pct));
    if (pct == std::string_view::npos) return true;
    if (pct + 2 >= s.size()) return false;
    int hi = HexValue(s[pct + 1]), lo = HexValue(s[pct + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    s.remove_prefix(pct + 3);
  }
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (!AppendPercentDecoded(out, s)) return std::nullopt;
  return out;
}

std::string CleanUrlPath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t pos = 0;
  // Running up to and including path.size() takes in the last segment; for "" or after a trailing
  // slash that segment is empty and is dropped.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    pos = slash + 1;
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  // The slash depends on how the input ended, not on its last segment: "/a/b/." gives "/a/b". The
  // empty check comes first, so "/" doesn't become "//".
  if (out.empty() || path.ends_with('/')) out += '/';
  return out;
}

bool IsCleanUrlPath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // Each segment after a "/": only the last may be empty (a trailing "/"),
  // none may be "." or "..".
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string_view seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    pos = slash + 1;
  }
}

std::string EscapeUrlPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Shifting a negative char would give a negative index into kHex; as unsigned, byte 0xE4 gives
    // 14 and 4, hence "%E4".
    auto c = static_cast<unsigned char>(ch);
    // Unreserved characters, sub-delimiters, ":", "@" and "/" may stand in a
    // path as they are; everything else, "%" and "?" above all, is escaped.
    bool plain =
        IsAlpha(ch) || IsDigit(ch) || std::string_view("-._~!$&'()*+,;=:@/").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (1 to 4), or 0 when the
// bytes there are not one: overlong forms, surrogates and code points past
// U+10FFFF are not, as the JSON library judges them.
size_t Utf8SequenceAt(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned b = at(0);
  auto cont = [&](size_t k) { return (at(k) & 0xC0) == 0x80; };
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    const unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    const unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
    return at(1) >= lo && at(1) <= hi && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  // Every request's body holds two of these, so well-formed text is
  // escaped here; the rare ill-formed one goes to the JSON library, whose
  // replacement of bad sequences stays the rule.
  static const char* kHex = "0123456789abcdef";
  const size_t start = out.size();
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain ASCII, the whole of a usual path, go in one append.
    size_t plain = i;
    while (plain < s.size()) {
      const auto c = static_cast<unsigned char>(s[plain]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    const auto b = static_cast<unsigned char>(s[i]);
    const size_t n = Utf8SequenceAt(s, i);
    if (n == 0) {
      out.resize(start);
      out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      return;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJsonString(out, s);
  return out;
}

httpd::Response EchoReply(std::string_view handler, std::string_view path) {
  httpd::Response r;
  r.content_type = "application/json";
  r.body.reserve(24 + handler.size() + path.size());
  r.body = "{\"handler\":";
  AppendJsonString(r.body, handler);
  r.body += ",\"path\":";
  AppendJsonString(r.body, path);
  r.body += '}';
  return r;
}

httpd::Response NotFound() {
  httpd::Response r;
  r.status = 404;
  r.content_type = "text/plain; charset=utf-8";
  r.headers = {{"X-Content-Type-Options", "nosniff"}};
  r.body = "404 page not found\n";
  return r;
}

void Mux::Handle(std::string pattern, Route route) { routes_.emplace_back(std::move(pattern), std::move(route)); }

httpd::Response Mux::Serve(const httpd::Request& req) const {
  std::string_view target = req.target;
  if (target == "*") return NotFound();
  if (!target.starts_with('/') && !StripSchemeAndAuthority(target)) return BadRequest();
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  std::string_view raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (raw_path.empty()) raw_path = "/";

  // Decoded into a buffer of the thread's that every request reuses.
  thread_local std::string path;
  path.clear();
  if (!AppendPercentDecoded(path, raw_path)) return BadRequest();
  if (!IsCleanUrlPath(path)) {
    std::string clean = CleanUrlPath(path);
    httpd::Response r;
    r.status = 301;
    std::string location = EscapeUrlPath(clean);
    if (!raw_query.empty()) {
      location += '?';
      location += raw_query;
    }
    r.headers = {{"Location", std::move(location)}};
    return r;
  }

  const std::pair<std::string, Route>* best = nullptr;
  for (const auto& entry : routes_)
    if (Matches(entry.first, path) && (!best || entry.first.size() > best->first.size())) best = &entry;
  if (!best) return NotFound();
  return best->second(Request{req.method, path, raw_query});
}

}  // namespace pathecho::echo

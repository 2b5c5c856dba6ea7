// Request heads, chunked bodies and responses in wire form. No I/O here, so
// every framing rule can be checked on plain strings.
#include "pathecho/httpd/httpd.hpp"

#include <charconv>

namespace pathecho::httpd {
namespace {

// A chunk-size or trailer line longer than this is an attack, not a body.
constexpr size_t kMaxChunkLine = 4096;

// c | 0x20 maps upper-case letters onto lower-case ones, 'G' (0x47) to 'g' (0x67), and brings no
// other byte into the range: '@' becomes '`' and '[' becomes '{'. The parameter is unsigned so
// that bytes from 0x80 up are not negative; they are refused.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Empty text is no token, so a header line that starts with ":" fails.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// ASCII only and independent of the locale, as header names and codings need.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f on each non-empty, trimmed element of a comma-separated list.
template <typename F>
void ForEachListItem(std::string_view list, F f) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // For the last element comma is npos, and substr then takes all that is left. "foo, close"
    // gives "foo", then "close".
    std::string_view item = TrimOws(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// The next line of buf from pos without its line end ("\r\n", or a bare "\n"
// as lenient readers accept); false when no line end has arrived yet.
bool NextLine(std::string_view buf, size_t& pos, std::string_view& line) {
  // On false, pos and line stay untouched, so a caller can return pos as the start of the
  // unfinished line. With "a\r\n" from 0, line is "a" and pos becomes 3.
  size_t nl = buf.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = buf.substr(pos, nl - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = nl + 1;
  return true;
}

ParsedHead Fail(int status) {
  ParsedHead p;
  p.kind = ParsedHead::Kind::Error;
  p.status = status;
  return p;
}

bool ParseVersion(std::string_view v, int& major, int& minor) {
  // The size test comes first, as it makes the fixed indexes valid. The match is case-sensitive
  // with one digit on each side of the dot, so "HTTP/1.10" fails.
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

}  // namespace

ParsedHead ParseHead(std::string_view buf, size_t max_head_bytes) {
  size_t pos = 0;
  std::string_view line;
  // Empty lines before a request line are tolerated, as clients that end a
  // body with an extra CRLF rely on.
  size_t start = 0;
  // start ends up at the first byte of the request line: 2 for "\r\nGET ...".
  for (;;) {
    size_t before = pos;
    if (!NextLine(buf, pos, line)) {
      ParsedHead p;
      p.consumed = start;
      // Counted from start, so leading empty lines do not use up the limit.
      if (buf.size() - start > max_head_bytes) return Fail(431);
      return p;
    }
    if (!line.empty()) {
      // Steps back to the start of the request line, which is read again once the head is known to
      // be complete.
      pos = before;
      break;
    }
    start = pos;
  }

  // Wait for the whole head before judging it, so a partial read never
  // yields a half-parsed request.
  size_t end = pos;
  bool complete = false;
  // Leaves end just past the empty line. No state is kept between calls, so each call scans from
  // the start of buf.
  while (NextLine(buf, end, line)) {
    if (line.empty()) {
      complete = true;
      break;
    }
  }
  if (!complete) {
    ParsedHead p;
    p.consumed = start;
    if (buf.size() - start > max_head_bytes) return Fail(431);
    return p;
  }
  // A head that arrives complete in one read is held to the same limit.
  if (end - start > max_head_bytes) return Fail(431);

  ParsedHead out;
  Request& req = out.request;
  // Cannot fail, as the scan above already found this line.
  NextLine(buf, pos, line);
  // NextLine strips one CR before the line feed; any other CR could pass for a line end elsewhere.
  for (unsigned char c : line)
    if (c == '\r' || c == 0) return Fail(400);
  size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return Fail(400);
  // Only the first two spaces split the line. "GET  /a" gives an empty target, and a third space
  // lands in version, where ParseVersion refuses it.
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fail(400);
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return Fail(400);
  for (unsigned char c : target)
    if (c <= ' ' || c == 0x7f) return Fail(400);
  int major = 0, minor = 0;
  if (!ParseVersion(version, major, minor)) return Fail(400);
  // Reached only with a well-formed version: "HTTP/2.0" gets 505, "http/1.1" got 400 above.
  if (major != 1) return Fail(505);
  // These are views into buf, so the request lives no longer than the buffer.
  req.method = method;
  req.target = target;
  req.minor_version = minor;

  // Fields may come in any order and repeat, so the loop only collects facts; those that depend on
  // each other are judged after it.
  bool conn_close = false, conn_keep_alive = false, has_length = false, has_te = false;
  bool te_chunked_last = false;
  int chunked_count = 0, hosts = 0;
  uint64_t length = 0;
  while (NextLine(buf, pos, line) && !line.empty()) {
    // Folded continuation lines are obsolete and a classic smuggling tool.
    if (line.front() == ' ' || line.front() == '\t') return Fail(400);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Fail(400);
    std::string_view name = line.substr(0, colon);
    // This also refuses "Host : h", since a space is no token character.
    if (!IsToken(name)) return Fail(400);
    std::string_view value = TrimOws(line.substr(colon + 1));
    for (unsigned char c : value)
      if ((c < ' ' && c != '\t') || c == 0x7f) return Fail(400);

    if (EqualsNoCase(name, "content-length")) {
      uint64_t n = 0;
      // from_chars takes no sign or leading space for an unsigned number and reports overflow
      // through ec. "5x" stops before the end, which the test of p catches.
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || ec != std::errc() || p != value.data() + value.size()) return Fail(400);
      if (has_length && n != length) return Fail(400);
      has_length = true;
      length = n;
    } else if (EqualsNoCase(name, "transfer-encoding")) {
      has_te = true;
      ForEachListItem(value, [&](std::string_view coding) {
        // Overwritten by each coding, also across repeated fields, so the last one decides: true
        // after "gzip, Chunked", false after "chunked, gzip".
        te_chunked_last = EqualsNoCase(coding, "chunked");
        if (te_chunked_last) ++chunked_count;
      });
    } else if (EqualsNoCase(name, "connection")) {
      ForEachListItem(value, [&](std::string_view opt) {
        if (EqualsNoCase(opt, "close")) conn_close = true;
        if (EqualsNoCase(opt, "keep-alive")) conn_keep_alive = true;
      });
    } else if (EqualsNoCase(name, "expect")) {
      if (EqualsNoCase(value, "100-continue")) req.expect_continue = true;
    } else if (EqualsNoCase(name, "host")) {
      ++hosts;
    }
  }

  // HTTP/1.0 may leave Host out; later minor versions need exactly one.
  if (hosts > 1 || (minor >= 1 && hosts == 0)) return Fail(400);
  if (has_te) {
    // Without chunked as the last coding the body has no end we could find;
    // with a Content-Length beside it, two parties may disagree on the end.
    if (!te_chunked_last || chunked_count != 1 || has_length) return Fail(400);
    req.body = BodyFraming::Chunked;
  } else if (has_length && length > 0) {
    // A length of 0 keeps BodyFraming::None, so there is no body to wait for.
    req.body = BodyFraming::Length;
    req.content_length = length;
  }
  // "close" wins over "keep-alive". Without either, 1.1 stays open and 1.0 closes.
  req.keep_alive = !conn_close && (minor >= 1 || conn_keep_alive);
  out.kind = ParsedHead::Kind::Done;
  out.consumed = end;
  return out;
}

// Runs through the states until the body ends or more bytes are needed. state_ and data_left_
// carry over between calls, so the caller must drop exactly the returned bytes: "5\r\nhel" returns
// 6 and leaves 2 bytes of data due.
std::expected<size_t, std::string> ChunkedSkipper::Feed(std::string_view buf) {
  size_t pos = 0;
  std::string_view line;
  while (state_ != State::Done) {
    switch (state_) {
      case State::SizeLine: {
        size_t at = pos;
        if (!NextLine(buf, pos, line)) {
          if (buf.size() - at > kMaxChunkLine) return std::unexpected("chunk size line too long");
          return at;
        }
        // chunk-size in hex, then optional extensions we ignore.
        size_t digits = 0;
        uint64_t size = 0;
        while (digits < line.size()) {
          char c = Lower(line[digits]);
          int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
          if (v < 0) break;
          // Sixteen hex digits fill 64 bits; one more could overflow size. Leading zeros count
          // too.
          if (digits == 16) return std::unexpected("chunk size too large");
          size = size * 16 + static_cast<uint64_t>(v);
          ++digits;
        }
        if (digits == 0) return std::unexpected("bad chunk size");
        // Leaves 10 for "A;ext=1" and refuses "5 x".
        std::string_view rest = TrimOws(line.substr(digits));
        if (!rest.empty() && rest.front() != ';') return std::unexpected("bad chunk size");
        data_left_ = size;
        state_ = size == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::Data: {
        // Data is consumed as far as it has arrived, so a large chunk never has to be buffered
        // whole.
        uint64_t n = std::min<uint64_t>(data_left_, buf.size() - pos);
        pos += n;
        data_left_ -= n;
        if (data_left_ > 0) return pos;
        state_ = State::DataEnd;
        break;
      }
      case State::DataEnd: {
        if (pos == buf.size()) return pos;
        if (buf[pos] == '\n') {
          ++pos;
        } else if (buf[pos] == '\r') {
          // A lone CR stays unconsumed, because only the next byte can tell whether it belongs to
          // a line end.
          if (pos + 1 == buf.size()) return pos;
          if (buf[pos + 1] != '\n') return std::unexpected("chunk data not followed by line end");
          pos += 2;
        } else {
          return std::unexpected("chunk data not followed by line end");
        }
        state_ = State::SizeLine;
        break;
      }
      case State::Trailer: {
        size_t at = pos;
        if (!NextLine(buf, pos, line)) {
          if (buf.size() - at > kMaxChunkLine) return std::unexpected("trailer line too long");
          return at;
        }
        // Trailer fields are dropped unread; the empty line ends the body, at once for
        // "0\r\n\r\n".
        if (line.empty()) state_ = State::Done;
        break;
      }
      case State::Done: break;
    }
  }
  // Bytes after the body, such as the next request, are left to the caller.
  return pos;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

void AppendResponse(std::string& out, const Response& resp, bool head_only, bool keep_alive, int request_minor_version,
                    std::string_view date) {
  // Room for the 20 digits of the largest uint64_t, so to_chars cannot fail. The returned view
  // points into num and must be used before the next call of digits.
  char num[24];
  auto digits = [&num](uint64_t v) {
    auto r = std::to_chars(num, num + sizeof num, v);
    return std::string_view(num, static_cast<size_t>(r.ptr - num));
  };
  out += "HTTP/1.1 ";
  out += digits(static_cast<uint64_t>(resp.status));
  out += ' ';
  out += ReasonPhrase(resp.status);
  out += "\r\n";
  if (!resp.content_type.empty()) {
    out += "Content-Type: ";
    out += resp.content_type;
    out += "\r\n";
  }
  for (const auto& [name, value] : resp.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += date;
  out += "\r\nContent-Length: ";
  // The full body size even with head_only, so a HEAD answer tells the length a GET would have.
  out += digits(resp.body.size());
  out += "\r\n";
  if (!keep_alive)
    out += "Connection: close\r\n";
  else if (request_minor_version == 0)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head_only) out += resp.body;
}

}  // namespace pathecho::httpd

// Reading a request of the panel from the bytes of its connection as they
// come, and the bytes of an answer. No I/O here: the server feeds it.
#include <algorithm>

#include "botdesk/internal/adminpanel/adminpanel.hpp"

namespace botdesk::adminpanel {

namespace {

// Bytes of a chunk-size line or a trailer section.
constexpr size_t kChunkLineMax = 1024;
// Header fields only; ParseHead adds one to this for the request line.
constexpr size_t kMaxHeaderLines = 100;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

// ASCII letters only, whatever the locale; other bytes pass unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// Gives -1 for a byte that is no hex digit, so callers test the sign before using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed escape stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the input, so "%4" at the end is copied as it is. Decoding is a
    // single pass: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

namespace detail {

// ---- request framing -------------------------------------------------------

RequestReader::Step RequestReader::Fail(int status, const char* text) {
  // The non-zero status also latches the reader: later Feed calls return Error without looking at
  // their data.
  error_status_ = status;
  error_text_ = text;
  return Step::Error;
}

// Takes the next bytes in pieces of whatever size and keeps the unparsed ones in in_. Once the
// request is whole or refused, further data is dropped and the same result is given again.
RequestReader::Step RequestReader::Feed(std::string_view data) {
  if (done_ || error_status_ != 0) return done_ ? Step::Complete : Step::Error;
  in_.append(data);
  if (!head_done_) {
    // Resumes shortly before the old end, since a blank line may be split between two calls. With
    // 20 bytes held that end in "\n\r", the search restarts at 17, finds the line feed at 18 and
    // matches once the last "\n" arrives.
    size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    size_t end = std::string::npos, body_at = 0;
    for (size_t i = in_.find('\n', from); i != std::string::npos; i = in_.find('\n', i + 1)) {
      if (i + 1 < in_.size() && in_[i + 1] == '\n') {
        end = i;
        body_at = i + 2;
        break;
      }
      if (i + 2 < in_.size() && in_[i + 1] == '\r' && in_[i + 2] == '\n') {
        end = i;
        body_at = i + 3;
        break;
      }
    }
    // The head, through its blank line, within max_head_bytes; the same
    // verdict however the bytes were cut.
    if (end == std::string::npos) {
      scanned_ = in_.size();
      // With the limit already reached and no blank line yet, the head would have to end at least
      // one byte beyond it. A complete head of exactly max_head_bytes still passes the check
      // below.
      if (in_.size() >= limits_.max_head_bytes) return Fail(431, "request header too large");
      return Step::NeedMore;
    }
    if (body_at > limits_.max_head_bytes) return Fail(431, "request header too large");
    if (Step s = ParseHead(std::string_view(in_).substr(0, end)); s == Step::Error) return s;
    head_done_ = true;
    // Only now may the head go: ParseHead works on views into in_ and copies what it keeps into
    // req_. What remains is the start of the body.
    in_.erase(0, body_at);
  }
  // Called at once, because body bytes may have come with the head and a request without a body is
  // already complete.
  return ReadBody();
}

RequestReader::Step RequestReader::ParseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= head.size();) {
    size_t nl = head.find('\n', at);
    std::string_view line = head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Empty lines before the request line are allowed and skipped.
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first == lines.size()) return Fail(400, "bad request");
  if (lines.size() - first > kMaxHeaderLines + 1) return Fail(431, "request header too large");

  const std::string_view line = lines[first];
  size_t sp1 = line.find(' ');
  // Exactly two spaces are accepted. In "GET / HTTP/1.1" they are at 3 and 5; a missing first
  // space carries npos on into sp2, so one test covers both.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400, "bad request");
  }
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || !version.starts_with("HTTP/1.") || version.size() != 8) {
    return Fail(400, "bad request");
  }
  req_.method = std::string(method);
  // The query is cut off before decoding, so an escaped question mark stays in the path:
  // "/a%3Fb?x=1" gives "/a?b".
  req_.path = PercentDecode(target.substr(0, target.find('?')));

  std::optional<std::string> length;
  bool chunked = false, transfer_encoding = false;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    std::string_view h = lines[i];
    size_t colon = h.find(':');
    // A folded line (leading blank) or a name with blanks is refused: two
    // readers could take it two ways.
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) return Fail(400, "bad request");
    const std::string name = Lower(h.substr(0, colon));
    const std::string_view value = TrimOWS(h.substr(colon + 1));
    if (name == "host") {
      // Repeated lines are all kept, in order, so a duplicate stays visible in the parsed request.
      req_.hosts.emplace_back(value);
    } else if (name == "origin") {
      req_.origins.emplace_back(value);
    } else if (name == "content-length") {
      // At most 18 digits, all decimal, so the std::stoull below can neither throw nor overflow 64
      // bits.
      if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
          })) {
        return Fail(400, "bad request");
      }
      // Repeats are compared as text: "5" twice is accepted, "5" and "05" are refused.
      if (length && *length != value) return Fail(400, "bad request");
      length = std::string(value);
    } else if (name == "transfer-encoding") {
      if (transfer_encoding || Lower(value) != "chunked") return Fail(501, "transfer encoding not supported");
      transfer_encoding = chunked = true;
    }
  }
  // With both, the body would have two possible ends.
  if (length && chunked) return Fail(400, "bad request");
  if (chunked) {
    framing_ = Framing::Chunked;
  } else if (length) {
    const unsigned long long n = std::stoull(*length);
    // Refused before a byte of it is read: no route takes a body this large.
    if (n > limits_.max_body_bytes) return Fail(413, "request body too large");
    framing_ = Framing::Length;
    body_left_ = static_cast<size_t>(n);
  }
  // Here NeedMore means that the head was accepted; Feed checks only for Error and goes on to the
  // body.
  return Step::NeedMore;
}

// Resumable at any byte: progress is held in body_left_ and chunk_, and consumed input is erased
// from in_.
RequestReader::Step RequestReader::ReadBody() {
  // The body is read for framing only: no route looks at it.
  switch (framing_) {
    case Framing::None:
      done_ = true;
      return Step::Complete;
    case Framing::Length: {
      size_t take = std::min(body_left_, in_.size());
      body_left_ -= take;
      in_.erase(0, take);
      if (body_left_ > 0) return Step::NeedMore;
      done_ = true;
      return Step::Complete;
    }
    case Framing::Chunked:
      break;
  }
  // A break inside a case leaves only the switch, so the next state goes on with the bytes left
  // over. The loop ends by return alone.
  for (;;) {
    switch (chunk_) {
      case Chunk::Size: {
        size_t nl = in_.find('\n');
        // Also applied to a line still without its end, which could otherwise grow in_ without
        // bound.
        if (nl == std::string::npos ? in_.size() > kChunkLineMax : nl > kChunkLineMax) return Fail(400, "bad request");
        if (nl == std::string::npos) return Step::NeedMore;
        std::string_view line = std::string_view(in_).substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A chunk extension is cut off at the semicolon: "1A;x=y" leaves "1A", which the loop
        // below turns into 1 * 16 + 10 = 26.
        line = TrimOWS(line.substr(0, line.find(';')));
        // Eight hex digits at most keep the value within 32 bits.
        if (line.empty() || line.size() > 8) return Fail(400, "bad request");
        size_t size = 0;
        for (char c : line) {
          int v = HexValue(c);
          if (v < 0) return Fail(400, "bad request");
          size = size * 16 + static_cast<size_t>(v);
        }
        in_.erase(0, nl + 1);
        if (size == 0) {
          chunk_ = Chunk::Trailers;
          break;
        }
        // Counts the sum of all chunks, tested as soon as a size is known and before its data is
        // consumed, so body_seen_ never passes the limit.
        if (body_seen_ + size > limits_.max_body_bytes) return Fail(413, "request body too large");
        body_seen_ += size;
        body_left_ = size;
        chunk_ = Chunk::Data;
        break;
      }
      case Chunk::Data: {
        size_t take = std::min(body_left_, in_.size());
        body_left_ -= take;
        in_.erase(0, take);
        if (body_left_ > 0) return Step::NeedMore;
        chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd:
        if (in_.empty()) return Step::NeedMore;
        if (in_[0] == '\n') {
          in_.erase(0, 1);
        } else if (in_[0] == '\r') {
          // The pair may be split between two calls; the "\r" stays in in_ until its partner
          // comes.
          if (in_.size() < 2) return Step::NeedMore;
          if (in_[1] != '\n') return Fail(400, "bad request");
          in_.erase(0, 2);
        } else {
          return Fail(400, "bad request");
        }
        chunk_ = Chunk::Size;
        break;
      case Chunk::Trailers: {
        size_t nl = in_.find('\n');
        if (nl == std::string::npos ? in_.size() > kChunkLineMax : nl > kChunkLineMax) return Fail(400, "bad request");
        if (nl == std::string::npos) return Step::NeedMore;
        bool empty = nl == 0 || (nl == 1 && in_[0] == '\r');
        trailer_bytes_ += nl + 1;
        in_.erase(0, nl + 1);
        if (empty) {
          done_ = true;
          return Step::Complete;
        }
        // Each line has its own limit above, but any number of short ones could follow; together
        // they may take 8 * 1024 = 8192 bytes.
        if (trailer_bytes_ > kChunkLineMax * 8) return Fail(431, "request header too large");
        break;
      }
    }
  }
}

// With head set, the body is left out but Content-Length still gives its full size, as HTTP allows
// for an answer to HEAD.
std::string SerializeResponse(const Response& res, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  // Each answer closes its connection: a kept connection would be one more
  // thing a client holds, and new loopback connections cost little.
  out += "Connection: close\r\n\r\n";
  if (!head) out += res.body;
  return out;
}

}  // namespace detail

}  // namespace botdesk::adminpanel

#include "botdesk/internal/tgcore/tgcore.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "botdesk/internal/logging/logging.hpp"
#include "httpclient/httpclient.hpp"
#include "text/text.hpp"

namespace botdesk::tgcore {

namespace {

// Set once by Init before any task calls Telegram; read-only afterwards.
std::string g_token;
// Contains the token, as g_file_base does, so text quoting an address built from either must go
// through MakeError or MaskToken before it is returned or logged.
std::string g_api;        // base + "/bot" + token
std::string g_file_base;  // base + "/file/bot" + token
Limits g_limits;
// Not owned: the logger must outlive the calls made here. While null, send failures are returned
// but not logged.
logging::Logger* g_log = nullptr;

// One request through the process's HTTP door; a POST of body as JSON when
// body is given, else a GET. The error is the client's text (which never
// names the address's path, where the token is) after what.
std::expected<httpclient::Reply, std::string> Request(std::string_view what, const std::string& url,
                                                      const std::string* body, int64_t total_ms, int64_t stall_ms,
                                                      size_t max_bytes) {
  httpclient::Request req;
  req.url = url;
  if (body) {
    req.verb = "POST";
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body;
  }
  req.total_ms = std::max<int64_t>(total_ms, 1);
  req.stall_ms = std::clamp<int64_t>(stall_ms, 1, req.total_ms);
  req.max_reply_bytes = max_bytes;
  auto reply = httpclient::Send(req);
  if (!reply) return std::unexpected(std::string(what) + ": " + reply.error().text);
  return std::move(*reply);
}

Error MakeError(Error::Kind kind, std::string text, int code = 0) {
  // Masking at this one point lets callers quote whole addresses in their messages.
  return Error{kind, MaskToken(text), code};
}

bool Mentions(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// Sends of one message while flood control refuses it: a burst of replies
// can be refused twice in a row, and one more wait then still delivers it.
constexpr int kMaxFloodSends = 3;

// One sendMessage with the flood-control waits; "ok" not true is an Api
// error. The waits after the first add up to at most kMaxRetryAfterS, since
// every chat waits behind this reply.
std::expected<void, Error> SendOnce(const Json& body) {
  int64_t waited = 0;
  for (int sends = 1;; ++sends) {
    auto reply = TG("sendMessage", body);
    if (!reply) return std::unexpected(reply.error());
    const Json& r = *reply;
    // The type is checked before the value is read, because get<bool> throws on a value that is
    // not a boolean.
    if (r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>()) return {};
    int code = static_cast<int>(GetInt64(r, "error_code"));
    int64_t retry_after = RetryAfterS(r);
    // A first refusal is waited out whatever its length, since RetryAfterS has already capped it.
    // A second is waited out only when both waits together fit the cap: 3 and then 4 seconds need
    // a cap of at least 7. After a third refusal sends equals kMaxFloodSends and the error goes
    // back.
    if (code == 429 && retry_after > 0 && sends < kMaxFloodSends &&
        (sends == 1 || waited + retry_after <= kMaxRetryAfterS)) {
      waited += retry_after;
      std::this_thread::sleep_for(std::chrono::seconds(retry_after));
      continue;
    }
    std::string desc = GetString(r, "description");
    if (desc.empty()) desc = "sendMessage rejected";
    return std::unexpected(MakeError(Error::Kind::Api, desc, code));
  }
}

bool IsHtml(const Json& body) {
  // Decides how SplitMessage counts: in HTML, tags take no room. A missing parse mode or one that
  // is not text means plain counting.
  auto it = body.find("parse_mode");
  if (it == body.end() || !it->is_string()) return false;
  return text::ToLower(it->get<std::string>()) == "html";
}

// base is the whole body but "text"; its "reply_markup" goes on the last
// part only. With fallback, a part refused for its markup goes once more
// without parse mode (split again by the raw count).
std::expected<void, Error> SendParts(Json base, std::string_view text, bool fallback) {
  // Taken out of base so that the bodies copied from it for the earlier parts carry no buttons.
  Json markup;
  if (auto it = base.find("reply_markup"); it != base.end()) {
    markup = *it;
    base.erase("reply_markup");
  }
  // Parts without visible text are left out by the split, so "last" below means the last part that
  // is really sent.
  const std::vector<std::string> parts = SplitMessage(text, IsHtml(base));
  for (size_t i = 0; i < parts.size(); ++i) {
    Json body = base;
    body["text"] = parts[i];
    const bool last = i + 1 == parts.size();
    if (last && !markup.is_null()) body["reply_markup"] = markup;
    auto sent = SendOnce(body);
    if (sent) continue;
    const std::string& why = sent.error().text;
    // Stops at the first part that fails for good; the parts before it have been delivered and
    // stay so. The words are looked for in the error text with exact case.
    if (!fallback || !(Mentions(why, "parse") || Mentions(why, "HTML"))) return sent;
    // Without parse mode the tags count as characters, so a part that just fitted can exceed the
    // limit and be split again. The buttons go back in, and the inner call puts them on its own
    // last piece. Passing false there keeps the fallback from repeating.
    Json plain = base;
    plain.erase("parse_mode");
    if (last && !markup.is_null()) plain["reply_markup"] = markup;
    if (auto again = SendParts(std::move(plain), parts[i], false); !again) return again;
  }
  return {};
}

void LogSendFailure(const Error& e) {
  if (!g_log) return;
  g_log->Warn("tg send failed", {{"method", "sendMessage"}, {"code", e.code}, {"description", MaskToken(e.text)}});
}

// A JSON text with lone surrogate escapes and invalid UTF-8 bytes replaced
// by U+FFFD, so that the parser, which refuses both, takes it.
std::string RepairJsonText(std::string_view raw) {
  // Value of the four hex digits at a position, or -1 when the text ends too soon or a digit is
  // not hex; "D83D" gives 0xD83D.
  auto hex4 = [&](size_t at) -> int {
    if (at + 4 > raw.size()) return -1;
    int v = 0;
    for (size_t k = at; k < at + 4; ++k) {
      char c = raw[k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  out.reserve(raw.size());
  // Escapes have a meaning only inside a JSON string, so backslashes outside one are copied for
  // the parser to judge.
  bool in_string = false;
  for (size_t i = 0; i < raw.size();) {
    const auto b = static_cast<unsigned char>(raw[i]);
    if (b >= 0x80) {
      size_t start = i;
      char32_t c = text::DecodeAt(raw, i);
      // DecodeAt gives the replacement character for a bad byte and also for a real U+FFFD in the
      // text. The real one spans three bytes, so an advance of one byte marks the bad one.
      if (c == text::kReplacement && i == start + 1) {
        out += "\xEF\xBF\xBD";  // U+FFFD
      } else {
        out.append(raw.substr(start, i - start));
      }
      continue;
    }
    if (!in_string) {
      if (b == '"') in_string = true;
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b == '"') {
      in_string = false;
      out += '"';
      ++i;
      continue;
    }
    if (b != '\\' || i + 1 >= raw.size()) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (raw[i + 1] != 'u') {
      // Both bytes go together: an escaped quote then does not end the string, and the second of
      // two backslashes is not mistaken for the start of a new escape.
      out.append(raw.substr(i, 2));
      i += 2;
      continue;
    }
    int v = hex4(i + 2);
    if (v < 0xD800 || v > 0xDFFF) {  // not a surrogate, or malformed: the parser judges
      out.append(raw.substr(i, 2));
      i += 2;
      continue;
    }
    if (v <= 0xDBFF && i + 11 < raw.size() && raw[i + 6] == '\\' && raw[i + 7] == 'u') {
      int low = hex4(i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {  // a proper pair
        out.append(raw.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

}  // namespace

void Init(std::string_view token, std::string_view api_base) {
  g_token = token;
  g_api = std::string(api_base) + "/bot" + std::string(token);
  g_file_base = std::string(api_base) + "/file/bot" + std::string(token);
}

void SetLimits(const Limits& limits) { g_limits = limits; }

void SetLogger(logging::Logger* log) { g_log = log; }

std::expected<Json, Error> TG(std::string_view method, const Json& body) {
  std::string payload;
  try {
    // Invalid UTF-8 (a hand-edited post file) becomes U+FFFD instead of
    // failing the whole message.
    payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(MakeError(Error::Kind::Encode, "encode " + std::string(method) + ": " + e.what()));
  }
  std::string url = g_api + "/" + std::string(method);
  const int64_t limit_ms = method == "getUpdates" ? GetInt64(body, "timeout") * 1000 + g_limits.poll_extra_ms
                                                  : g_limits.call_ms;
  // A call that waits on the service (the long poll) brings no byte until it
  // answers; any other call must keep moving.
  const int64_t stall_ms = method == "getUpdates" ? limit_ms : g_limits.stall_ms;
  auto reply = Request(method, url, &payload, limit_ms, stall_ms, g_limits.max_reply_bytes);
  if (!reply) return std::unexpected(MakeError(Error::Kind::Transport, std::move(reply.error())));
  auto decoded = DecodeJSON(reply->body);
  if (!decoded) {
    // Worded without the body's text, so a proxy page cannot steer the fallback.
    Error e = MakeError(Error::Kind::Decode,
                        "decode " + std::string(method) + " reply: not a JSON object (HTTP " +
                            std::to_string(reply->status) + ")",
                        static_cast<int>(reply->status));
    e.body = std::move(reply->body);
    return std::unexpected(std::move(e));
  }
  return std::move(*decoded);
}

std::expected<void, Error> SendMessage(int64_t chatID, std::string_view text, const Json& opts) {
  Json body = {{"chat_id", chatID}, {"text", std::string(text)}, {"parse_mode", "HTML"},
               {"disable_web_page_preview", true}};
  if (opts.is_object()) {
    // Options go in after the defaults and replace them, so a caller can choose another parse mode
    // or turn the preview back on.
    for (auto it = opts.begin(); it != opts.end(); ++it) body[it.key()] = it.value();
  }
  // A "text" among the options wins over the argument. It then leaves the body, because SendParts
  // sets the text of each part itself.
  std::string whole = body.contains("text") && body["text"].is_string() ? body["text"].get<std::string>() : std::string(text);
  body.erase("text");
  auto sent = SendParts(std::move(body), whole, /*fallback=*/true);
  if (!sent) LogSendFailure(sent.error());
  return sent;
}

std::expected<void, Error> SendKeyboard(int64_t chatID, std::string_view text, const Json& replyMarkup,
                                        bool disablePreview) {
  Json body = {{"chat_id", chatID}, {"parse_mode", "HTML"}, {"reply_markup", replyMarkup}};
  if (disablePreview) body["disable_web_page_preview"] = true;
  // No fallback here: a text refused for its markup comes back to the caller as an error.
  auto sent = SendParts(std::move(body), text, /*fallback=*/false);
  if (!sent) LogSendFailure(sent.error());
  return sent;
}

std::expected<void, Error> SetMessageReaction(int64_t chatID, int64_t messageID, std::string_view emoji) {
  auto reply = TG("setMessageReaction", Json{{"chat_id", chatID},
                                            {"message_id", messageID},
                                            {"reaction", Json::array({{{"type", "emoji"}, {"emoji", std::string(emoji)}}})}});
  if (!reply) return std::unexpected(reply.error());
  const Json& r = *reply;
  if (r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>()) return {};
  std::string desc = GetString(r, "description");
  return std::unexpected(MakeError(Error::Kind::Api, desc.empty() ? "setMessageReaction rejected" : desc,
                                   static_cast<int>(GetInt64(r, "error_code"))));
}

std::vector<text::Entity> Entities(const Json& msg, std::string_view key) {
  std::vector<text::Entity> out;
  if (!msg.is_object()) return out;
  auto list = msg.find(key);
  if (list == msg.end() || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    const Json* offset = e.contains("offset") ? &e["offset"] : nullptr;
    const Json* length = e.contains("length") ? &e["length"] : nullptr;
    if (!offset || !length || !offset->is_number_integer() || !length->is_number_integer()) continue;
    const int64_t o = GetInt64(e, "offset"), n = GetInt64(e, "length");
    if (o < 0 || n < 0) continue;
    out.push_back(text::Entity{GetString(e, "type"), static_cast<size_t>(o), static_cast<size_t>(n), GetString(e, "url"),
                               GetString(e, "language")});
  }
  return out;
}

std::expected<std::string, Error> DownloadFile(std::string_view file_path) {
  std::string url = g_file_base + "/" + std::string(file_path);
  auto reply = Request("download", url, nullptr, g_limits.download_ms, g_limits.stall_ms, g_limits.max_download_bytes);
  if (!reply) return std::unexpected(MakeError(Error::Kind::Transport, std::move(reply.error())));
  if (reply->status != 200) {
    return std::unexpected(MakeError(Error::Kind::Transport, "download: HTTP " + std::to_string(reply->status),
                                     static_cast<int>(reply->status)));
  }
  return std::move(reply->body);
}

// A missing key, a value of another type and an empty text all give "", so callers can chain
// lookups without checks but cannot tell these apart.
std::string GetString(const Json& m, std::string_view key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t GetInt64(const Json& m, std::string_view key) {
  if (!m.is_object()) return 0;
  auto it = m.find(key);
  if (it == m.end()) return 0;
  // The JSON library calls an unsigned number an integer as well, and its parser stores
  // non-negative numbers as unsigned; these go to the next branch, where the upper bound is
  // checked.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    // The constant is 2^63, the first double above the int64_t range. Casting a value outside the
    // range is undefined, so both ends are held at the limits.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

bool Allowed(int64_t chatID, const std::vector<int64_t>& allowedIDs, bool allowAll) {
  // An empty list admits nobody unless allowAll is set.
  return allowAll || std::find(allowedIDs.begin(), allowedIDs.end(), chatID) != allowedIDs.end();
}

int64_t RetryAfterS(const Json& reply) {
  if (!reply.is_object()) return 0;
  auto it = reply.find("parameters");
  if (it == reply.end()) return 0;
  // A negative or missing value becomes 0, which SendOnce takes as no wait offered and returns as
  // an error.
  return std::clamp<int64_t>(GetInt64(*it, "retry_after"), 0, kMaxRetryAfterS);
}

std::expected<Json, std::string> DecodeJSON(std::string_view raw) {
  // The strict parse comes first, so the text is scanned and copied for repair only when it fails.
  // The second parse throws on purpose, to get a message for the error.
  Json decoded = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (decoded.is_discarded()) {
    try {
      decoded = Json::parse(RepairJsonText(raw));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  // A list or a bare number is valid JSON but is refused, because callers look values up by key.
  if (!decoded.is_object()) return std::unexpected(std::string("not a JSON object"));
  return decoded;
}


namespace {

// One piece of a message text as the service reads it.
struct Piece {
  enum class Kind { Char, Open, Close, Entity };
  Kind kind = Kind::Char;
  // Half-open range; the pieces of a text follow each other without gaps, so joining their bytes
  // gives the text back.
  size_t begin = 0, end = 0;  // bytes of the text
  // Stays 0 for tags, which is why they can be added to a part without using up its limit.
  size_t units = 0;           // UTF-16 code units it shows
  char32_t c = 0;             // the character, for Char
  std::string tag;            // the tag's name, for Open and Close
};

// The named entities the service knows, and numeric ones; anything else is text.
std::optional<size_t> EntityUnits(std::string_view name) {
  // Takes the name without "&" and ";". "#38" shows one unit, "#x1F600" two, and an unknown name
  // gives nullopt so that its characters are counted one by one.
  if (name == "lt" || name == "gt" || name == "amp" || name == "quot") return 1;
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  bool hex = name[1] == 'x' || name[1] == 'X';
  std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char ch : digits) {
    int d = (ch >= '0' && ch <= '9') ? ch - '0'
            : hex && ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : hex && ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                            : -1;
    if (d < 0) return std::nullopt;
    v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    // Checking after each digit also keeps v from overflowing on a long run of digits.
    if (v > 0x10FFFF) return std::nullopt;
  }
  return v > 0xFFFF ? 2 : 1;
}

std::string TagName(std::string_view tag) {
  // Opening and closing forms reduce to the same lower-case name, so that they can be matched: <a
  // href="x"> gives "a" and </B> gives "b".
  size_t i = tag.starts_with("</") ? 2 : 1;
  size_t j = i;
  while (j < tag.size() && tag[j] != '>' && tag[j] != ' ' && tag[j] != '/' && tag[j] != '\t' && tag[j] != '\n') ++j;
  return text::ToLower(tag.substr(i, j - i));
}

std::vector<Piece> Pieces(std::string_view s, bool html) {
  std::vector<Piece> out;
  for (size_t i = 0; i < s.size();) {
    Piece p;
    p.begin = i;
    if (html && s[i] == '<') {
      // A "<" with no ">" after it falls through and counts as an ordinary character.
      if (size_t gt = s.find('>', i); gt != std::string_view::npos) {
        std::string_view tag = s.substr(i, gt + 1 - i);
        p.kind = tag.starts_with("</") ? Piece::Kind::Close : Piece::Kind::Open;
        p.tag = TagName(tag);
        p.end = gt + 1;
        out.push_back(std::move(p));
        i = gt + 1;
        continue;
      }
    }
    if (html && s[i] == '&') {
      size_t semi = s.find(';', i);
      // Bounds the name to nine characters, enough for "#x10FFFF", so a distant semicolon is not
      // taken as the end of an entity.
      if (semi != std::string_view::npos && semi - i <= 10) {
        if (auto units = EntityUnits(s.substr(i + 1, semi - i - 1))) {
          p.kind = Piece::Kind::Entity;
          p.units = *units;
          p.end = semi + 1;
          out.push_back(std::move(p));
          i = semi + 1;
          continue;
        }
      }
    }
    p.c = text::DecodeAt(s, i);
    p.end = i;
    p.units = p.c > 0xFFFF ? 2 : 1;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitMessage(std::string_view text, bool html, size_t limit) {
  // A character takes at most two units, so with this minimum a part holds at least one piece and
  // the loop below moves forward.
  limit = std::max<size_t>(limit, 2);  // room for one surrogate pair
  const std::vector<Piece> pieces = Pieces(text, html);
  size_t total = 0;
  for (const Piece& p : pieces) total += p.units;
  if (total <= limit) return {std::string(text)};

  // Cut points: a part holds pieces [start, cut); the pieces from cut to the
  // next start (the line break or blank cut at) are dropped.
  struct Cut {
    size_t cut, next;
  };
  std::vector<Cut> cuts;
  for (size_t start = 0; start < pieces.size();) {
    size_t used = 0, i = start;
    std::optional<size_t> line_break, blank;
    for (; i < pieces.size(); ++i) {
      // Pieces of zero units pass even when the part is full, so a closing tag right at the limit
      // stays with its text.
      if (used + pieces[i].units > limit) break;
      used += pieces[i].units;
      if (pieces[i].kind == Piece::Kind::Char && pieces[i].c == '\n') line_break = i;
      if (pieces[i].kind == Piece::Kind::Char && pieces[i].c == ' ') blank = i;
    }
    // The rest fits, so no cut is recorded; the last emit call below takes it.
    if (i == pieces.size()) break;
    Cut c{i, i};
    // A line break is preferred even to a later blank, and a cut at the very start is refused
    // because its part would be empty. "aaaa bbbb cccc" with limit 10 is cut at the second blank,
    // giving "aaaa bbbb" and "cccc".
    if (line_break && *line_break > start) {
      c = {*line_break, *line_break + 1};
    } else if (blank && *blank > start) {
      c = {*blank, *blank + 1};
    }
    cuts.push_back(c);
    start = c.next;
  }

  std::vector<std::string> parts;
  // Carried from one part to the next: tags still open at a cut are closed there and opened again
  // in the next part. With limit 4, "<b>one two</b>" becomes "<b>one</b>" and "<b>two</b>".
  std::vector<std::pair<std::string, std::string>> open;  // tag name, its opening text
  size_t start = 0;
  auto emit = [&](size_t from, size_t to) {
    std::string part;
    // Outermost first, with the full opening text, so attributes such as a link's address are
    // kept.
    for (const auto& [name, opening] : open) part += opening;
    bool visible = false;
    for (size_t k = from; k < to; ++k) {
      const Piece& p = pieces[k];
      std::string_view bytes = text.substr(p.begin, p.end - p.begin);
      part += bytes;
      if (p.kind == Piece::Kind::Open) {
        open.emplace_back(p.tag, std::string(bytes));
      } else if (p.kind == Piece::Kind::Close) {
        // Searches from the innermost tag outward; a closing tag that matches none leaves the list
        // unchanged.
        for (size_t j = open.size(); j-- > 0;) {
          if (open[j].first == p.tag) {
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(j));
            break;
          }
        }
      } else if (p.kind == Piece::Kind::Entity || !text::IsSpace(p.c)) {
        visible = true;
      }
    }
    // Closes the innermost first to keep the nesting valid.
    for (size_t j = open.size(); j-- > 0;) part += "</" + open[j].first + ">";
    // The service refuses a message without visible text; such a part is left out.
    if (visible) parts.push_back(std::move(part));
  };
  for (const Cut& c : cuts) {
    emit(start, c.cut);
    start = c.next;
  }
  emit(start, pieces.size());
  return parts;
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Works in a single pass over the input, so the "&" of an entity just written is not escaped
    // again: "<&" gives "&lt;&amp;".
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string MaskToken(std::string_view s) {
  if (g_token.empty()) return std::string(s);
  // The whole token, then its secret part alone (the bot's id before the
  // colon is public), in every spelling an address or a JSON text gives it.
  const size_t colon = g_token.find(':');
  std::string_view secret = colon == std::string::npos ? std::string_view() : std::string_view(g_token).substr(colon + 1);
  return text::MaskSecrets(s, {g_token, secret});
}

void HandleCallback(int64_t chatID, const std::string& queryID, const std::string& data, TgHandler& h) {
  if (data.empty()) return;
  // An exception from the handler is held back until the callback has been answered, because
  // Telegram clients show a button as busy until then.
  std::exception_ptr failure;
  try {
    // The two fixed prefixes are tested before the general split: "session_save" passes "save" on,
    // the 8 being the length of the prefix.
    if (data.starts_with("session_")) {
      h.SessionCallback(chatID, data.substr(8));
    } else if (data.starts_with("menu_")) {
      h.MenuCallback(chatID, data.substr(5));
    } else if (size_t us = data.find('_'); us != std::string::npos) {
      // Splits at the first underscore, so "list_2" calls List with the page "2", still as text.
      // An unknown name calls no handler but is answered all the same.
      std::string name = data.substr(0, us), page = data.substr(us + 1);
      if (name == "list") {
        h.List(chatID, page);
      } else if (name == "feeds") {
        h.Feeds(chatID, page);
      } else if (name == "links") {
        h.Links(chatID, page);
      } else if (name == "trash") {
        h.Trash(chatID, page);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  (void)TG("answerCallbackQuery", Json{{"callback_query_id", queryID}});
  if (failure) std::rethrow_exception(failure);
}

}  // namespace botdesk::tgcore

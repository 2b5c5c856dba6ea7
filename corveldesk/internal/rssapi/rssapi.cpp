#include "corveldesk/internal/rssapi/rssapi.hpp"

#include <algorithm>
#include <memory>

#include "corveldesk/internal/config/config.hpp"
#include "httpclient/httpclient.hpp"
#include "text/text.hpp"

namespace corveldesk::rssapi {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Every chat waits behind a request, /stop included: a backend (or any LAN
// host on its port) that accepts and stays silent, or answers without end,
// must not hold the chat or the bot's memory.
constexpr int64_t kTotalMs = 15'000;
constexpr int64_t kStallMs = 10'000;
constexpr size_t kMaxReplyBytes = 8 * httpclient::kMiB;

std::string ErrorFor(long status) { return "RSS API error: " + std::to_string(status); }

// s with the token, in any spelling, replaced by a mask.
std::string Masked(const std::string& s) {
  const std::string& token = config::RSS_API_TOKEN;
  // QueryEscape's '+' for a blank is one spelling MaskSecrets does not know.
  return text::MaskSecrets(s, {token, QueryEscape(token)});
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inverse of QueryEscape; nullopt for a broken %-escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow the percent sign. "%4A" gives 4 * 16 + 10 = 74, the letter J, while
      // "%4" at the end of the text is broken.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query with "token" set to token and formed anew: parameters in
// ascending order of name, each name and value escaped. Pairs that cannot be
// decoded are dropped.
std::string WithToken(std::string_view query, const std::string& token) {
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs come from a doubled or trailing "&". A pair with a semicolon is dropped whole,
    // not split.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    // A name without "=" gets an empty value and is written back as "name=".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    params[*name].push_back(*value);
  }
  // Replaces any token the query already had, however often. With token "x", "url=a&token=old"
  // becomes "token=x&url=a".
  params["token"] = {token};
  std::string out;
  for (const auto& [name, values] : params) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name) + "=" + QueryEscape(value);
    }
  }
  return out;
}

// The member of obj for key: the exact key, or failing that one that
// matches regardless of case.
const Json* Member(const Json& obj, const std::string& key) {
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const std::string lower = text::ToLower(key);
  // Keys are visited in ascending order, so among several spellings the first in byte order wins.
  // The pointer returned points into obj and lasts only as long as it does.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (text::ToLower(it.key()) == lower) return &*it;
  }
  return nullptr;
}

// A member of another type, null included, counts as missing and leaves the field as it was.
void Take(const Json& obj, const std::string& key, std::string& field) {
  if (const Json* v = Member(obj, key); v && v->is_string()) field = v->get<std::string>();
}
void Take(const Json& obj, const std::string& key, bool& field) {
  if (const Json* v = Member(obj, key); v && v->is_boolean()) field = v->get<bool>();
}

// Anything but an array gives an empty list. The output has one record per array item, in the same
// order.
template <class Record, class Fill>
std::vector<Record> DecodeList(const Json& v, Fill fill) {
  std::vector<Record> out;
  if (!v.is_array()) return out;
  for (const Json& item : v) {
    Record r;
    // A member that is no object still takes its place, as an empty record.
    if (item.is_object()) fill(item, r);
    out.push_back(std::move(r));
  }
  return out;
}

// For calls whose reply body is of no interest: only success or the error text is kept.
std::expected<void, std::string> Drop(std::expected<Json, std::string> reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace

OJson ToJson(const Feed& f) {
  OJson j = {{"url", f.URL}, {"feedTitle", f.FeedTitle}};
  if (!f.SiteURL.empty()) j["siteUrl"] = f.SiteURL;
  if (!f.Error.empty()) j["error"] = f.Error;
  return j;
}

// Empty optional fields are left out altogether, and hidden appears only when true, so a missing
// member stands for the default. The ordered type keeps members in the order they are added here.
OJson ToJson(const Link& l) {
  OJson j = {{"name", l.Name}, {"url", l.URL}};
  if (!l.Description.empty()) j["description"] = l.Description;
  if (!l.Image.empty()) j["image"] = l.Image;
  if (l.Hidden) j["hidden"] = true;
  if (!l.RSS.empty()) j["rss"] = l.RSS;
  if (!l.AddedAt.empty()) j["addedAt"] = l.AddedAt;
  return j;
}

std::string Encode(const OJson& v) {
  // The replace handler turns invalid UTF-8 into U+FFFD. The default handler would throw on it.
  const std::string plain = v.dump(-1, ' ', false, OJson::error_handler_t::replace);
  // Outside strings compact JSON holds none of the three characters, so each
  // one found is inside a string and may be written as an escape.
  std::string out;
  out.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// Escapes the UTF-8 bytes one by one, in the form style where a space becomes "+". "a b&中" gives
// "a+b%26%E4%B8%AD".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<Json, std::string> rssFetch(std::string_view path, std::string_view method,
                                          const std::optional<OJson>& body) {
  std::string address = config::RSS_API_BASE + std::string(path);
  if (const std::string& token = config::RSS_API_TOKEN; !token.empty()) {
    size_t q = address.find('?');
    const size_t hash = address.find('#');
    std::string_view query;
    if (q != std::string::npos && (hash == std::string::npos || q < hash)) {
      query = std::string_view(address).substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
    }
    std::string head = address.substr(0, std::min(q, hash));
    address = head + "?" + WithToken(query, token);
  }
  httpclient::Request req;
  req.verb = std::string(method);
  req.url = std::move(address);
  req.total_ms = kTotalMs;
  req.stall_ms = kStallMs;
  req.max_reply_bytes = kMaxReplyBytes;
  if (req.verb == "POST" || req.verb == "PUT") {
    // Without a body given, an empty one (Content-Length: 0) and no type.
    req.body = body ? Encode(*body) : std::string();
    if (body) req.headers.push_back({"Content-Type", "application/json"});
  }
  auto reply = httpclient::Send(req);
  if (!reply) return std::unexpected(Masked(std::move(reply.error().text)));
  return detail::ReadReply(reply->status, reply->body);
}

// Judges the status before the body. Status 404 with {"error": "no feed"} gives "RSS API error:
// 404: no feed"; without a usable reason the status stands alone.
std::expected<Json, std::string> detail::ReadReply(long status, std::string_view reply) {
  Json decoded = Json::parse(reply, nullptr, /*allow_exceptions=*/false);
  const bool object = !decoded.is_discarded() && (decoded.is_object() || decoded.is_null());
  if (status < 200 || status > 299) {
    // The backend refused: say so, with its own reason when it gives one.
    std::string err = ErrorFor(status);
    if (object && decoded.is_object()) {
      if (auto it = decoded.find("error"); it != decoded.end() && it->is_string()) {
        err += ": " + Masked(it->get<std::string>());
      }
    }
    return std::unexpected(err);
  }
  // A success status with a body that is no JSON object, such as an array or plain text, is still
  // an error, reported with that status.
  if (!object) return std::unexpected(ErrorFor(status));
  // A null reply becomes an empty object, so callers can look up members without a check of their
  // own.
  if (decoded.is_null()) return Json::object();
  return decoded;
}

std::vector<Feed> DecodeFeeds(const Json& v) {
  return DecodeList<Feed>(v, [](const Json& o, Feed& f) {
    Take(o, "url", f.URL);
    Take(o, "feedTitle", f.FeedTitle);
    Take(o, "siteUrl", f.SiteURL);
    Take(o, "error", f.Error);
  });
}

std::vector<Link> DecodeLinks(const Json& v) {
  return DecodeList<Link>(v, [](const Json& o, Link& l) {
    Take(o, "name", l.Name);
    Take(o, "url", l.URL);
    Take(o, "description", l.Description);
    Take(o, "image", l.Image);
    Take(o, "hidden", l.Hidden);
    Take(o, "rss", l.RSS);
    Take(o, "addedAt", l.AddedAt);
  });
}

std::expected<std::vector<Feed>, std::string> GetFeeds() {
  auto reply = rssFetch("/api/rss/feeds", "GET");
  if (!reply) return std::unexpected(std::move(reply.error()));
  // A reply without this member means no feeds and is not an error.
  auto it = reply->find("feeds");
  return it == reply->end() ? std::vector<Feed>{} : DecodeFeeds(*it);
}

std::expected<void, std::string> AddFeed(std::string_view feedURL, std::string_view feedTitle) {
  return Drop(rssFetch("/api/rss/feeds", "POST", OJson{{"feedTitle", feedTitle}, {"url", feedURL}}));
}

// The address is escaped before it joins the path, so an "&" or "#" in it stays part of the url
// parameter when the token is added.
std::expected<void, std::string> DeleteFeed(std::string_view feedURL) {
  return Drop(rssFetch("/api/rss/feeds?url=" + QueryEscape(feedURL), "DELETE"));
}

std::expected<std::vector<Link>, std::string> GetLinks(bool all) {
  auto reply = rssFetch(all ? "/api/rss/links?all=1" : "/api/rss/links", "GET");
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto it = reply->find("links");
  return it == reply->end() ? std::vector<Link>{} : DecodeLinks(*it);
}

std::expected<void, std::string> AddLink(const Link& link) {
  return Drop(rssFetch("/api/rss/links", "POST", ToJson(link)));
}

// Sends the members of data as they are, plus oldURL to name the link to change. If data is no
// object, oldUrl is the only member sent.
std::expected<void, std::string> UpdateLink(std::string_view oldURL, const Json& data) {
  // A plain json object keeps its members in ascending order of key.
  Json members = Json::object();
  if (data.is_object()) {
    for (auto it = data.begin(); it != data.end(); ++it) {
      // The argument decides which link is meant, so an oldUrl inside data is passed over.
      if (it.key() != "oldUrl") members[it.key()] = it.value();
    }
  }
  members["oldUrl"] = oldURL;
  // The ordered copy takes its members in the sorted order of the plain object.
  return Drop(rssFetch("/api/rss/links", "PUT", OJson(members)));
}

std::expected<void, std::string> DeleteLink(std::string_view linkURL) {
  return Drop(rssFetch("/api/rss/links?url=" + QueryEscape(linkURL), "DELETE"));
}

}  // namespace corveldesk::rssapi

// The client of the backend's feed and friend-link API. Every request goes to
// RSS_API_BASE + path over the process's shared HTTP client, carries
// RSS_API_TOKEN (when set) as the query parameter "token", and must be
// answered with a JSON object. Failures are error values, never log lines;
// an error text never holds the token.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corveldesk::rssapi {

// One followed feed.
struct Feed {
  std::string URL;        // "url"
  std::string FeedTitle;  // "feedTitle"
  std::string SiteURL;    // "siteUrl", left out when empty
  std::string Error;      // "error", left out when empty: the backend's error for this feed
};

// One friend link; its URL identifies it.
struct Link {
  std::string Name;         // "name"
  std::string URL;          // "url"
  std::string Description;  // "description", left out when empty
  std::string Image;        // "image", left out when empty
  bool Hidden = false;      // "hidden", left out when false
  std::string RSS;          // "rss", left out when empty
  std::string AddedAt;      // "addedAt", left out when empty
};

// The records as JSON objects, members in field order, optional ones left out.
nlohmann::ordered_json ToJson(const Feed& f);
nlohmann::ordered_json ToJson(const Link& l);

// Compact JSON with <, > and & written as \u003c, \u003e, \u0026; invalid
// UTF-8 becomes U+FFFD.
std::string Encode(const nlohmann::ordered_json& v);

// A query component: letters, digits and -_.~ stay, space becomes '+',
// every other byte %XX (upper-case hex).
std::string QueryEscape(std::string_view s);

// One API request: method to RSS_API_BASE + path (a query may follow the
// path), body sent as JSON for POST and PUT. A 2xx reply must be a JSON
// object (null counts as an empty one), else "RSS API error: <status>". Any
// other status fails with "RSS API error: <status>", followed by ": " and the
// reply's "error" member when it is text. Transport faults fail with the
// HTTP client's "<METHOD> <origin>: <cause>". A request ends within 15 s in
// all and is abandoned after 10 s without a byte; a reply over 8 MiB is
// abandoned ("reply larger than 8 MiB"). A loopback address is never reached
// through a proxy.
std::expected<nlohmann::json, std::string> rssFetch(std::string_view path, std::string_view method,
                                                    const std::optional<nlohmann::ordered_json>& body = std::nullopt);

// GET /api/rss/feeds: the member "feeds", decoded leniently (keys matched
// exactly, else regardless of case; values of the wrong type leave a field
// empty); a missing or null member is an empty list.
std::expected<std::vector<Feed>, std::string> GetFeeds();
// POST /api/rss/feeds {"feedTitle","url"}.
std::expected<void, std::string> AddFeed(std::string_view feedURL, std::string_view feedTitle);
// DELETE /api/rss/feeds?url=<escaped>.
std::expected<void, std::string> DeleteFeed(std::string_view feedURL);
// GET /api/rss/links (with ?all=1 to include hidden links), decoded as GetFeeds.
std::expected<std::vector<Link>, std::string> GetLinks(bool all);
// POST /api/rss/links with the record.
std::expected<void, std::string> AddLink(const Link& link);
// PUT /api/rss/links: "oldUrl" = oldURL and every member of data (an object)
// except "oldUrl", in ascending order of key.
std::expected<void, std::string> UpdateLink(std::string_view oldURL, const nlohmann::json& data);
// DELETE /api/rss/links?url=<escaped>.
std::expected<void, std::string> DeleteLink(std::string_view linkURL);

// The lenient list decoding of GetFeeds and GetLinks, for any JSON value.
std::vector<Feed> DecodeFeeds(const nlohmann::json& v);
std::vector<Link> DecodeLinks(const nlohmann::json& v);

namespace detail {
// How rssFetch reads a reply that came: its HTTP status and body, judged as
// described there.
std::expected<nlohmann::json, std::string> ReadReply(long status, std::string_view body);
}  // namespace detail

}  // namespace corveldesk::rssapi

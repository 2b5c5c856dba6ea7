// The backend API client's reading of replies over arbitrary bytes and HTTP
// statuses, and the lenient decoding of the feed and link lists. A refusal
// is always "RSS API error: <status>"; a 2xx reply is taken exactly when it
// is a JSON object or null; a decoded record written out by the client and
// decoded again is the same record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "corveldesk/internal/rssapi/rssapi.hpp"

namespace rss = corveldesk::rssapi;
using Json = nlohmann::json;

namespace {

bool same(const rss::Feed& a, const rss::Feed& b) {
  return a.URL == b.URL && a.FeedTitle == b.FeedTitle && a.SiteURL == b.SiteURL && a.Error == b.Error;
}
bool same(const rss::Link& a, const rss::Link& b) {
  return a.Name == b.Name && a.URL == b.URL && a.Description == b.Description && a.Image == b.Image &&
         a.Hidden == b.Hidden && a.RSS == b.RSS && a.AddedAt == b.AddedAt;
}

// Each record through the client's own encoding and back.
template <class Record, class Decode>
void roundTrip(const std::vector<Record>& records, Decode decode) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Record& r : records) list.push_back(rss::ToJson(r));
  Json back = Json::parse(rss::Encode(list), nullptr, false);
  if (back.is_discarded()) __builtin_trap();
  std::vector<Record> again = decode(back);
  if (again.size() != records.size()) __builtin_trap();
  for (size_t i = 0; i < records.size(); ++i) {
    if (!same(records[i], again[i])) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const long status = in.ConsumeIntegralInRange<long>(0, 999);
  const std::string body = in.ConsumeRemainingBytesAsString();

  auto reply = rss::detail::ReadReply(status, body);
  const Json parsed = Json::parse(body, nullptr, false);
  const bool objectOrNull = !parsed.is_discarded() && (parsed.is_object() || parsed.is_null());
  if (status < 200 || status > 299) {
    if (reply || !reply.error().starts_with("RSS API error: " + std::to_string(status))) __builtin_trap();
    return 0;
  }
  if (reply.has_value() != objectOrNull) __builtin_trap();
  if (!reply) {
    if (reply.error() != "RSS API error: " + std::to_string(status)) __builtin_trap();
    return 0;
  }
  if (!reply->is_object()) __builtin_trap();

  for (const char* member : {"feeds", "links"}) {
    auto it = reply->find(member);
    const Json& list = it == reply->end() ? Json() : *it;
    auto feeds = rss::DecodeFeeds(list);
    auto links = rss::DecodeLinks(list);
    if (feeds.size() != (list.is_array() ? list.size() : 0) || links.size() != feeds.size()) __builtin_trap();
    roundTrip(feeds, rss::DecodeFeeds);
    roundTrip(links, rss::DecodeLinks);
  }
  return 0;
}

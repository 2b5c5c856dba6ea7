// The bot's way into the backend's feed and friend-link API: one replaceable
// value per operation, each starting out as the operation itself. A test may
// swap one; the bot never does. Same arguments, results and failures as the
// client's.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corveldesk/internal/rssapi/rssapi.hpp"

namespace corveldesk::pkg::rssapi {

using Feed = ::corveldesk::rssapi::Feed;
using Link = ::corveldesk::rssapi::Link;

inline std::function<std::expected<std::vector<Feed>, std::string>()> GetFeeds = ::corveldesk::rssapi::GetFeeds;
inline std::function<std::expected<void, std::string>(std::string_view, std::string_view)> AddFeed =
    ::corveldesk::rssapi::AddFeed;
inline std::function<std::expected<void, std::string>(std::string_view)> DeleteFeed = ::corveldesk::rssapi::DeleteFeed;
inline std::function<std::expected<std::vector<Link>, std::string>(bool)> GetLinks = ::corveldesk::rssapi::GetLinks;
inline std::function<std::expected<void, std::string>(const Link&)> AddLink = ::corveldesk::rssapi::AddLink;
inline std::function<std::expected<void, std::string>(std::string_view, const nlohmann::json&)> UpdateLink =
    ::corveldesk::rssapi::UpdateLink;
inline std::function<std::expected<void, std::string>(std::string_view)> DeleteLink = ::corveldesk::rssapi::DeleteLink;

}  // namespace corveldesk::pkg::rssapi

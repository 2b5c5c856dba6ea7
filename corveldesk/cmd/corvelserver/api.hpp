// The backend's HTTP face: the page at "/" and the feed and friend-link API.
//
//   GET    /api/rss/feeds              -> {"feeds":[Feed...]}
//   POST   /api/rss/feeds   {"url","feedTitle"?,"siteUrl"?}           -> {"ok":true}
//   DELETE /api/rss/feeds?url=U        -> {"ok":true}
//   GET    /api/rss/links[?all=1]      -> {"links":[Link...]}; hidden ones only with all=1
//   POST   /api/rss/links   Link record ("url" required)               -> {"ok":true}
//   PUT    /api/rss/links   {"oldUrl", members to change...}           -> {"ok":true}
//   DELETE /api/rss/links?url=U        -> {"ok":true}
//
// Faults answer {"error":"..."}: 400 for a body that is no JSON object, a
// missing url or a member of the wrong type, 404 for an unknown feed or
// link, 409 for an address that is already there, 401 {"error":"unauthorized"}
// when a token is configured and the request's `token` parameter is not it,
// 405 for another method on a known path, 500 when the data cannot be saved.
#pragma once

#include <functional>
#include <string>

#include <httplib.h>

#include "corveldesk/cmd/corvelserver/store.hpp"

namespace corveldesk::server {

// Adds the routes to svr. An empty token leaves the API open. log receives
// one line per API request (method, path without its query, status) and
// never the token.
void InstallRoutes(httplib::Server& svr, Store& store, std::string token,
                   std::function<void(const std::string&)> log);

// The page at "/": visible friend links and followed feeds, everything that
// came from a client HTML-escaped.
std::string RenderPage(const Data& data);

// True when a and b are equal; the time taken depends only on the length
// of a (the client's), not on where the two differ.
bool SameToken(std::string_view a, std::string_view b);

}  // namespace corveldesk::server

// Routing of the probe: a request target becomes a percent-decoded path and
// a raw query; a path not in clean form is redirected to its cleaned form,
// a clean one goes to the route whose pattern matches it best, and anything
// else is not found.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pathecho/httpd/httpd.hpp"

namespace pathecho::echo {

// Valid while the route runs: the text is the server's and the router's.
struct Request {
  std::string_view method;  // as received
  std::string_view path;    // percent-decoded and clean, without the query
  std::string_view query;   // raw, without the "?"
};

using Route = std::function<httpd::Response(const Request&)>;

// Decodes every %XX escape ("+" stays "+"); nullopt for a malformed escape
// such as "%4" or "%zz".
std::optional<std::string> PercentDecode(std::string_view s);
// The same, appended to out; false (out then holds a part) for a malformed escape.
bool AppendPercentDecoded(std::string& out, std::string_view s);

// The clean form of a URL path: a leading "/", no empty or "." segments,
// ".." resolved (never above the root), and a trailing "/" kept when the
// path had one. "" becomes "/".
std::string CleanUrlPath(std::string_view path);
// CleanUrlPath(path) == path, without building the clean form.
bool IsCleanUrlPath(std::string_view path);

// Escapes the bytes that may not stand in a URL path as %XX, so a cleaned,
// decoded path can go back into a Location header.
std::string EscapeUrlPath(std::string_view path);

// s as a JSON string literal, quotes included, with standard escaping;
// bytes that are no valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view s);
// JsonString(s) appended to out.
void AppendJsonString(std::string& out, std::string_view s);

// 200 with content_type "application/json" and the body
// {"handler":"<handler>","path":<path as JSON string>}.
httpd::Response EchoReply(std::string_view handler, std::string_view path);

// 404 with content_type "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff" and the body "404 page not found\n".
httpd::Response NotFound();

class Mux {
 public:
  // A pattern ending in "/" matches that path and every path below it; any
  // other pattern matches only itself. The longest matching pattern wins.
  void Handle(std::string pattern, Route route);

  // One answer per request: 400 for a target that is no path or has a
  // malformed escape, 301 to the cleaned path (query kept) for an unclean
  // one, else the matching route's reply or NotFound(). "*" is not found.
  // The route's path lives in a buffer of the calling thread's, so a route
  // must not call Serve itself.
  httpd::Response Serve(const httpd::Request& req) const;

 private:
  std::vector<std::pair<std::string, Route>> routes_;
};

}  // namespace pathecho::echo

/*
 * Turns HTTP requests into reads and changes of one shared Store and answers in JSON, apart from
 * the HTML page at "/". A request passes the token check first, then a per-path table picks the
 * handler by method, and unmatched paths fall to a 404. Reading handlers work on a Snapshot;
 * changing ones validate the request first and then do lookup and edit inside a single
 * Store::Change call, whose optional Fault becomes the reply. The routes keep a reference to the
 * Store, so it must outlive the server.
 */
#include "corveldesk/cmd/corvelserver/api.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/platform.hpp"

namespace corveldesk::server {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kJSONType = "application/json; charset=utf-8";

void Reply(httplib::Response& res, int status, const ojson& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJSONType);
}

void ReplyError(httplib::Response& res, int status, const std::string& message) {
  Reply(res, status, ojson{{"error", message}});
}

void ReplyOK(httplib::Response& res) { Reply(res, 200, ojson{{"ok", true}}); }

// Change yields no Fault on success, so nullopt is the only way to the ok reply.
void ReplyFault(httplib::Response& res, const std::optional<Fault>& fault) {
  if (fault) {
    ReplyError(res, fault->status, fault->message);
  } else {
    ReplyOK(res);
  }
}

// The request body as a JSON object; nullopt (and the answer sent) otherwise.
std::optional<json> BodyObject(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object either, so
  // one test covers broken JSON, arrays, strings and null.
  json j = json::parse(req.body, nullptr, false);
  if (!j.is_object()) {
    ReplyError(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// "2026-03-01T09:30:00+08:00": when a link was added, in local time.
std::string NowRFC3339() {
  const platform::LocalTime lt = platform::ToLocal(std::chrono::system_clock::now());
  // The sign is printed separately, so the minutes come from the absolute offset: -12600 s gives
  // 210 minutes and prints as "-03:30".
  const int off_min = (lt.offset_s < 0 ? -lt.offset_s : lt.offset_s) / 60;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                lt.minute, lt.second, lt.offset_s < 0 ? '-' : '+', off_min / 60, off_min % 60);
  return buf;
}

template <class Record>
auto FindURL(std::vector<Record>& list, std::string_view url) {
  return std::find_if(list.begin(), list.end(), [url](const Record& r) { return r.URL == url; });
}

// ---- feeds --------------------------------------------------------------------

void GetFeeds(Store& store, const httplib::Request&, httplib::Response& res) {
  // Holding the snapshot in a local keeps the data alive for the whole loop.
  auto data = store.Snapshot();
  ojson feeds = ojson::array();
  for (const Feed& f : data->Feeds) feeds.push_back(ToJSON(f));
  Reply(res, 200, ojson{{"feeds", std::move(feeds)}});
}

void AddFeed(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto body = BodyObject(req, res);
  if (!body) return;
  auto feed = FeedFromJSON(*body);
  if (!feed) return ReplyError(res, 400, feed.error());
  if (feed->URL.empty()) return ReplyError(res, 400, "missing url");
  // The error member is the backend's own report about a feed, not the client's.
  feed->Error.clear();
  ReplyFault(res, store.Change([&](Data& d) -> std::optional<Fault> {
    // The duplicate test runs in the same Change call as the append, so both see the same Data;
    // tested outside, two equal requests could both pass.
    if (FindURL(d.Feeds, feed->URL) != d.Feeds.end()) return Fault{409, "feed already exists"};
    d.Feeds.push_back(*feed);
    return std::nullopt;
  }));
}

void DeleteFeed(Store& store, const httplib::Request& req, httplib::Response& res) {
  const std::string url = req.get_param_value("url");
  if (url.empty()) return ReplyError(res, 400, "missing url");
  ReplyFault(res, store.Change([&](Data& d) -> std::optional<Fault> {
    auto it = FindURL(d.Feeds, url);
    if (it == d.Feeds.end()) return Fault{404, "feed not found"};
    d.Feeds.erase(it);
    return std::nullopt;
  }));
}

// ---- links --------------------------------------------------------------------

void GetLinks(Store& store, const httplib::Request& req, httplib::Response& res) {
  const std::string all = req.get_param_value("all");
  // Only these two exact spellings count; all=0, all=TRUE or a missing parameter leave the hidden
  // links out.
  const bool with_hidden = all == "1" || all == "true";
  auto data = store.Snapshot();
  ojson links = ojson::array();
  for (const Link& l : data->Links) {
    if (with_hidden || !l.Hidden) links.push_back(ToJSON(l));
  }
  Reply(res, 200, ojson{{"links", std::move(links)}});
}

void AddLink(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto body = BodyObject(req, res);
  if (!body) return;
  auto link = LinkFromJSON(*body);
  if (!link) return ReplyError(res, 400, link.error());
  if (link->URL.empty()) return ReplyError(res, 400, "missing url");
  // A time sent by the client is kept; only a missing or empty one is filled in.
  if (link->AddedAt.empty()) link->AddedAt = NowRFC3339();
  ReplyFault(res, store.Change([&](Data& d) -> std::optional<Fault> {
    if (FindURL(d.Links, link->URL) != d.Links.end()) return Fault{409, "link already exists"};
    d.Links.push_back(*link);
    return std::nullopt;
  }));
}

// Changes the members the body names; the others keep their values.
void UpdateLink(Store& store, const httplib::Request& req, httplib::Response& res) {
  auto body = BodyObject(req, res);
  if (!body) return;
  auto old_url = body->find("oldUrl");
  // The order matters: get_ref throws on a value that is not a string, so the type is tested
  // before the text is looked at.
  if (old_url == body->end() || !old_url->is_string() || old_url->get_ref<const std::string&>().empty()) {
    return ReplyError(res, 400, "missing oldUrl");
  }
  // Type checks before anything is looked up, so a bad body is a 400 always.
  json members = *body;
  // The erase works on a copy, so old_url, which points into body, stays valid for the read below.
  members.erase("oldUrl");
  // Only the outcome is used here. A body without url passes, which is why an empty one gets its
  // own test next.
  if (auto checked = LinkFromJSON(members); !checked) return ReplyError(res, 400, checked.error());
  if (auto url = members.find("url"); url != members.end() && url->is_string() && url->get<std::string>().empty()) {
    return ReplyError(res, 400, "missing url");
  }
  const std::string from = old_url->get<std::string>();
  ReplyFault(res, store.Change([&](Data& d) -> std::optional<Fault> {
    auto it = FindURL(d.Links, from);
    if (it == d.Links.end()) return Fault{404, "link not found"};
    // The stored record is written out as JSON, overlaid with the named members and parsed again.
    // With {"hidden":true} in the body, name, url and the rest come from the record and only
    // hidden is new.
    json merged = ToJSON(*it);
    for (auto& [key, value] : members.items()) {
      // A null member counts as not named and leaves the stored value alone.
      if (!value.is_null()) merged[key] = value;
    }
    auto changed = LinkFromJSON(merged);
    if (!changed) return Fault{400, changed.error()};
    // A link that keeps its address would find itself in the list, so the search runs only when
    // the address changes. The record is replaced after this last check, so a Fault leaves it as
    // it was.
    if (changed->URL != from && FindURL(d.Links, changed->URL) != d.Links.end()) {
      return Fault{409, "link already exists"};
    }
    *it = std::move(*changed);
    return std::nullopt;
  }));
}

void DeleteLink(Store& store, const httplib::Request& req, httplib::Response& res) {
  const std::string url = req.get_param_value("url");
  if (url.empty()) return ReplyError(res, 400, "missing url");
  ReplyFault(res, store.Change([&](Data& d) -> std::optional<Fault> {
    auto it = FindURL(d.Links, url);
    if (it == d.Links.end()) return Fault{404, "link not found"};
    d.Links.erase(it);
    return std::nullopt;
  }));
}

using Handler = void (*)(Store&, const httplib::Request&, httplib::Response&);

}  // namespace

bool SameToken(std::string_view a, std::string_view b) {
  // Every byte of a is compared (against a byte of b, or against itself
  // once b is used up), so a guess learns nothing from how long it took.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // Differences pile up in diff without an early exit. For a = "abc" and b = "ab" diff starts at
  // 1, and the last byte is set against its own complement, which adds 0xFF.
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char other = i < b.size() ? static_cast<unsigned char>(b[i]) : static_cast<unsigned char>(~a[i]);
    diff |= static_cast<unsigned char>(a[i]) ^ other;
  }
  return diff == 0;
}

void InstallRoutes(httplib::Server& svr, Store& store, std::string token,
                   std::function<void(const std::string&)> log) {
  // The slash keeps a path such as "/apix" out. Unregistered paths below /api/ count as API too,
  // so without the token they get 401 and not 404.
  auto is_api = [](const std::string& path) { return path == "/api" || path.starts_with("/api/"); };

  svr.set_pre_routing_handler([token, is_api](const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets routing go on; Handled, returned below, ends the request with the reply
    // already set.
    if (token.empty() || !is_api(req.path)) return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_param("token") && SameToken(req.get_param_value("token"), token)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    ReplyError(res, 401, "unauthorized");
    return httplib::Server::HandlerResponse::Handled;
  });
  // req.path carries no query, so the token never reaches the log.
  svr.set_logger([log, is_api](const httplib::Request& req, const httplib::Response& res) {
    if (is_api(req.path)) log(req.method + " " + req.path + " -> " + std::to_string(res.status));
  });

  svr.Get("/", [&store](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    // The snapshot temporary lives until the end of this statement, so RenderPage can read it by
    // reference.
    res.set_content(RenderPage(*store.Snapshot()), "text/html; charset=utf-8");
  });

  // Each API path answers its methods and 405 to the others.
  const std::map<std::string, std::map<std::string, Handler>> api = {
      {"/api/rss/feeds", {{"GET", GetFeeds}, {"POST", AddFeed}, {"DELETE", DeleteFeed}}},
      {"/api/rss/links", {{"GET", GetLinks}, {"POST", AddLink}, {"PUT", UpdateLink}, {"DELETE", DeleteLink}}},
  };
  for (const auto& [path, methods] : api) {
    auto dispatch = [&store, methods](const httplib::Request& req, httplib::Response& res) {
      // httplib sends HEAD requests through the Get routes but leaves req.method as "HEAD", which
      // the table does not list.
      auto it = methods.find(req.method == "HEAD" ? std::string("GET") : req.method);
      if (it == methods.end()) return ReplyError(res, 405, "method not allowed");
      it->second(store, req, res);
    };
    // Registered for methods the table lacks as well, since only dispatch answers 405; without the
    // Patch line a PATCH would reach the catch-all and get 404.
    svr.Get(path, dispatch);
    svr.Post(path, dispatch);
    svr.Put(path, dispatch);
    svr.Delete(path, dispatch);
    svr.Patch(path, dispatch);
  }
  auto not_found = [](const httplib::Request&, httplib::Response& res) { ReplyError(res, 404, "not found"); };
  // httplib takes the first matching pattern in order of registration, so the catch-alls must come
  // after the real paths.
  svr.Get(".*", not_found);
  svr.Post(".*", not_found);
  svr.Put(".*", not_found);
  svr.Delete(".*", not_found);
  svr.Patch(".*", not_found);
}

}  // namespace corveldesk::server

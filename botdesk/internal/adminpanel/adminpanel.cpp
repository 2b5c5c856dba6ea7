#include "botdesk/internal/adminpanel/adminpanel.hpp"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "text/text.hpp"

namespace botdesk::adminpanel {

namespace {

// Set once by Init before CreateControlServer; read only afterwards.
int g_corvelPort = 8016;
int g_controlPort = 8017;
std::string g_siteDomain = "localhost:1313";

constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kJSON = "application/json";

detail::Response JSONResponse(int status, const Json& value) {
  return {.status = status, .content_type = kJSON, .body = detail::EncodeJSON(value)};
}

}  // namespace

void Init(int corvelPort, int controlPort, std::string siteDomain) {
  g_corvelPort = corvelPort;
  g_controlPort = controlPort;
  g_siteDomain = std::move(siteDomain);
}

namespace detail {

std::string EncodeJSON(const Json& value) {
  // nlohmann's objects are ordered maps, so keys already come out ascending.
  std::string dumped = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size() + 1);
  // Outside strings a dump holds none of these, so a plain replacement is exact.
  for (char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

std::string BuildPage(std::string_view tmpl, int corvelPort, std::string_view siteDomain) {
  std::string url(siteDomain);
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  // Longer names first where one could be a prefix of another.
  const std::pair<std::string_view, std::string> subs[] = {
      {"CORVEL_SITE_DOMAIN", text::EscapeMarkup(siteDomain)},
      {"CORVEL_SITE_URL", text::EscapeMarkup(url)},
      {"CORVEL_PORT", std::to_string(corvelPort)},
  };
  std::string out;
  out.reserve(tmpl.size() + 64);
  size_t i = 0;
  while (i < tmpl.size()) {
    bool replaced = false;
    if (tmpl[i] == 'C') {
      for (const auto& [name, value] : subs) {
        if (tmpl.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

Handler::Handler(std::string page, int corvelPort, int controlPort, Backend backend)
    : page_(std::move(page)),
      corvelPort_(corvelPort),
      ownOrigins_{"http://127.0.0.1:" + std::to_string(controlPort), "http://localhost:" + std::to_string(controlPort)},
      backend_(std::move(backend)) {}

// Any page the person visits may post a form or a script to the loopback
// panel; a browser names that page in Origin, so only the panel's own page
// (and tools that send no Origin) may start or stop the backend.
bool Handler::ForeignOrigin(const Request& req) const {
  for (const auto& origin : req.origins) {
    if (origin != ownOrigins_[0] && origin != ownOrigins_[1]) return true;
  }
  return false;
}

Response Handler::operator()(const Request& req) const {
  Response res;
  if (req.path == "/") {
    res = {.status = 200, .content_type = kHTML, .body = page_};
  } else if (req.path == "/status") {
    Json status = backend_.status();
    status["ip"] = backend_.lanIP();
    status["port"] = corvelPort_;
    res = JSONResponse(200, status);
  } else if (req.path == "/start" || req.path == "/stop") {
    if (req.method != "POST") {
      res = {.status = 404,
             .content_type = "text/plain; charset=utf-8",
             .body = "404 page not found\n",
             .headers = {{"X-Content-Type-Options", "nosniff"}}};
    } else if (ForeignOrigin(req)) {
      res = JSONResponse(403, Json{{"error", "forbidden"}});
    } else if (req.path == "/start") {
      res = JSONResponse(200, backend_.start());
    } else {
      res = JSONResponse(200, Json{{"ok", backend_.stop()}});
    }
  } else if (req.path == "/health") {
    res = JSONResponse(200, Json{{"ok", true}});
  } else if (req.path == "/ip") {
    res = JSONResponse(200, Json{{"ip", backend_.lanIP()}, {"port", corvelPort_}});
  } else {
    res = JSONResponse(404, Json{{"error", "not found"}});
  }
  res.headers.insert(res.headers.begin(), {"Access-Control-Allow-Origin", "*"});
  return res;
}

}  // namespace detail

// ---- the server ----------------------------------------------------------------

struct ControlServer::Impl {
  httplib::Server server;
  int port = 0;
  std::intptr_t sock = -1;  // the listening socket, once made
  std::mutex mu;  // guards closed and bound
  bool closed = false;
  bool bound = false;
  std::atomic<bool> ended{false};  // the run has left its accept loop
};

ControlServer::ControlServer(std::unique_ptr<Impl> impl, std::string addr)
    : impl_(std::move(impl)), addr_(std::move(addr)) {}

ControlServer::~ControlServer() = default;

std::string ControlServer::ListenAndServe() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return std::string(kServerClosed);
    platform::ClearSocketError();
    if (!s.server.bind_to_port("127.0.0.1", s.port)) {
      // The library reports only false; the failed bind left its cause behind.
      const std::string cause = platform::SocketErrorText();
      return "listen tcp " + addr_ + ": " + (cause.empty() ? "cannot bind" : cause);
    }
    s.bound = true;
    // Many clients connecting at once would overflow the library's queue of 5.
    (void)platform::WidenListenQueue(s.sock);
  }
  bool stopped = s.server.listen_after_bind();
  s.ended = true;
  std::lock_guard lock(s.mu);
  if (s.closed) return std::string(kServerClosed);
  return "accept tcp " + addr_ + (stopped ? ": listener stopped" : ": listener failed");
}

void ControlServer::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    if (!s.bound) return;  // the run, if it comes, sees closed and ends
  }
  // A stop before the run has entered its accept loop would be lost, so wait
  // for that moment (microseconds after the bind).
  while (!s.server.is_running() && !s.ended) std::this_thread::yield();
  s.server.stop();
}

namespace detail {

std::unique_ptr<ControlServer> NewControlServer(Handler handler, int port) {
  auto impl = std::make_unique<ControlServer::Impl>();
  impl->port = port;
  // The library's default adds SO_REUSEPORT, which lets a second program bind
  // the same port and share its connections; a taken port must fail instead.
  impl->server.set_socket_options([raw = impl.get()](socket_t sock) {
    raw->sock = sock;
    (void)platform::SetListenerOptions(sock);
  });
  // Each answer closes its connection. The library serves a connection on
  // one of its few workers for as long as it is kept open (5 s idle), so a
  // handful of polling pages that keep theirs held every worker, and the
  // user's Stop waited seconds for one. New loopback connections cost little.
  impl->server.set_keep_alive_max_count(1);
  // One handler (and one copy of the page) behind every route.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto serve = [shared](const httplib::Request& req, httplib::Response& res) {
    Request r{.method = req.method, .path = req.path, .origins = {}};
    auto [from, to] = req.headers.equal_range("Origin");
    for (auto it = from; it != to; ++it) r.origins.push_back(it->second);
    Response out = (*shared)(r);
    // The library would cut every body to a requested Range and still say
    // 200; the endpoints always answer whole. The request is the library's
    // own mutable object, handed over as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = out.status;
    for (auto& [key, value] : out.headers) {
      res.headers.erase(key);  // the default headers are already in place
      res.set_header(key, value);
    }
    res.set_content(std::move(out.body), out.content_type.c_str());
  };
  // A request without Content-Length or Transfer-Encoding has no body, but
  // the library would wait for the peer to close before routing it (a bare
  // `curl -X POST` got a 400 after 5 s), so such requests are answered before
  // any body is read. Requests with a body reach the routes below once it is read.
  impl->server.set_pre_routing_handler([serve](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    serve(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Also on the library's own answers to requests it cannot parse.
  impl->server.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
  // One catch-all route per method the library routes; [\s\S] so that a
  // decoded line break in a path still reaches the table.
  const std::string all = R"([\s\S]*)";
  impl->server.Get(all, serve);
  impl->server.Post(all, serve);
  impl->server.Put(all, serve);
  impl->server.Patch(all, serve);
  impl->server.Delete(all, serve);
  impl->server.Options(all, serve);
  return std::make_unique<ControlServer>(std::move(impl), "127.0.0.1:" + std::to_string(port));
}

}  // namespace detail

std::unique_ptr<ControlServer> CreateControlServer() {
  detail::Handler handler(detail::BuildPage(detail::EmbeddedPage(), g_corvelPort, g_siteDomain), g_corvelPort,
                          g_controlPort, detail::DefaultBackend());
  auto srv = detail::NewControlServer(std::move(handler), g_controlPort);
  std::string line = "[control] http://" + srv->addr() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return srv;
}

}  // namespace botdesk::adminpanel

#include "botdesk/internal/adminpanel/adminpanel.hpp"

#include <cstdio>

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
      ownHosts_{"127.0.0.1:" + std::to_string(controlPort), "localhost:" + std::to_string(controlPort)},
      backend_(std::move(backend)) {}

bool Handler::OwnHost(const Request& req) const {
  if (req.hosts.size() != 1) return false;
  std::string host = req.hosts[0];
  // Host names compare without regard to case.
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return host == ownHosts_[0] || host == ownHosts_[1];
}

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
  if (!OwnHost(req)) {
    res = JSONResponse(403, Json{{"error", "forbidden"}});
  } else if (req.path == "/") {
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
  // Only the panel's own page may read an answer from a script; the page
  // itself is of the same origin and needs none. Other pages read nothing,
  // neither the state nor /ip's LAN address.
  if (req.origins.size() == 1 && (req.origins[0] == ownOrigins_[0] || req.origins[0] == ownOrigins_[1])) {
    res.headers.insert(res.headers.begin(), {"Access-Control-Allow-Origin", req.origins[0]});
  }
  res.headers.emplace_back("Vary", "Origin");
  return res;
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

/*
 * Refuses HTTP requests that do not address this server by a loopback name and its own port.
 * GuardRequests installs a handler that runs before routing and passes the Host header, and for
 * methods that may change state also each Origin, to LoopbackHost. That splits off the port and
 * leaves dotted addresses to IPv4Loopback.
 */
#include "tools/tgemu/guard.hpp"

#include <httplib.h>

#include <string>

namespace tgemu {

namespace {

bool IPv4Loopback(std::string_view h) {
  int parts = 0;
  int first = -1;
  while (!h.empty()) {
    size_t dot = h.find('.');
    std::string_view part = h.substr(0, dot);
    // At most three digits keeps v at 999 or below, so it cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (first < 0) first = v;
    ++parts;
    if (dot == std::string_view::npos) break;
    h.remove_prefix(dot + 1);
    if (h.empty()) return false;  // a trailing dot
  }
  return parts == 4 && first == 127;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void Refuse(httplib::Response& res, const char* why) {
  res.status = 403;
  // why is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
  res.set_content(std::string(R"({"ok":false,"error_code":403,"description":"Forbidden: )") + why + "\"}",
                  "application/json");
  res.set_header("Cache-Control", "no-store");
}

}  // namespace

bool LoopbackHost(std::string_view host_port, int port) {
  // The views below point into hp, which therefore has to outlive them.
  const std::string hp = Lower(host_port);
  std::string_view host;
  std::string_view port_text;
  if (hp.starts_with('[')) {
    // The colons inside an IPv6 address are not port separators: "[::1]:8080" gives host "[::1]"
    // and port "8080".
    size_t close = hp.find(']');
    if (close == std::string::npos) return false;
    host = std::string_view(hp).substr(0, close + 1);
    std::string_view rest = std::string_view(hp).substr(close + 1);
    if (!rest.starts_with(':')) return false;
    port_text = rest.substr(1);
  } else {
    size_t colon = hp.rfind(':');
    if (colon == std::string::npos) return false;  // the port is never the default one
    host = std::string_view(hp).substr(0, colon);
    port_text = std::string_view(hp).substr(colon + 1);
  }
  // Compared as text, so an empty port or one with leading zeros fails.
  if (port_text != std::to_string(port)) return false;
  return host == "localhost" || host == "[::1]" || IPv4Loopback(host);
}

// Only the pointer is captured, so *port must outlive the serving of requests.
void GuardRequests(httplib::Server& svr, const int* port) {
  svr.set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
    // One Host only: a second one could be read by another layer differently.
    if (req.get_header_value_count("Host") != 1 || !LoopbackHost(req.get_header_value("Host"), *port)) {
      Refuse(res, "foreign host");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      // Without an Origin header the loop does not run and the request passes; with several, each
      // must pass.
      auto [from, to] = req.headers.equal_range("Origin");
      for (auto it = from; it != to; ++it) {
        const std::string origin = Lower(it->second);
        if (!origin.starts_with("http://") || !LoopbackHost(std::string_view(origin).substr(7), *port)) {
          Refuse(res, "foreign origin");
          return httplib::Server::HandlerResponse::Handled;
        }
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

}  // namespace tgemu

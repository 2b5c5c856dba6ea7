// What every transport shares: the seam, the checks before sending, the
// proxy rule and the wording of errors.
#include "httpclient/httpclient.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace httpclient {

namespace {

Transport g_transport;  // set before any call (tests); empty: the network

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string Env(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return "";
}

// One NO_PROXY entry against a host: "*", the host itself, or a domain the
// host lies in (".example.org" and "example.org" alike).
bool NoProxyMatches(std::string entry, const std::string& host) {
  entry = Lower(entry);
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.erase(0, 1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.pop_back();
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.starts_with('[')) {  // [::1]:8080
    size_t close = entry.find(']');
    entry = close == std::string::npos ? entry.substr(1) : entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {  // host:port
    entry = entry.substr(0, entry.find(':'));
  }
  if (entry.starts_with('.')) entry.erase(0, 1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
}

}  // namespace

std::expected<Reply, Error> Send(const Request& req) {
  if (g_transport) return g_transport(req);
  return detail::Perform(req);
}

void SetTransport(Transport t) { g_transport = std::move(t); }

std::string SizeText(size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

namespace detail {

std::optional<Url> ParseUrl(std::string_view url) {
  Url u;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  u.scheme = Lower(url.substr(0, colon));
  if (u.scheme != "http" && u.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = Lower(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t c = authority.find(':');
    u.host = Lower(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
  }
  if (u.host.empty()) return std::nullopt;
  for (char c : u.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return std::nullopt;
  }
  u.port = u.scheme == "https" ? 443 : 80;
  if (!port.empty()) {
    int p = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) return std::nullopt;
    u.port = p;
  }
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return std::nullopt;
  }
  u.target = target.empty() ? std::string("/") : std::string(target);
  if (u.target[0] == '?') u.target.insert(0, "/");
  return u;
}

std::string Origin(const Url& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  return u.scheme + "://" + (v6 ? "[" + u.host + "]" : u.host) + ":" + std::to_string(u.port);
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  if (h.ends_with('.')) h.pop_back();
  return h == "localhost" || h.ends_with(".localhost") || h == "::1" || h == "0:0:0:0:0:0:0:1" ||
         h.starts_with("127.");
}

std::string ProxyFor(const Url& u) {
  if (IsLoopbackHost(u.host)) return "";
  std::string proxy = u.scheme == "https" ? Env("HTTPS_PROXY", "https_proxy") : Env("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  const std::string no_proxy = Env("NO_PROXY", "no_proxy");
  for (size_t start = 0; start <= no_proxy.size();) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    if (NoProxyMatches(no_proxy.substr(start, comma - start), u.host)) return "";
    start = comma + 1;
  }
  return proxy;
}

std::string DurationText(int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  if (ms > 1000) return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
  return std::to_string(ms) + " ms";
}

Error Fail(Error::Kind kind, const Request& req, const Url& u, std::string_view cause) {
  std::string c(cause);
  std::vector<std::string> secret = {req.url};
  if (u.target.size() > 1) secret.push_back(u.target);
  if (size_t scheme = req.url.find("://"); scheme != std::string::npos) {
    size_t end = req.url.find_first_of("/?#", scheme + 3);
    std::string authority = req.url.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
    if (size_t at = authority.rfind('@'); at != std::string::npos) secret.push_back(authority.substr(0, at));
  }
  for (const std::string& s : secret) {
    if (s.empty()) continue;
    for (size_t pos = c.find(s); pos != std::string::npos; pos = c.find(s, pos + 3)) c.replace(pos, s.size(), "***");
  }
  return Error{kind, req.verb + " " + Origin(u) + ": " + c};
}

std::expected<Url, Error> Check(const Request& req) {
  auto u = ParseUrl(req.url);
  // The address itself may hold a secret: an unparsable one is not repeated.
  if (!u) return std::unexpected(Error{Error::Kind::Invalid, req.verb + " <address>: not an absolute http(s) URL"});
  if (req.verb.empty() || !std::all_of(req.verb.begin(), req.verb.end(), IsTokenChar)) {
    return std::unexpected(Error{Error::Kind::Invalid, "<method> " + Origin(*u) + ": invalid method"});
  }
  if (req.total_ms <= 0 || req.stall_ms <= 0 || req.max_reply_bytes == 0) {
    return std::unexpected(Fail(Error::Kind::Invalid, req, *u, "no time or size limit set"));
  }
  for (const Header& h : req.headers) {
    auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), IsTokenChar) ||
        std::any_of(h.value.begin(), h.value.end(), bad)) {
      return std::unexpected(Fail(Error::Kind::Invalid, req, *u, "invalid header"));
    }
  }
  return *u;
}

}  // namespace detail

}  // namespace httpclient

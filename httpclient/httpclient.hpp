// The process's one HTTP door, used by the Bot API client and the backend's
// API client. The transport behind it is chosen at build time (curl.cpp on
// POSIX, winhttp.cpp on Windows); nothing here names it. Connections are
// reused across calls and threads.
//
// Every implementation holds to this:
// - A request ends by its total time limit whatever the peer does, and is
//   abandoned when no byte has come (or gone) for its stall limit; connecting
//   and the TLS handshake count as bytes not coming.
// - A reply body larger than the size limit is abandoned as soon as that is
//   known (a declared Content-Length over it, or the first byte past it), so
//   memory stays bounded by the limit; the limit counts bytes after content
//   decoding. Header lines are bounded too (kMaxHeaderBytes).
// - Redirects are not followed: a 3xx reply is returned as it came.
// - TLS peers are verified against the system's trust store.
// - A loopback host (localhost, 127.0.0.0/8, ::1) is never reached through a
//   proxy; otherwise HTTPS_PROXY/https_proxy (https URLs) or
//   HTTP_PROXY/http_proxy (http URLs) is used unless NO_PROXY/no_proxy
//   matches the host (detail::ProxyFor is the rule).
// - Error texts name the verb, the origin (scheme://host:port) and the cause;
//   never the URL's path, query or user info, a header value or a body, so a
//   token carried in any of them cannot reach a log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpclient {

inline constexpr size_t kMiB = size_t{1} << 20;
// Bound on the status line and header lines of one reply together.
inline constexpr size_t kMaxHeaderBytes = 256 * 1024;

struct Header {
  std::string name;
  std::string value;
};

// Called with each piece of the reply body in order, instead of collecting it
// in Reply::body; returning false abandons the transfer (Error::Kind::Aborted).
using BodySink = std::function<bool(std::string_view chunk)>;

struct Request {
  std::string verb = "GET";     // sent as is: GET, POST, PUT, DELETE, HEAD
  std::string url;              // absolute http or https URL
  std::vector<Header> headers;  // sent as given (e.g. Content-Type)
  // Sent as the request body, with a Content-Length, when set (an empty body
  // too); none when unset.
  std::optional<std::string> body;
  // Required limits: a request with any of them 0 is refused (Kind::Invalid).
  int64_t total_ms = 0;        // the whole request, connecting included
  int64_t stall_ms = 0;        // abandoned after this long without a byte
  size_t max_reply_bytes = 0;  // the reply body's size limit
  BodySink sink;               // optional: stream the body instead of collecting it
};

struct Reply {
  int status = 0;            // HTTP status code
  std::string content_type;  // the Content-Type header, "" when absent
  std::string body;          // the whole body; empty when a sink took it
};

struct Error {
  enum class Kind {
    Invalid,    // not sent: a URL that does not parse, a bad verb, a missing limit
    Connect,    // no connection: name lookup, refused, TLS handshake, proxy
    Transport,  // the connection failed while sending or receiving
    TimedOut,   // the total time limit passed
    Stalled,    // no byte for the stall limit
    TooLarge,   // the reply body is over the size limit
    Aborted,    // the sink refused more bytes
  };
  Kind kind = Kind::Transport;
  // "<VERB> <origin>: <cause>", e.g. "GET http://127.0.0.1:8016: no byte for
  // 10 s", "POST https://api.example.org:443: reply larger than 64 MiB".
  std::string text;
};

// Sends req through the transport in use (the network, or a test's).
std::expected<Reply, Error> Send(const Request& req);

// A transport: what Send hands every request to.
using Transport = std::function<std::expected<Reply, Error>(const Request&)>;
// Replaces the network with t for every client in the process (tests and
// fuzz harnesses answer the calls themselves); an empty t restores the
// network. Call before any call.
void SetTransport(Transport t);

// "8 MiB", "64 MiB", "512 KiB", "100 bytes": a size limit as error texts name it.
std::string SizeText(size_t bytes);

namespace detail {

// Shared by the implementations; not for callers.

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6, lower case
  int port = 0;        // explicit or the scheme's default
  std::string target;  // path and query, "/" when empty; no fragment
};
// Parses an absolute http(s) URL; nullopt for anything else (user info is
// accepted and dropped from the parts).
std::optional<Url> ParseUrl(std::string_view url);
// "http://host:port" (IPv6 in brackets) for error texts.
std::string Origin(const Url& u);
bool IsLoopbackHost(std::string_view host);
// The proxy URL to use for u, or "" for a direct connection: loopback hosts
// never; else the scheme's variable (HTTPS_PROXY/https_proxy or
// HTTP_PROXY/http_proxy) unless NO_PROXY/no_proxy ("*", or a comma list of
// hosts, domain suffixes with or without a leading dot, IP addresses; ports
// ignored) matches the host.
std::string ProxyFor(const Url& u);
// The checks every implementation makes before sending: limits present,
// a verb of token characters, a URL that parses. The error, or the URL's parts.
std::expected<Url, Error> Check(const Request& req);
// "10 s", "1.5 s", "250 ms": a time limit as error texts name it.
std::string DurationText(int64_t ms);
// An error of kind for req: "<VERB> <origin>: <cause>", with the URL, its
// target and its user info cut out of cause should the system's text hold them.
Error Fail(Error::Kind kind, const Request& req, const Url& u, std::string_view cause);
// The network implementation (curl.cpp or winhttp.cpp).
std::expected<Reply, Error> Perform(const Request& req);

}  // namespace detail

}  // namespace httpclient

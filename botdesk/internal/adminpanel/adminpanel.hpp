// The local control panel: one page on 127.0.0.1 that shows whether the
// backend runs and starts, opens and stops it, plus the JSON endpoints that
// the page and other local tools call. Shared state is reached only through
// process control and the LAN-address cache.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace botdesk::adminpanel {

using Json = nlohmann::json;

// Stores the backend's port, the panel's port and the blog's domain (the
// page's footer link). Call once, before CreateControlServer.
void Init(int corvelPort, int controlPort, std::string siteDomain = "localhost:1313");

// The text a run ends with after Close.
inline constexpr std::string_view kServerClosed = "control server closed";

// An HTTP server set up for 127.0.0.1:port, not yet listening. One thread
// reads every connection without blocking; whole requests are answered on a
// few workers, and each answer closes its connection. A request must be whole
// within 10 s of its first byte, its body at most 64 KiB (413 at once when
// it says more), and one client address keeps at most 8 connections in
// reading for longer than a second; when all 256 connections are taken the
// oldest reader gives way. So slow or many clients never keep the user's
// Stop from its answer.
class ControlServer {
 public:
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds and serves until Close or a failure; returns why it ended: a text
  // holding "closed" after Close, else the bind failure
  // ("listen tcp 127.0.0.1:8017: Address already in use"). After Close it
  // returns once the requests in progress are answered (up to 5 s).
  std::string ListenAndServe();
  // Tells the run to stop and returns without waiting for anything: the
  // run closes its listener at once and the connections still being read;
  // a later ListenAndServe ends at once. Any thread.
  void Close();
  // "127.0.0.1:<port>".
  const std::string& addr() const { return addr_; }

  struct Impl;  // opaque: the connections, the workers and the close state
  ControlServer(std::unique_ptr<Impl> impl, std::string addr);

 private:
  std::unique_ptr<Impl> impl_;
  std::string addr_;
};

// Builds the page from the embedded template, registers the catch-all
// handler and prints "[control] http://127.0.0.1:<port>" on standard output.
std::unique_ptr<ControlServer> CreateControlServer();

namespace detail {

struct Request {
  std::string method;
  std::string path;                  // decoded, without the query
  std::vector<std::string> origins;  // every Origin header's value
  std::vector<std::string> hosts;    // every Host header's value
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// What the handler asks of the rest of the bot; the defaults call process
// control (the user's start and stop) and GetLanIP("WLAN").
struct Backend {
  std::function<Json()> status;
  std::function<Json()> start;
  std::function<bool()> stop;
  std::function<std::string()> lanIP;
};
Backend DefaultBackend();

// The endpoint table. Keeps nothing but the page text between requests.
// A request whose one Host is not 127.0.0.1:controlPort or
// localhost:controlPort is answered 403 {"error":"forbidden"} whatever its
// path (a page that rebinds its own name to 127.0.0.1 reaches the port with
// its name in Host). Access-Control-Allow-Origin is sent only back to the
// panel's own two origins, so no other page reads an answer.
class Handler {
 public:
  Handler(std::string page, int corvelPort, int controlPort, Backend backend);
  Response operator()(const Request& req) const;

 private:
  bool ForeignOrigin(const Request& req) const;
  bool OwnHost(const Request& req) const;
  std::string page_;
  int corvelPort_;
  std::vector<std::string> ownOrigins_;  // the panel's own page addresses
  std::vector<std::string> ownHosts_;    // the same, as a Host header names them
  Backend backend_;
};

// Compact JSON with keys in ascending order, <, > and & as \u escapes, and a
// newline after the value; invalid UTF-8 becomes U+FFFD.
std::string EncodeJSON(const Json& value);
// The template with every CORVEL_PORT replaced by the port, CORVEL_SITE_DOMAIN
// by the domain and CORVEL_SITE_URL by its address (http:// unless it names
// http or https itself), both escaped for HTML. One pass: a value is never
// scanned for placeholders again.
std::string BuildPage(std::string_view tmpl, int corvelPort, std::string_view siteDomain);
// The page template, embedded at build time from panel.html.
extern const std::string_view kPanelPage;
inline std::string_view EmbeddedPage() { return kPanelPage; }

// The server's bounds; tests shorten the times.
struct Limits {
  long read_ms = 10000;          // a request whole within this of its first byte (or of the connect)
  long write_ms = 10000;         // an answer taken by the client within this
  size_t per_client = 8;         // connections being read that one address keeps past grace_ms
  long grace_ms = 1000;          // beyond per_client, a reader older than this is closed
  size_t max_connections = 256;  // all clients together; when full, the oldest reader gives way
  size_t max_head_bytes = 16 * 1024;
  size_t max_body_bytes = 64 * 1024;
};

// Reads one request from the bytes of a connection as they come: the head
// (431 beyond max_head_bytes, 400 when malformed), then a body framed by
// Content-Length (413 at once above max_body_bytes, before any of it is
// read) or chunked (413 once it passes the limit); other transfer codings 501.
// The body is skipped: no endpoint reads one.
class RequestReader {
 public:
  enum class Step { NeedMore, Complete, Error };
  RequestReader() = default;
  explicit RequestReader(const Limits& limits) : limits_(limits) {}
  Step Feed(std::string_view data);
  Request TakeRequest() { return std::move(req_); }
  int error_status() const { return error_status_; }
  const char* error_text() const { return error_text_; }

 private:
  Step Fail(int status, const char* text);
  Step ParseHead(std::string_view head);
  Step ReadBody();
  enum class Framing { None, Length, Chunked };
  enum class Chunk { Size, Data, DataEnd, Trailers };
  Limits limits_;
  std::string in_;  // bytes not yet consumed
  size_t scanned_ = 0;
  bool head_done_ = false, done_ = false;
  Framing framing_ = Framing::None;
  Chunk chunk_ = Chunk::Size;
  size_t body_left_ = 0, body_seen_ = 0, trailer_bytes_ = 0;
  Request req_;
  int error_status_ = 0;
  const char* error_text_ = "";
};

// The bytes of an answer: status line, Content-Type, Content-Length, the
// extra headers, "Connection: close", and the body unless head.
std::string SerializeResponse(const Response& res, bool head);

// A server for handler on 127.0.0.1:port (tests run it with a fake backend).
std::unique_ptr<ControlServer> NewControlServer(Handler handler, int port, Limits limits = {});

}  // namespace detail

}  // namespace botdesk::adminpanel

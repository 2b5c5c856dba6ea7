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

namespace httplib {
class Server;
}

namespace botdesk::adminpanel {

using Json = nlohmann::json;

// Stores the backend's port, the panel's port and the blog's domain (the
// page's footer link). Call once, before CreateControlServer.
void Init(int corvelPort, int controlPort, std::string siteDomain = "localhost:1313");

// The text a run ends with after Close.
inline constexpr std::string_view kServerClosed = "control server closed";

// An HTTP server set up for 127.0.0.1:port, not yet listening. Each request
// is served on a task of the server's pool.
class ControlServer {
 public:
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Binds and serves until Close or a failure; returns why it ended: a text
  // holding "closed" after Close, else the bind or accept failure
  // ("listen tcp 127.0.0.1:8017: Address already in use"). After Close it
  // returns once the requests in progress are answered and idle keep-alive
  // connections have timed out (up to 5 s).
  std::string ListenAndServe();
  // Closes the listener at once and returns without waiting for anything;
  // a later ListenAndServe ends at once. Any thread. Open connections end
  // with the process, which the program ends right after.
  void Close();
  // "127.0.0.1:<port>".
  const std::string& addr() const { return addr_; }

  struct Impl;  // opaque: the HTTP server and the close state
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
class Handler {
 public:
  Handler(std::string page, int corvelPort, int controlPort, Backend backend);
  Response operator()(const Request& req) const;

 private:
  bool ForeignOrigin(const Request& req) const;
  std::string page_;
  int corvelPort_;
  std::vector<std::string> ownOrigins_;  // the panel's own page addresses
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

// A server for handler on 127.0.0.1:port (tests run it with a fake backend).
std::unique_ptr<ControlServer> NewControlServer(Handler handler, int port);

}  // namespace detail

}  // namespace botdesk::adminpanel

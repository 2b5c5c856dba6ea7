// A small HTTP/1.1 server: one acceptor, a few epoll workers, any number of
// keep-alive connections. Request framing (pipelining, partial reads, bodies
// by Content-Length or chunked, HTTP/1.0, Connection: close, 400 for
// malformed heads) lives here; what to answer is the handler's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pathecho::httpd {

enum class BodyFraming { None, Length, Chunked };

// Its text points into the bytes received: valid while the handler runs.
struct Request {
  std::string_view method;       // as received, e.g. "GET" or "PROPFIND"
  std::string_view target;       // request target as received, e.g. "/a%20b?x=1"
  int minor_version = 1;         // HTTP/1.<minor_version>
  bool keep_alive = true;        // after the version's default and the Connection header
  bool expect_continue = false;  // "Expect: 100-continue" was sent
  BodyFraming body = BodyFraming::None;
  uint64_t content_length = 0;  // with BodyFraming::Length
};

struct Response {
  int status = 200;
  // Sent first when not empty; a fixed text, so the common answer needs no
  // header list of its own.
  std::string_view content_type;
  // Sent as given; Date, Content-Length and Connection are added by the server.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Handler = std::function<Response(const Request&)>;

// ---- framing (pure, exposed for tests) ---------------------------------------

struct ParsedHead {
  enum class Kind { Incomplete, Done, Error } kind = Kind::Incomplete;
  size_t consumed = 0;  // Done: bytes of the head, leading empty lines included
  int status = 0;       // Error: 400, 431, 501 or 505
  Request request;      // Done
};

// Parses one request head (request line and header fields up to the empty
// line) from the start of buf. Incomplete while the empty line has not
// arrived; Error 431 once more than max_head_bytes arrived without it.
ParsedHead ParseHead(std::string_view buf, size_t max_head_bytes);

// Consumes a chunked body as its bytes arrive, keeping nothing of it.
class ChunkedSkipper {
 public:
  // Consumes the complete parts at the start of buf and returns their size;
  // the rest must be offered again with more bytes. Error text on bad framing.
  std::expected<size_t, std::string> Feed(std::string_view buf);
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { SizeLine, Data, DataEnd, Trailer, Done };
  State state_ = State::SizeLine;
  uint64_t data_left_ = 0;
};

// The reason phrase of a status code ("OK", "Not Found"; "" when unknown).
std::string_view ReasonPhrase(int status);

// Appends the response in wire form: status line, Content-Type, the handler's headers, then
// Date (date is its value), Content-Length and, where it departs from the
// request's default, Connection. head_only leaves out the body.
void AppendResponse(std::string& out, const Response& resp, bool head_only, bool keep_alive, int request_minor_version,
                    std::string_view date);

// ---- serving ----------------------------------------------------------------

// A listening TCP socket, non-blocking. Move-only; the destructor closes it.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept : sock_(std::exchange(other.sock_, -1)) {}
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // The system's socket (a descriptor on POSIX, a SOCKET on Windows).
  std::intptr_t sock() const { return sock_; }
  // The port it listens on (the one the system chose for port 0); 0 when unknown.
  int port() const;

 private:
  friend std::expected<Listener, std::string> Listen(const std::string& addr);
  explicit Listener(std::intptr_t sock) : sock_(sock) {}
  std::intptr_t sock_ = -1;
};

// Listens on addr, "HOST:PORT" ("[::1]:PORT" for IPv6; an empty HOST is every
// interface). Error text: "listen <addr>: <step>: <cause>", e.g.
// "listen :8701: bind: Address already in use".
std::expected<Listener, std::string> Listen(const std::string& addr);

struct ServeOptions {
  // Run by each worker after a pass over the connections that were ready
  // has turned their requests into answers, before those answers are sent
  // (last false), and once more when it stops (last true): what the handler
  // collected (the log lines) goes out here, a batch at a time. It may hold
  // some back and returns within how many milliseconds it must run again
  // even without traffic, or a negative number when it holds nothing; with
  // last true it must write everything.
  std::function<int(bool last)> after_pass;
  // Serving ends, without error, on an interrupt or termination signal,
  // once every worker has finished its pass and run after_pass(true).
  bool stop_on_signals = false;
  // The portable poller even where the system has a better one (tests).
  bool portable_poller = false;
  // Called once the workers run, with a call that ends serving as a stop
  // signal would; it may be called from any thread, any number of times,
  // until Serve has returned.
  std::function<void(std::function<void()> stop)> started;
};

// Serves connections from listener with workers threads (at least one),
// each accepting and serving on its own, until a stop signal (with
// stop_on_signals) or a fatal error; returns that error's text, "" after a
// signal.
std::string Serve(Listener& listener, const Handler& handler, int workers, const ServeOptions& options = {});

// The number of CPUs this process may run on (its affinity mask), at least 1.
int DefaultWorkers();

}  // namespace pathecho::httpd

// The panel's HTTP server. One thread reads every connection without
// blocking and hands only whole requests to a few workers, so a client that
// sends its request slowly costs a buffer and never a worker: the user's Stop
// is answered whatever other local programs do to the port.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "botdesk/internal/adminpanel/adminpanel.hpp"
#include "platform/sockets.hpp"

namespace botdesk::adminpanel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kWorkers = 4;
// How long the rest of a connection is read and dropped after its answer, so
// that closing with unread input does not reset the answer away.
constexpr milliseconds kLinger{2000};
// How long a closed server still finishes answers already in progress.
constexpr milliseconds kCloseGrace{5000};
// Bytes of a chunk-size line or a trailer section.
constexpr size_t kChunkLineMax = 1024;
constexpr size_t kMaxHeaderLines = 100;

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes decoded; a malformed escape stays as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ErrorJSON(const char* text) { return detail::EncodeJSON(Json{{"error", text}}); }

}  // namespace

namespace detail {

// ---- request framing -------------------------------------------------------

RequestReader::Step RequestReader::Fail(int status, const char* text) {
  error_status_ = status;
  error_text_ = text;
  return Step::Error;
}

RequestReader::Step RequestReader::Feed(std::string_view data) {
  if (done_ || error_status_ != 0) return done_ ? Step::Complete : Step::Error;
  in_.append(data);
  if (!head_done_) {
    size_t from = scanned_ > 3 ? scanned_ - 3 : 0;
    size_t end = std::string::npos, body_at = 0;
    for (size_t i = in_.find('\n', from); i != std::string::npos; i = in_.find('\n', i + 1)) {
      if (i + 1 < in_.size() && in_[i + 1] == '\n') {
        end = i;
        body_at = i + 2;
        break;
      }
      if (i + 2 < in_.size() && in_[i + 1] == '\r' && in_[i + 2] == '\n') {
        end = i;
        body_at = i + 3;
        break;
      }
    }
    if (end == std::string::npos) {
      scanned_ = in_.size();
      if (in_.size() > limits_.max_head_bytes) return Fail(431, "request header too large");
      return Step::NeedMore;
    }
    if (end > limits_.max_head_bytes) return Fail(431, "request header too large");
    if (Step s = ParseHead(std::string_view(in_).substr(0, end)); s == Step::Error) return s;
    head_done_ = true;
    in_.erase(0, body_at);
  }
  return ReadBody();
}

RequestReader::Step RequestReader::ParseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= head.size();) {
    size_t nl = head.find('\n', at);
    std::string_view line = head.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Empty lines before the request line are allowed and skipped.
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first == lines.size()) return Fail(400, "bad request");
  if (lines.size() - first > kMaxHeaderLines + 1) return Fail(431, "request header too large");

  const std::string_view line = lines[first];
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(400, "bad request");
  }
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty() || !version.starts_with("HTTP/1.") || version.size() != 8) {
    return Fail(400, "bad request");
  }
  req_.method = std::string(method);
  req_.path = PercentDecode(target.substr(0, target.find('?')));

  std::optional<std::string> length;
  bool chunked = false, transfer_encoding = false;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    std::string_view h = lines[i];
    size_t colon = h.find(':');
    // A folded line (leading blank) or a name with blanks is refused: two
    // readers could take it two ways.
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) return Fail(400, "bad request");
    const std::string name = Lower(h.substr(0, colon));
    const std::string_view value = TrimOWS(h.substr(colon + 1));
    if (name == "host") {
      req_.hosts.emplace_back(value);
    } else if (name == "origin") {
      req_.origins.emplace_back(value);
    } else if (name == "content-length") {
      if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), [](char c) {
            return c >= '0' && c <= '9';
          })) {
        return Fail(400, "bad request");
      }
      if (length && *length != value) return Fail(400, "bad request");
      length = std::string(value);
    } else if (name == "transfer-encoding") {
      if (transfer_encoding || Lower(value) != "chunked") return Fail(501, "transfer encoding not supported");
      transfer_encoding = chunked = true;
    }
  }
  if (length && chunked) return Fail(400, "bad request");
  if (chunked) {
    framing_ = Framing::Chunked;
  } else if (length) {
    const unsigned long long n = std::stoull(*length);
    // Refused before a byte of it is read: no route takes a body this large.
    if (n > limits_.max_body_bytes) return Fail(413, "request body too large");
    framing_ = Framing::Length;
    body_left_ = static_cast<size_t>(n);
  }
  return Step::NeedMore;
}

RequestReader::Step RequestReader::ReadBody() {
  // The body is read for framing only: no route looks at it.
  switch (framing_) {
    case Framing::None:
      done_ = true;
      return Step::Complete;
    case Framing::Length: {
      size_t take = std::min(body_left_, in_.size());
      body_left_ -= take;
      in_.erase(0, take);
      if (body_left_ > 0) return Step::NeedMore;
      done_ = true;
      return Step::Complete;
    }
    case Framing::Chunked:
      break;
  }
  for (;;) {
    switch (chunk_) {
      case Chunk::Size: {
        size_t nl = in_.find('\n');
        if (nl == std::string::npos) {
          if (in_.size() > kChunkLineMax) return Fail(400, "bad request");
          return Step::NeedMore;
        }
        std::string_view line = std::string_view(in_).substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = TrimOWS(line.substr(0, line.find(';')));
        if (line.empty() || line.size() > 8) return Fail(400, "bad request");
        size_t size = 0;
        for (char c : line) {
          int v = HexValue(c);
          if (v < 0) return Fail(400, "bad request");
          size = size * 16 + static_cast<size_t>(v);
        }
        in_.erase(0, nl + 1);
        if (size == 0) {
          chunk_ = Chunk::Trailers;
          break;
        }
        if (body_seen_ + size > limits_.max_body_bytes) return Fail(413, "request body too large");
        body_seen_ += size;
        body_left_ = size;
        chunk_ = Chunk::Data;
        break;
      }
      case Chunk::Data: {
        size_t take = std::min(body_left_, in_.size());
        body_left_ -= take;
        in_.erase(0, take);
        if (body_left_ > 0) return Step::NeedMore;
        chunk_ = Chunk::DataEnd;
        break;
      }
      case Chunk::DataEnd:
        if (in_.empty()) return Step::NeedMore;
        if (in_[0] == '\n') {
          in_.erase(0, 1);
        } else if (in_[0] == '\r') {
          if (in_.size() < 2) return Step::NeedMore;
          if (in_[1] != '\n') return Fail(400, "bad request");
          in_.erase(0, 2);
        } else {
          return Fail(400, "bad request");
        }
        chunk_ = Chunk::Size;
        break;
      case Chunk::Trailers: {
        size_t nl = in_.find('\n');
        if (nl == std::string::npos) {
          if (in_.size() > kChunkLineMax) return Fail(400, "bad request");
          return Step::NeedMore;
        }
        bool empty = nl == 0 || (nl == 1 && in_[0] == '\r');
        trailer_bytes_ += nl + 1;
        in_.erase(0, nl + 1);
        if (empty) {
          done_ = true;
          return Step::Complete;
        }
        if (trailer_bytes_ > kChunkLineMax * 8) return Fail(431, "request header too large");
        break;
      }
    }
  }
}

std::string SerializeResponse(const Response& res, bool head) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  if (!res.content_type.empty()) out += "Content-Type: " + res.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  // Each answer closes its connection: a kept connection would be one more
  // thing a client holds, and new loopback connections cost little.
  out += "Connection: close\r\n\r\n";
  if (!head) out += res.body;
  return out;
}

}  // namespace detail

// ---- the server ------------------------------------------------------------------

struct ControlServer::Impl {
  Impl(detail::Handler h, int p, detail::Limits l) : handler(std::move(h)), port(p), limits(l) {}

  const detail::Handler handler;
  const int port;
  const detail::Limits limits;
  std::optional<platform::Wakeup> wake;  // made with the server; empty if the system refused
  std::string wake_error;

  std::mutex mu;  // guards closed, and the two queues below
  bool closed = false;
  struct Job {
    uint64_t conn;
    detail::Request req;
  };
  struct Done {
    uint64_t conn;
    std::string bytes;
  };
  std::deque<Job> jobs;
  std::deque<Done> done;
  bool workers_stop = false;
  std::condition_variable jobs_cv;

  void Work();
  std::string Run(platform::Socket listener);
};

void ControlServer::Impl::Work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mu);
      jobs_cv.wait(lock, [&] { return workers_stop || !jobs.empty(); });
      if (jobs.empty()) return;
      job = std::move(jobs.front());
      jobs.pop_front();
    }
    detail::Response res = handler(job.req);
    std::string bytes = detail::SerializeResponse(res, job.req.method == "HEAD");
    {
      std::lock_guard lock(mu);
      done.push_back({job.conn, std::move(bytes)});
    }
    wake->Signal();
  }
}

namespace {

struct Conn {
  platform::Socket sock;
  std::string peer;
  enum class State { Reading, Serving, Writing, Lingering } state = State::Reading;
  Clock::time_point opened;
  Clock::time_point deadline;
  bool got_byte = false;
  detail::RequestReader reader;
  std::string out;
  size_t out_at = 0;
};

}  // namespace

std::string ControlServer::Impl::Run(platform::Socket listener) {
  std::vector<std::thread> workers;
  for (size_t i = 0; i < kWorkers; ++i) workers.emplace_back([this] { Work(); });

  std::map<uint64_t, Conn> conns;  // by id, so the oldest come first
  std::unordered_map<std::string, size_t> per_peer;
  uint64_t next_id = 1;
  std::optional<Clock::time_point> closing_since;
  Clock::time_point accept_resume{};  // after a failed accept, the listener rests until then
  std::vector<platform::WaitItem> items;
  std::vector<uint64_t> item_conn;
  char buf[16384];

  auto drop = [&](std::map<uint64_t, Conn>::iterator it) {
    if (--per_peer[it->second.peer] == 0) per_peer.erase(it->second.peer);
    return conns.erase(it);
  };
  auto start_writing = [&](Conn& c, std::string bytes, Clock::time_point now) {
    c.out = std::move(bytes);
    c.out_at = 0;
    c.state = Conn::State::Writing;
    c.deadline = now + milliseconds(limits.write_ms);
  };

  for (;;) {
    const auto now = Clock::now();
    bool is_closed;
    {
      std::lock_guard lock(mu);
      is_closed = closed;
    }
    if (is_closed && !closing_since) {
      closing_since = now;
      listener.Close();
      for (auto it = conns.begin(); it != conns.end();) {
        it = it->second.state == Conn::State::Reading || it->second.state == Conn::State::Lingering ? drop(it)
                                                                                                    : std::next(it);
      }
    }
    if (closing_since && (conns.empty() || now - *closing_since > kCloseGrace)) break;

    items.clear();
    item_conn.clear();
    items.push_back({.handle = wake->handle(), .want_read = true});
    item_conn.push_back(0);
    const bool accepting = listener.valid() && now >= accept_resume;
    if (accepting) {
      items.push_back({.handle = listener.handle(), .want_read = true});
      item_conn.push_back(0);
    }
    Clock::time_point next = now + std::chrono::seconds(60);
    if (listener.valid() && accept_resume > now) next = std::min(next, accept_resume);
    if (closing_since) next = std::min(next, *closing_since + kCloseGrace);
    for (auto& [id, c] : conns) {
      if (c.state == Conn::State::Serving) continue;
      items.push_back({.handle = c.sock.handle(),
                       .want_read = c.state != Conn::State::Writing,
                       .want_write = c.state == Conn::State::Writing});
      item_conn.push_back(id);
      next = std::min(next, c.deadline);
      // A reader of a client over its share is closed once it is grace old.
      if (c.state == Conn::State::Reading && per_peer[c.peer] > limits.per_client) {
        next = std::min(next, c.opened + milliseconds(limits.grace_ms));
      }
    }
    auto wait = std::chrono::duration_cast<milliseconds>(next - now) + milliseconds(1);
    if (!platform::WaitSockets(items, std::max(wait, milliseconds(0)))) {
      // Nothing here can make the wait fail but a broken descriptor set; a
      // short pause keeps this from spinning while connections expire.
      std::this_thread::sleep_for(milliseconds(10));
    }
    const auto t = Clock::now();

    if (items[0].readable) wake->Drain();
    {
      std::deque<Done> finished;
      {
        std::lock_guard lock(mu);
        finished.swap(done);
      }
      for (auto& d : finished) {
        auto it = conns.find(d.conn);
        if (it != conns.end()) start_writing(it->second, std::move(d.bytes), t);
      }
    }

    if (accepting && items[1].readable) {
      for (;;) {
        bool failed = false;
        auto a = platform::Accept(listener, &failed);
        if (!a) {
          // Out of descriptors: the listener stays readable; pause a moment.
          if (failed) accept_resume = t + milliseconds(100);
          break;
        }
        size_t& n = per_peer[a->peer];
        if (conns.size() >= limits.max_connections || n >= limits.per_client_hard) {
          if (n == 0) per_peer.erase(a->peer);
          continue;  // closed at once, unread
        }
        ++n;
        Conn c{.sock = std::move(a->sock), .peer = std::move(a->peer), .opened = t,
               .deadline = t + milliseconds(limits.read_ms), .reader = detail::RequestReader(limits)};
        conns.emplace(next_id++, std::move(c));
      }
    }

    for (size_t i = 1; i < items.size(); ++i) {
      if (item_conn[i] == 0) continue;
      auto it = conns.find(item_conn[i]);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      if (c.state == Conn::State::Reading && items[i].readable) {
        bool gone = false;
        for (int rounds = 0; rounds < 8 && c.state == Conn::State::Reading; ++rounds) {
          platform::IoResult r = platform::Receive(c.sock, buf, sizeof buf);
          if (r.status == platform::Io::WouldBlock) break;
          if (r.status != platform::Io::Done) {
            gone = true;
            break;
          }
          if (!c.got_byte) {
            c.got_byte = true;
            // The whole request within this time of its first byte.
            c.deadline = t + milliseconds(limits.read_ms);
          }
          auto step = c.reader.Feed(std::string_view(buf, r.bytes));
          if (step == detail::RequestReader::Step::Complete) {
            c.state = Conn::State::Serving;
            {
              std::lock_guard lock(mu);
              jobs.push_back({it->first, c.reader.TakeRequest()});
            }
            jobs_cv.notify_one();
          } else if (step == detail::RequestReader::Step::Error) {
            detail::Response res{.status = c.reader.error_status(), .content_type = "application/json",
                                 .body = ErrorJSON(c.reader.error_text())};
            start_writing(c, detail::SerializeResponse(res, false), t);
          }
        }
        if (gone) drop(it);
      } else if (c.state == Conn::State::Writing && items[i].writable) {
        platform::IoResult r = platform::SendSome(c.sock, c.out.data() + c.out_at, c.out.size() - c.out_at);
        if (r.status == platform::Io::Done) {
          c.out_at += r.bytes;
          if (c.out_at == c.out.size()) {
            platform::ShutdownWrite(c.sock);
            c.state = Conn::State::Lingering;
            c.deadline = t + kLinger;
          }
        } else if (r.status != platform::Io::WouldBlock) {
          drop(it);
        }
      } else if (c.state == Conn::State::Lingering && items[i].readable) {
        platform::IoResult r = platform::Receive(c.sock, buf, sizeof buf);
        if (r.status != platform::Io::Done && r.status != platform::Io::WouldBlock) drop(it);
      }
    }

    // Deadlines: a request not whole in time, an answer not taken, a linger over.
    for (auto it = conns.begin(); it != conns.end();) {
      it = it->second.state != Conn::State::Serving && t >= it->second.deadline ? drop(it) : std::next(it);
    }
    // One client's share: beyond it, its oldest readers give way once they
    // are grace old (a loopback request arrives in milliseconds, so such a
    // reader is slow, not busy); younger ones are a burst and are let be.
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = it->second;
      if (c.state == Conn::State::Reading && per_peer[c.peer] > limits.per_client &&
          t - c.opened >= milliseconds(limits.grace_ms)) {
        it = drop(it);
      } else {
        ++it;
      }
    }
  }

  {
    std::lock_guard lock(mu);
    workers_stop = true;
  }
  jobs_cv.notify_all();
  for (auto& w : workers) w.join();
  return std::string(kServerClosed);
}

ControlServer::ControlServer(std::unique_ptr<Impl> impl, std::string addr)
    : impl_(std::move(impl)), addr_(std::move(addr)) {}

ControlServer::~ControlServer() = default;

std::string ControlServer::ListenAndServe() {
  Impl& s = *impl_;
  platform::Socket listener;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) return std::string(kServerClosed);
    if (!s.wake) return "listen tcp " + addr_ + ": " + s.wake_error;
    auto bound = platform::ListenTcp("127.0.0.1", s.port);
    if (!bound) return bound.error();
    listener = std::move(*bound);
  }
  return s.Run(std::move(listener));
}

void ControlServer::Close() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
  }
  if (s.wake) s.wake->Signal();
}

namespace detail {

std::unique_ptr<ControlServer> NewControlServer(Handler handler, int port, Limits limits) {
  auto impl = std::make_unique<ControlServer::Impl>(std::move(handler), port, limits);
  if (auto w = platform::Wakeup::Create()) {
    impl->wake.emplace(std::move(*w));
  } else {
    impl->wake_error = w.error();
  }
  return std::make_unique<ControlServer>(std::move(impl), "127.0.0.1:" + std::to_string(port));
}

}  // namespace detail

}  // namespace botdesk::adminpanel

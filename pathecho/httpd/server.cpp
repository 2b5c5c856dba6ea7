// The POSIX side of the server: a listening socket, a blocking acceptor that
// deals connections round-robin to event-loop workers (epoll on Linux, WSAPoll on Windows), and per-connection state
// machines. A worker thread only ever touches its own connections, so
// connection state needs no lock; only the hand-over queue has one.
#include "pathecho/httpd/httpd.hpp"

#include "pathecho/httpd/poller.hpp"
#include "pathecho/httpd/socket.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <sys/resource.h>
#endif
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace pathecho::httpd {
namespace {

using detail::CloseSocket;
using detail::Interrupted;
using detail::kNoSocket;
using detail::kSendFlags;
using detail::kShutWrite;
using detail::LastNetError;
using detail::NetErrorText;
using detail::PollEvent;
using detail::Poller;
using detail::SetNonBlocking;
using detail::socklen;
using detail::Socket;
using detail::StartNetworking;
using detail::WouldBlock;

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxHeadBytes = 64 * 1024;
// Stop reading pipelined requests while this much output waits for a slow
// reader, so one client cannot make us buffer without bound.
constexpr size_t kMaxPendingOut = 256 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// Buffers that grew past this for one large head or burst are given back
// once empty, so many idle connections stay cheap.
constexpr size_t kKeepBufferBytes = 64 * 1024;
// A connection with no traffic this long is dropped: descriptors of clients
// that vanished without a FIN would otherwise stay with us for good.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// After the last response of a connection we read and drop what the client
// still sends, so closing does not reset the connection before the client
// has read that response; this bounds how long we wait for its FIN.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr int kSweepIntervalMs = 1000;

std::string ErrnoText(int err) { return NetErrorText(err); }

// The Date header's value, formatted once a second per thread.
std::string_view HttpDate() {
  thread_local time_t cached_sec = -1;
  thread_local char text[40];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != cached_sec) {
    struct tm tm {};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    len = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_sec = now;
  }
  return std::string_view(text, len);
}

// True when buf, from `from` on, holds the empty line that ends a head.
bool HasHeadEnd(std::string_view buf, size_t from) {
  size_t pos = from;
  for (;;) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    if (nl + 1 < buf.size() && buf[nl + 1] == '\n') return true;
    if (nl + 2 < buf.size() && buf[nl + 1] == '\r' && buf[nl + 2] == '\n') return true;
    pos = nl + 1;
  }
}

struct Conn {
  Socket fd = kNoSocket;
  std::string in;
  size_t in_pos = 0;        // start of the bytes not yet consumed
  size_t head_scanned = 0;  // bytes after in_pos known to hold no head end
  std::string out;
  size_t out_pos = 0;                        // start of the bytes not yet sent
  BodyFraming skipping = BodyFraming::None;  // body of the last request being dropped
  uint64_t skip_left = 0;
  ChunkedSkipper chunked;
  bool close_after_flush = false;  // the last response is queued
  bool peer_eof = false;           // the client will send nothing more
  bool lingering = false;          // write side shut, draining until FIN
  bool writing = false;            // waiting to write instead of to read
  Clock::time_point last_active;
  Clock::time_point linger_until;
};

class Worker {
 public:
  Worker(const Handler& handler, std::atomic<bool>& stop) : handler_(handler), stop_(stop) {}
  ~Worker() {
    for (auto& [fd, c] : conns_) CloseSocket(fd);
    for (Socket fd : queue_) CloseSocket(fd);
  }

  std::expected<void, std::string> Init() {
    auto p = Poller::Create();
    if (!p) return std::unexpected(p.error());
    poller_ = std::move(*p);
    return {};
  }

  // Called from the acceptor thread.
  void Give(Socket fd) {
    {
      std::lock_guard lock(queue_mu_);
      queue_.push_back(fd);
    }
    Wake();
  }
  void Wake() { poller_->Wake(); }

  void Run() {
    PollEvent events[256];
    auto next_sweep = Clock::now() + std::chrono::milliseconds(kSweepIntervalMs);
    while (!stop_.load(std::memory_order_relaxed)) {
      int n = poller_->Wait(events, 256, kSweepIntervalMs);
      now_ = Clock::now();
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Conn*>(events[i].data);
        if (c == nullptr) {
          TakeNew();
          continue;
        }
        if (events[i].failed) {
          Close(*c);
          continue;
        }
        if (c->writing) {
          if (events[i].writable) Flush(*c);
        } else if (events[i].readable) {
          OnReadable(*c);
        }
      }
      if (now_ >= next_sweep) {
        Sweep();
        next_sweep = now_ + std::chrono::milliseconds(kSweepIntervalMs);
      }
    }
  }

 private:
  void TakeNew() {
    std::vector<Socket> fds;
    {
      std::lock_guard lock(queue_mu_);
      fds.swap(queue_);
    }
    for (Socket fd : fds) {
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->last_active = now_;
      if (!poller_->Add(fd, false, c.get())) {
        CloseSocket(fd);
        continue;
      }
      conns_.emplace(fd, std::move(c));
    }
  }

  void Close(Conn& c) {
    Socket fd = c.fd;
    poller_->Remove(fd);
    CloseSocket(fd);
    conns_.erase(fd);
  }

  void Watch(Conn& c, bool for_write) {
    if (c.writing == for_write) return;
    poller_->Modify(c.fd, for_write, &c);
    c.writing = for_write;
  }

  void OnReadable(Conn& c) {
    // Level-triggered: one read per wake-up keeps busy clients from
    // starving the others; what is left wakes us again.
    long n;
    do {
      n = recv(c.fd, scratch_, sizeof scratch_, 0);
    } while (n < 0 && Interrupted(LastNetError()));
    if (n < 0) {
      if (WouldBlock(LastNetError())) return;
      Close(c);
      return;
    }
    c.in.append(scratch_, static_cast<size_t>(n));
    if (n == 0) c.peer_eof = true;
    c.last_active = now_;
    if (c.lingering) {
      c.in.clear();
      if (c.peer_eof) Close(c);
      return;
    }
    Process(c);
    if (c.out_pos < c.out.size() || c.close_after_flush || c.peer_eof) Flush(c);
  }

  // Turns the buffered input into responses, as far as it holds whole requests.
  void Process(Conn& c) {
    bool stalled_on_output = false;
    while (!c.close_after_flush) {
      if (c.out.size() - c.out_pos >= kMaxPendingOut) {
        stalled_on_output = true;
        break;
      }
      std::string_view avail(c.in.data() + c.in_pos, c.in.size() - c.in_pos);
      if (c.skipping == BodyFraming::Length) {
        uint64_t n = std::min<uint64_t>(c.skip_left, avail.size());
        c.in_pos += n;
        c.skip_left -= n;
        if (c.skip_left > 0) break;
        c.skipping = BodyFraming::None;
        continue;
      }
      if (c.skipping == BodyFraming::Chunked) {
        auto used = c.chunked.Feed(avail);
        if (!used) {
          QueueError(c, 400);
          break;
        }
        c.in_pos += *used;
        if (!c.chunked.done()) break;
        c.skipping = BodyFraming::None;
        continue;
      }
      if (avail.empty()) break;
      if (!HasHeadEnd(avail, c.head_scanned > 2 ? c.head_scanned - 2 : 0)) {
        c.head_scanned = avail.size();
        if (avail.size() > kMaxHeadBytes) QueueError(c, 431);
        break;
      }
      ParsedHead head = ParseHead(avail, kMaxHeadBytes);
      if (head.kind == ParsedHead::Kind::Error) {
        QueueError(c, head.status);
        break;
      }
      c.in_pos += head.consumed;
      c.head_scanned = 0;
      if (head.kind == ParsedHead::Kind::Incomplete) {
        if (head.consumed == 0) break;  // cannot happen after HasHeadEnd; never spin
        continue;
      }

      const Request& req = head.request;
      Response resp = handler_(req);
      // We answer before reading the body. A client waiting for "100
      // Continue" may then never send it, so we cannot tell where the next
      // request would start: close instead of guessing.
      bool keep = req.keep_alive && !(req.expect_continue && req.body != BodyFraming::None);
      AppendResponse(c.out, resp, req.method == "HEAD", keep, req.minor_version, HttpDate());
      if (!keep) c.close_after_flush = true;
      c.skipping = req.body;
      c.skip_left = req.content_length;
      if (req.body == BodyFraming::Chunked) c.chunked = ChunkedSkipper{};
    }
    // Drop consumed input; copying the tail is rare, it is at most one
    // partial request behind whole ones.
    if (c.in_pos == c.in.size()) {
      c.in.clear();
      if (c.in.capacity() > kKeepBufferBytes) std::string().swap(c.in);
      c.in_pos = 0;
    } else if (c.in_pos > 0) {
      c.in.erase(0, c.in_pos);
      c.in_pos = 0;
    }
    if (c.peer_eof && !stalled_on_output) c.close_after_flush = true;
  }

  void QueueError(Conn& c, int status) {
    Response r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
    AppendResponse(c.out, r, false, false, 1, HttpDate());
    c.close_after_flush = true;
    c.in.clear();
    c.in_pos = 0;
  }

  void Flush(Conn& c) {
    while (c.out_pos < c.out.size()) {
      const size_t left = std::min<size_t>(c.out.size() - c.out_pos, 1u << 30);
      long n = send(c.fd, c.out.data() + c.out_pos, static_cast<int>(left), kSendFlags);
      if (n < 0) {
        const int err = LastNetError();
        if (Interrupted(err)) continue;
        if (WouldBlock(err)) {
          Watch(c, true);
          return;
        }
        Close(c);
        return;
      }
      c.out_pos += static_cast<size_t>(n);
      c.last_active = now_;
    }
    c.out.clear();
    if (c.out.capacity() > kKeepBufferBytes) std::string().swap(c.out);
    c.out_pos = 0;
    if (c.close_after_flush) {
      if (c.peer_eof) {
        Close(c);
        return;
      }
      shutdown(c.fd, kShutWrite);
      c.lingering = true;
      c.linger_until = now_ + kLingerTimeout;
      c.in.clear();
      Watch(c, false);
      return;
    }
    if (c.writing) {
      // Output drained: requests that waited behind it may be buffered.
      Watch(c, false);
      Process(c);
      if (c.out_pos < c.out.size() || c.close_after_flush) Flush(c);
    }
  }

  void Sweep() {
    std::vector<Socket> expired;
    for (auto& [fd, c] : conns_) {
      if (c->lingering ? now_ >= c->linger_until : now_ - c->last_active >= kIdleTimeout) expired.push_back(fd);
    }
    for (Socket fd : expired) Close(*conns_.at(fd));
  }

  const Handler& handler_;
  std::atomic<bool>& stop_;
  std::unique_ptr<Poller> poller_;
  Clock::time_point now_ = Clock::now();
  char scratch_[kReadChunk];
  std::unordered_map<Socket, std::unique_ptr<Conn>> conns_;  // this worker's thread only
  std::mutex queue_mu_;                                      // guards queue_
  std::vector<Socket> queue_;                                // accepted, not yet taken by the worker
};

// Each keep-alive connection holds a descriptor; the usual soft limit of 1024
// would refuse clients long before the server is busy.
void RaiseFileLimit() {
#ifndef _WIN32
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
#endif
}

}  // namespace

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (fd_ != kNoSocket) CloseSocket(fd_);
    fd_ = std::exchange(other.fd_, kNoSocket);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ != kNoSocket) CloseSocket(fd_);
}

std::expected<Listener, std::string> Listen(const std::string& addr) {
  auto fail = [&addr](std::string_view step, const std::string& cause) {
    return std::unexpected("listen " + addr + ": " + std::string(step) + ": " + cause);
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return fail("address", "missing port");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return fail("address", "invalid port \"" + port + "\"");

  StartNetworking();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
#ifdef _WIN32
  if (rc != 0) return fail("lookup", NetErrorText(rc));  // a Winsock error code there
#else
  if (rc != 0) return fail("lookup", gai_strerror(rc));
#endif
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);

  // Every interface means both families: prefer one dual-stack IPv6 socket.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) candidates.push_back(ai);
  if (host.empty())
    std::stable_partition(candidates.begin(), candidates.end(), [](addrinfo* ai) { return ai->ai_family == AF_INET6; });

  std::string last_error = "no address";
  std::string last_step = "lookup";
  for (addrinfo* ai : candidates) {
#ifdef _WIN32
    // Not inherited by child processes.
    Socket fd = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    Socket fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
#endif
    if (fd == kNoSocket) {
      last_step = "socket";
      last_error = ErrnoText(LastNetError());
      continue;
    }
    int on = 1, off = 0;
#ifdef _WIN32
    // SO_REUSEADDR would let a second program take over a port in use here;
    // Windows needs nothing for TIME_WAIT, and this keeps the port ours.
    setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
#else
    // Restarts must not wait for old connections in TIME_WAIT; this does not
    // let us share a port another socket listens on.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    if (ai->ai_family == AF_INET6 && host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    }
    if (bind(fd, ai->ai_addr, static_cast<socklen>(ai->ai_addrlen)) != 0) {
      last_step = "bind";
      last_error = ErrnoText(LastNetError());
      CloseSocket(fd);
      continue;
    }
    if (listen(fd, 4096) != 0) {
      last_step = "listen";
      last_error = ErrnoText(LastNetError());
      CloseSocket(fd);
      continue;
    }
    return Listener(fd);
  }
  return fail(last_step, last_error);
}

std::string Serve(Listener& listener, const Handler& handler, int workers) {
  RaiseFileLimit();
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Worker>> pool;
  for (int i = 0; i < std::max(1, workers); ++i) {
    auto w = std::make_unique<Worker>(handler, stop);
    if (auto ok = w->Init(); !ok) return "serve: " + ok.error();
    pool.push_back(std::move(w));
  }
  std::vector<std::thread> threads;
  for (auto& w : pool) threads.emplace_back([&w] { w->Run(); });

  std::string error;
  int backoff_ms = 0;
  for (size_t next = 0;;) {
#ifdef _WIN32
    Socket fd = accept(listener.fd(), nullptr, nullptr);
    if (fd != kNoSocket) SetNonBlocking(fd);  // an accepted socket is not inheritable: the listener is not
#else
    Socket fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
#endif
    if (fd == kNoSocket) {
      int err = LastNetError();
#ifdef _WIN32
      if (err == WSAEINTR || err == WSAECONNRESET) continue;
      if (err == WSAEMFILE || err == WSAENOBUFS) {
#else
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
#endif
        // Out of descriptors or memory: existing connections will free
        // some; back off instead of spinning on a full accept queue.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      error = "accept: " + ErrnoText(err);
      break;
    }
    backoff_ms = 0;
    // Small responses go out at once instead of waiting for a delayed ACK.
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    pool[next]->Give(fd);
    next = (next + 1) % pool.size();
  }

  stop.store(true);
  for (auto& w : pool) w->Wake();
  for (auto& t : threads) t.join();
  return error;
}

int DefaultWorkers() {
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    return std::max(1, __builtin_popcountll(static_cast<unsigned long long>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
#endif
}

}  // namespace pathecho::httpd

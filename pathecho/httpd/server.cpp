// The serving loop: one worker thread per CPU, each with its own poller,
// each accepting from the one listening socket, and per-connection state
// machines. A worker only ever touches its own connections, so connection
// state needs no lock. The same on every system: the system's part is
// behind sockets.hpp.
#include "pathecho/httpd/httpd.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "pathecho/httpd/sockets.hpp"

namespace pathecho::httpd {
namespace {

using namespace detail;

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
// Ready connections served per pass: their answers wait for the pass's one
// log write, so a longer pass saves writes but delays its first answers.
constexpr int kEventsPerPass = 16;

// The Date header's value, formatted once a second per thread.
std::string_view HttpDate() {
  thread_local time_t cached_sec = -1;
  thread_local char text[40];
  thread_local size_t len = 0;
  time_t now = time(nullptr);
  if (now != cached_sec) {
    struct tm tm {};
    gmtime_r(&now, &tm);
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
  Sock sock = kNoSock;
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
  bool writing = false;            // watched for writing instead of reading
  Clock::time_point last_active;
  Clock::time_point linger_until;
};

class Worker;

// What every worker shares: the stop flag, the first fatal error, and the
// workers themselves, for handing a new connection to the least busy one.
struct Shared {
  std::vector<Worker*> workers;  // set before any worker runs, then read only
  std::atomic<bool> stop{false};
  std::mutex error_mu;  // guards error
  std::string error;
  void Fail(std::string text) {
    {
      std::lock_guard lock(error_mu);
      if (error.empty()) error = std::move(text);
    }
    stop.store(true);
  }
};

class Worker {
 public:
  Worker(const Handler& handler, const ServeOptions& options, Sock listener, Shared& shared)
      : handler_(handler), options_(options), listener_(listener), shared_(shared) {}
  ~Worker() {
    for (auto& [sock, c] : conns_) {
      poller_->Remove(sock);
      CloseSock(sock);
    }
    for (Sock sock : inbox_) CloseSock(sock);
    if (poller_ && watching_listener_) poller_->Remove(listener_);
  }

  std::expected<void, std::string> Init() {
    auto p = options_.portable_poller ? Poller::CreatePortable() : Poller::Create();
    if (!p) return std::unexpected(p.error());
    poller_ = std::move(*p);
    edge_ = poller_->EdgeTriggered();
    if (!WatchListener()) return std::unexpected("watch the listener: " + LastSocketError());
    return {};
  }

  void Wake() { poller_->Wake(); }

  // Called by another worker that accepted a connection for this one.
  void Give(Sock sock) {
    {
      std::lock_guard lock(inbox_mu_);
      inbox_.push_back(sock);
    }
    has_inbox_.store(true, std::memory_order_release);
    poller_->Wake();
  }

  // Connections this worker serves or has been given; read by the others.
  int Load() const { return load_.load(std::memory_order_relaxed); }

  void Run() {
    Poller::Event events[kEventsPerPass];
    auto next_sweep = Clock::now() + std::chrono::milliseconds(kSweepIntervalMs);
    while (!shared_.stop.load(std::memory_order_relaxed)) {
      int timeout_ms = kSweepIntervalMs;
      if (!unread_.empty()) {
        timeout_ms = 0;  // their bytes are waiting already
      } else if (holding_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(hold_until_ - now_).count();
        timeout_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, kSweepIntervalMs));
      }
      int n = poller_->Wait(events, kEventsPerPass, timeout_ms);
      now_ = Clock::now();
      if (has_inbox_.load(std::memory_order_acquire)) TakeInbox();
      ReadUnread();
      for (int i = 0; i < n; ++i) {
        if (events[i].tag == &listener_) {
          AcceptSome();
          continue;
        }
        auto* c = static_cast<Conn*>(events[i].tag);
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
      FlushScheduled();
      // What the hook held back is due though no traffic came.
      if (holding_ && now_ >= hold_until_) AfterPass(false);
      if (now_ >= next_sweep) {
        Sweep();
        next_sweep = now_ + std::chrono::milliseconds(kSweepIntervalMs);
      }
    }
    FlushScheduled();
    AfterPass(true);
  }

 private:

  void AfterPass(bool last) {
    holding_ = false;
    if (!options_.after_pass) return;
    int ms = options_.after_pass(last);
    if (ms >= 0 && !last) {
      holding_ = true;
      hold_until_ = now_ + std::chrono::milliseconds(ms);
    }
  }

  // The answers of a pass go out together, after the pass hook: sent back
  // to back they cost less than each one sent as soon as it is made.
  void Schedule(Conn& c) { scheduled_.push_back(c.sock); }
  void FlushScheduled() {
    while (!scheduled_.empty()) {
      AfterPass(false);
      std::vector<Sock> now;
      now.swap(scheduled_);
      for (Sock sock : now) {
        // Closed meanwhile, or its number already taken by a new
        // connection with nothing to send: both are harmless here.
        if (auto it = conns_.find(sock); it != conns_.end()) Flush(*it->second);
      }
    }
  }

  bool WatchListener() {
    watching_listener_ = poller_->Add(listener_, Poller::kRead, &listener_, /*exclusive=*/true);
    return watching_listener_;
  }

  void TakeInbox() {
    std::vector<Sock> socks;
    {
      std::lock_guard lock(inbox_mu_);
      socks.swap(inbox_);
      has_inbox_.store(false, std::memory_order_relaxed);
    }
    for (Sock sock : socks) Adopt(sock);
  }

  void Adopt(Sock sock) {
    auto c = std::make_unique<Conn>();
    c->sock = sock;
    c->last_active = now_;
    if (!poller_->Add(sock, Poller::kRead, c.get())) {
      CloseSock(sock);
      load_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    conns_.emplace(sock, std::move(c));
  }

  // Takes the connections waiting now, a bounded number per pass so that a
  // flood of new clients does not starve the open ones, and gives each to
  // the worker with the fewest: whichever worker the system wakes for a
  // burst of new clients, they end up spread over all of them.
  void AcceptSome() {
    for (int i = 0; i < 64; ++i) {
      Sock sock = kNoSock;
      switch (Accept(listener_, sock)) {
        case AcceptResult::Accepted: break;
        case AcceptResult::WouldBlock: return;
        case AcceptResult::Retry: continue;
        case AcceptResult::Exhausted:
          // Out of descriptors or memory: open connections will free some.
          // The listener stays readable, so it is left unwatched for a
          // while instead of waking this loop again at once.
          poller_->Remove(listener_);
          watching_listener_ = false;
          backoff_ms_ = backoff_ms_ == 0 ? 5 : std::min(backoff_ms_ * 2, 1000);
          resume_accept_ = now_ + std::chrono::milliseconds(backoff_ms_);
          return;
        case AcceptResult::Fatal:
          shared_.Fail("accept: " + LastSocketError());
          return;
      }
      backoff_ms_ = 0;
      Worker* target = this;
      for (Worker* w : shared_.workers) {
        if (w->Load() < target->Load()) target = w;
      }
      target->load_.fetch_add(1, std::memory_order_relaxed);
      if (target == this) {
        Adopt(sock);
      } else {
        target->Give(sock);
      }
    }
  }

  void Close(Conn& c) {
    Sock sock = c.sock;
    poller_->Remove(sock);
    CloseSock(sock);
    conns_.erase(sock);
    load_.fetch_sub(1, std::memory_order_relaxed);
  }

  void Watch(Conn& c, bool for_write) {
    if (c.writing == for_write) return;
    poller_->Modify(c.sock, for_write ? Poller::kWrite : Poller::kRead, &c);
    c.writing = for_write;
  }

  // Connections whose last read filled the buffer: with an edge-triggered
  // poller nothing reports them again for the bytes already there, so the
  // next pass reads them without waiting.
  void ReadUnread() {
    if (unread_.empty()) return;
    std::vector<Sock> socks;
    socks.swap(unread_);
    for (Sock sock : socks) {
      // Closed meanwhile, or its number taken by a new connection: a read
      // that finds nothing is harmless.
      if (auto it = conns_.find(sock); it != conns_.end() && !it->second->writing) OnReadable(*it->second);
    }
  }

  void OnReadable(Conn& c) {
    // One read per wake-up keeps busy clients from starving the others:
    // what is left wakes us again (level-triggered) or is read next pass.
    size_t n = 0;
    switch (Receive(c.sock, scratch_, sizeof scratch_, n)) {
      case IoResult::Done: break;
      case IoResult::WouldBlock: return;
      case IoResult::Closed: c.peer_eof = true; break;
      case IoResult::Failed: Close(c); return;
    }
    c.in.append(scratch_, n);
    if (edge_ && n == sizeof scratch_) unread_.push_back(c.sock);
    c.last_active = now_;
    if (c.lingering) {
      c.in.clear();
      if (c.peer_eof) Close(c);
      return;
    }
    Process(c);
    if (c.out_pos < c.out.size() || c.close_after_flush || c.peer_eof) Schedule(c);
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
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
    AppendResponse(c.out, r, false, false, 1, HttpDate());
    c.close_after_flush = true;
    c.in.clear();
    c.in_pos = 0;
  }

  void Flush(Conn& c) {
    while (c.out_pos < c.out.size()) {
      size_t n = 0;
      IoResult r = SendSome(c.sock, c.out.data() + c.out_pos, c.out.size() - c.out_pos, n);
      if (r == IoResult::WouldBlock) {
        Watch(c, true);
        return;
      }
      if (r != IoResult::Done) {
        Close(c);
        return;
      }
      c.out_pos += n;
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
      ShutdownWrite(c.sock);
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
      if (c.out_pos < c.out.size() || c.close_after_flush) Schedule(c);
    }
  }

  void Sweep() {
    std::vector<Sock> expired;
    for (auto& [sock, c] : conns_) {
      if (c->lingering ? now_ >= c->linger_until : now_ - c->last_active >= kIdleTimeout) expired.push_back(sock);
    }
    for (Sock sock : expired) Close(*conns_.at(sock));
    if (!watching_listener_ && now_ >= resume_accept_ && !WatchListener()) {
      shared_.Fail("watch the listener: " + LastSocketError());
    }
  }

  const Handler& handler_;
  const ServeOptions& options_;
  Sock listener_;
  Shared& shared_;
  std::unique_ptr<Poller> poller_;
  bool watching_listener_ = false;
  int backoff_ms_ = 0;  // doubling pause of accepting while out of descriptors
  Clock::time_point resume_accept_;
  Clock::time_point now_ = Clock::now();
  bool holding_ = false;  // the pass hook holds something due at hold_until_
  Clock::time_point hold_until_;
  char scratch_[kReadChunk];
  std::unordered_map<Sock, std::unique_ptr<Conn>> conns_;  // this worker's thread only
  std::vector<Sock> scheduled_;  // connections with answers to send after this pass's hook
  bool edge_ = false;            // the poller reports a connection once per change
  std::vector<Sock> unread_;     // connections that may hold more bytes than were read
  std::atomic<int> load_{0};
  std::atomic<bool> has_inbox_{false};
  std::mutex inbox_mu_;       // guards inbox_
  std::vector<Sock> inbox_;   // given by other workers, not yet watched
};

}  // namespace

namespace detail {

std::expected<ListenAddress, std::string> SplitListenAddress(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return std::unexpected("address: missing port");
  ListenAddress a{addr.substr(0, colon), addr.substr(colon + 1)};
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.port.empty() || a.port.size() > 5 || a.port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(a.port) > 65535)
    return std::unexpected("address: invalid port \"" + a.port + "\"");
  return a;
}

}  // namespace detail

std::string Serve(Listener& listener, const Handler& handler, int workers, const ServeOptions& options) {
  RaiseSocketLimit();
  Shared shared;
  std::vector<std::unique_ptr<Worker>> pool;
  for (int i = 0; i < std::max(1, workers); ++i) {
    auto w = std::make_unique<Worker>(handler, options, listener.sock(), shared);
    if (auto ok = w->Init(); !ok) return "serve: " + ok.error();
    pool.push_back(std::move(w));
  }
  for (auto& w : pool) shared.workers.push_back(w.get());
  // A stop may come from a signal's thread or the caller's while the
  // workers end: the pool is only touched while it still serves.
  std::mutex stop_mu;  // guards serving
  bool serving = true;
  std::function<void()> stopAll = [&shared, &pool, &stop_mu, &serving] {
    shared.stop.store(true);
    std::lock_guard lock(stop_mu);
    if (!serving) return;
    for (auto& w : pool) w->Wake();
  };
  std::function<void()> releaseWatcher;
  if (options.stop_on_signals) releaseWatcher = WatchStopSignals(stopAll);
  std::vector<std::thread> threads;
  for (auto& w : pool) {
    threads.emplace_back([&w, &stopAll] {
      w->Run();
      // A worker that met a fatal error takes the others with it.
      stopAll();
    });
  }
  if (options.started) options.started(stopAll);
  for (auto& t : threads) t.join();
  if (releaseWatcher) releaseWatcher();
  {
    std::lock_guard lock(stop_mu);
    serving = false;
  }
  std::lock_guard lock(shared.error_mu);
  return shared.error;
}

}  // namespace pathecho::httpd

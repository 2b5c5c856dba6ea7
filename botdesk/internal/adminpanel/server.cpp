// The panel's HTTP server. One thread reads every connection without
// blocking and hands only whole requests to a few workers, so a client that
// sends its request slowly costs a buffer and never a worker: the user's Stop
// is answered whatever other local programs do to the port. Workers are
// started when requests wait and none is free, and end after a while
// without one, so an idle panel holds only its reading thread.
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
// How long a worker waits for the next request before it ends.
constexpr milliseconds kWorkerIdle{5000};
// How long the rest of a connection is read and dropped after its answer, so
// that closing with unread input does not reset the answer away.
constexpr milliseconds kLinger{2000};
// How long a closed server still finishes answers already in progress.
constexpr milliseconds kCloseGrace{5000};

std::string ErrorJSON(const char* text) { return detail::EncodeJSON(Json{{"error", text}}); }

}  // namespace

// ---- the server ------------------------------------------------------------------

struct ControlServer::Impl {
  Impl(detail::Handler h, int p, detail::Limits l) : handler(std::move(h)), port(p), limits(l) {}

  const detail::Handler handler;
  const int port;
  const detail::Limits limits;
  std::optional<platform::Wakeup> wake;  // made with the server; empty if the system refused
  std::string wake_error;

  std::mutex mu;  // guards closed, jobs, done, workers_stop and the worker counts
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
  size_t workers = 0;                  // running
  size_t idle_workers = 0;             // of those, waiting for a job
  std::vector<std::thread> threads;    // every worker started and not yet joined
  std::vector<std::thread::id> ended;  // workers that have returned, to be joined

  void Work();
  void Hire(std::unique_lock<std::mutex>& lock);
  void JoinEnded(std::unique_lock<std::mutex>& lock);
  std::string Run(platform::Socket listener);
};

void ControlServer::Impl::Work() {
  std::unique_lock lock(mu);
  for (;;) {
    ++idle_workers;
    (void)jobs_cv.wait_for(lock, kWorkerIdle, [&] { return workers_stop || !jobs.empty(); });
    --idle_workers;
    // Stopped, or no request for a while: the next one starts a worker anew.
    if (jobs.empty()) break;
    Job job = std::move(jobs.front());
    jobs.pop_front();
    lock.unlock();
    detail::Response res = handler(job.req);
    std::string bytes = detail::SerializeResponse(res, job.req.method == "HEAD");
    lock.lock();
    done.push_back({job.conn, std::move(bytes)});
    // The loop's wake-up outside the lock, which the loop and the other workers need.
    lock.unlock();
    wake->Signal();
    lock.lock();
  }
  --workers;
  ended.push_back(std::this_thread::get_id());
}

// One more worker when the requests waiting outnumber the free workers. The
// caller holds mu.
void ControlServer::Impl::Hire(std::unique_lock<std::mutex>& lock) {
  JoinEnded(lock);
  if (jobs.size() <= idle_workers || workers >= kWorkers) return;
  ++workers;
  threads.emplace_back([this] { Work(); });
}

// Joins the workers that have returned (each is past its last use of mu).
// The caller holds mu.
void ControlServer::Impl::JoinEnded(std::unique_lock<std::mutex>&) {
  for (std::thread::id id : ended) {
    auto it = std::find_if(threads.begin(), threads.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it == threads.end()) continue;
    it->join();
    threads.erase(it);
  }
  ended.clear();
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
  std::map<uint64_t, Conn> conns;  // by id, so the oldest come first
  // Connections still being read, per client address: what a slow client holds.
  std::unordered_map<std::string, size_t> readers;
  uint64_t next_id = 1;
  std::optional<Clock::time_point> closing_since;
  Clock::time_point accept_resume{};  // after a failed accept, the listener rests until then
  std::vector<platform::WaitItem> items;
  std::vector<uint64_t> item_conn;
  char buf[16384];

  auto stop_reading = [&](Conn& c) {
    if (--readers[c.peer] == 0) readers.erase(c.peer);
  };
  auto drop = [&](std::map<uint64_t, Conn>::iterator it) {
    if (it->second.state == Conn::State::Reading) stop_reading(it->second);
    return conns.erase(it);
  };
  auto start_writing = [&](Conn& c, std::string bytes, Clock::time_point now) {
    if (c.state == Conn::State::Reading) stop_reading(c);
    c.out = std::move(bytes);
    c.out_at = 0;
    c.state = Conn::State::Writing;
    c.deadline = now + milliseconds(limits.write_ms);
  };
  // Reads what a connection has sent; a whole request goes to the workers.
  // False when the connection is gone.
  auto read_from = [&](std::map<uint64_t, Conn>::iterator it, Clock::time_point now) {
    Conn& c = it->second;
    for (int rounds = 0; rounds < 8 && c.state == Conn::State::Reading; ++rounds) {
      platform::IoResult r = platform::Receive(c.sock, buf, sizeof buf);
      if (r.status == platform::Io::WouldBlock) break;
      if (r.status != platform::Io::Done) {
        drop(it);
        return false;
      }
      if (!c.got_byte) {
        c.got_byte = true;
        // The whole request within this time of its first byte.
        c.deadline = now + milliseconds(limits.read_ms);
      }
      auto step = c.reader.Feed(std::string_view(buf, r.bytes));
      if (step == detail::RequestReader::Step::Complete) {
        stop_reading(c);
        c.state = Conn::State::Serving;
        {
          std::unique_lock lock(mu);
          jobs.push_back({it->first, c.reader.TakeRequest()});
          Hire(lock);
        }
        jobs_cv.notify_one();
      } else if (step == detail::RequestReader::Step::Error) {
        detail::Response res{.status = c.reader.error_status(), .content_type = "application/json",
                             .body = ErrorJSON(c.reader.error_text())};
        start_writing(c, detail::SerializeResponse(res, false), now);
      }
    }
    return true;
  };
  // Room for one more connection when all are taken: an answered one that
  // lingers goes first, else the oldest still being read (the slowest
  // sender); false when every one is being answered.
  auto make_room = [&]() {
    for (auto state : {Conn::State::Lingering, Conn::State::Reading}) {
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        if (it->second.state == state) {
          drop(it);
          return true;
        }
      }
    }
    return false;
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
      if (c.state == Conn::State::Reading && readers[c.peer] > limits.per_client) {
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
        if (conns.size() >= limits.max_connections && !make_room()) continue;  // closed at once, unread
        ++readers[a->peer];
        Conn c{.sock = std::move(a->sock), .peer = std::move(a->peer), .opened = t,
               .deadline = t + milliseconds(limits.read_ms), .reader = detail::RequestReader(limits)};
        // Often the request is there already: read it before more connections come.
        (void)read_from(conns.emplace(next_id++, std::move(c)).first, t);
      }
    }

    for (size_t i = 1; i < items.size(); ++i) {
      if (item_conn[i] == 0) continue;
      auto it = conns.find(item_conn[i]);
      if (it == conns.end()) continue;
      Conn& c = it->second;
      if (c.state == Conn::State::Reading && items[i].readable) {
        (void)read_from(it, t);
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
      if (c.state == Conn::State::Reading && readers[c.peer] > limits.per_client &&
          t - c.opened >= milliseconds(limits.grace_ms)) {
        it = drop(it);
      } else {
        ++it;
      }
    }
  }

  std::vector<std::thread> left;
  {
    std::lock_guard lock(mu);
    workers_stop = true;
    left.swap(threads);
    ended.clear();
  }
  jobs_cv.notify_all();
  for (auto& w : left) w.join();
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

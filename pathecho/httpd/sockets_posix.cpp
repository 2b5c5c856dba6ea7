// The POSIX side of the server: sockets, listening, signals and the CPU count.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "pathecho/httpd/httpd.hpp"
#include "pathecho/httpd/sockets.hpp"

namespace pathecho::httpd {
namespace detail {

// Reads errno, so call it right after the failing call, before close or another system call can
// overwrite the value.
std::string LastSocketError() { return std::strerror(errno); }

// Sorts errno into what the caller should do next; out is written only on Accepted. accept4 sets
// both flags as the descriptor is made, so a child started by another thread in between cannot
// inherit it.
AcceptResult Accept(Sock listener, Sock& out) {
  int fd = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    switch (errno) {
      case EAGAIN:
#if EAGAIN != EWOULDBLOCK
      case EWOULDBLOCK:
#endif
        return AcceptResult::WouldBlock;
      case EINTR: case ECONNABORTED: case EPROTO: case EPERM: return AcceptResult::Retry;
      case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: return AcceptResult::Exhausted;
      default: return AcceptResult::Fatal;
    }
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  out = fd;
  return AcceptResult::Accepted;
}

// An interrupted call is repeated here, so callers need not handle EINTR. got is 0 unless the
// result is Done. Pass n above 0: recv returns 0 for an empty buffer too, which would read as
// Closed.
IoResult Receive(Sock s, char* buf, size_t n, size_t& got) {
  ssize_t r;
  do {
    r = recv(static_cast<int>(s), buf, n, 0);
  } while (r < 0 && errno == EINTR);
  if (r > 0) {
    got = static_cast<size_t>(r);
    return IoResult::Done;
  }
  got = 0;
  if (r == 0) return IoResult::Closed;
  return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::WouldBlock : IoResult::Failed;
}

// Done may mean a partial send: if the kernel takes 600 of 1000 bytes, sent is 600 and the caller
// still has the last 400 to send.
IoResult SendSome(Sock s, const char* buf, size_t n, size_t& sent) {
  ssize_t r;
  do {
    r = send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  sent = r > 0 ? static_cast<size_t>(r) : 0;
  if (r >= 0) return IoResult::Done;
  return errno == EAGAIN || errno == EWOULDBLOCK ? IoResult::WouldBlock : IoResult::Failed;
}

int PollSockets(std::vector<PollEntry>& entries, int timeout_ms) {
  // Rebuilt each call: the portable poller serves few sockets or stands in
  // for systems whose own call takes the same table anyway.
  thread_local std::vector<pollfd> fds;
  fds.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i] = {static_cast<int>(entries[i].sock),
              static_cast<short>((entries[i].want_read ? POLLIN : 0) | (entries[i].want_write ? POLLOUT : 0)), 0};
  }
  int n = poll(fds.data(), fds.size(), timeout_ms);
  // An error and a time-out both give 0 and leave the flags in entries as they were, so read the
  // flags only when the result is above 0.
  if (n <= 0) return 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const short e = fds[i].revents;
    // A hang-up counts as readable and writable, even if only one was wanted, so that the caller's
    // next call on the socket meets the end or the error.
    entries[i].readable = (e & (POLLIN | POLLHUP)) != 0;
    entries[i].writable = (e & (POLLOUT | POLLHUP)) != 0;
    entries[i].failed = (e & (POLLERR | POLLNVAL)) != 0;
  }
  return n;
}

bool MakeWakePair(Sock& read_end, Sock& write_end) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  read_end = fds[0];
  write_end = fds[1];
  return true;
}

void SendWake(Sock write_end) {
  char one = 1;
  // A failed send is ignored: when the buffer is full, the unread wake-ups already keep read_end
  // readable.
  [[maybe_unused]] ssize_t r = send(static_cast<int>(write_end), &one, 1, MSG_NOSIGNAL);
}

void DrainWake(Sock read_end) {
  char drain[64];
  // Relies on the socket being non-blocking: 100 waiting bytes take reads of 64 and 36, then the
  // third read fails with EAGAIN and ends the loop.
  while (recv(static_cast<int>(read_end), drain, sizeof drain, 0) > 0) {
  }
}

void ShutdownWrite(Sock s) { shutdown(static_cast<int>(s), SHUT_WR); }
void CloseSock(Sock s) { close(static_cast<int>(s)); }

void RaiseSocketLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

std::function<void()> WatchStopSignals(const std::function<void()>& on_stop) {
  // Blocked in this thread and in every worker started after it, so the
  // signals queue for the watcher instead of ending the process mid-pass.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before the thread below is made: a new thread inherits the mask, and sigtimedwait
  // needs the signals blocked to collect them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto watcher = std::make_shared<std::thread>([set, on_stop, done] {
    // A short wait, so the end of serving for another reason releases it.
    const timespec step{0, 200'000'000};
    while (!done->load()) {
      if (sigtimedwait(&set, nullptr, &step) > 0) {
        on_stop();
        return;
      }
    }
  });
  // Call the returned function exactly once: it joins the watcher, which can take up to one 200 ms
  // step, and a std::thread destroyed while still joinable ends the process.
  return [watcher, done] {
    done->store(true);
    watcher->join();
  };
}

}  // namespace detail

// Closes the socket held so far, then takes the other's and leaves -1 there, so that one
// descriptor has one owner and is closed once.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (sock_ >= 0) close(static_cast<int>(sock_));
    sock_ = std::exchange(other.sock_, -1);
  }
  return *this;
}

Listener::~Listener() {
  if (sock_ >= 0) close(static_cast<int>(sock_));
}

// Asks the system for the bound port, so listening on port 0 yields the number that was assigned.
// The port is in network order: 8701 is stored as the bytes 21 FD (hex), which ntohs puts in host
// order. 0 means no socket or a failed call.
int Listener::port() const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (sock_ < 0 || getsockname(static_cast<int>(sock_), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

std::expected<Listener, std::string> Listen(const std::string& addr) {
  auto fail = [&addr](std::string_view step, const std::string& cause) {
    return std::unexpected("listen " + addr + ": " + std::string(step) + ": " + cause);
  };
  auto split = detail::SplitListenAddress(addr);
  if (!split) return std::unexpected("listen " + addr + ": " + split.error());
  const std::string& host = split->host;
  const std::string& port = split->port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return fail("lookup", gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);

  // Every interface means both families: prefer one dual-stack IPv6 socket.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) candidates.push_back(ai);
  if (host.empty())
    std::stable_partition(candidates.begin(), candidates.end(), [](addrinfo* ai) { return ai->ai_family == AF_INET6; });

  std::string last_error = "no address";
  std::string last_step = "lookup";
  // The first address that passes socket, bind and listen wins. With an empty host and no IPv6 on
  // the machine, the loop moves on to IPv4. If all fail, the error names the last one's step.
  for (addrinfo* ai : candidates) {
    // Non-blocking: every worker accepts from it, and the losers of a race
    // for one connection must not block.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last_step = "socket";
      last_error = std::strerror(errno);
      continue;
    }
    int on = 1, off = 0;
    // Restarts must not wait for old connections in TIME_WAIT; this does not
    // let us share a port another socket listens on.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ai->ai_family == AF_INET6 && host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_step = "bind";
      // Take the text before close, which may change errno.
      last_error = std::strerror(errno);
      close(fd);
      continue;
    }
    if (listen(fd, 4096) != 0) {
      last_step = "listen";
      last_error = std::strerror(errno);
      close(fd);
      continue;
    }
    return Listener(fd);
  }
  return fail(last_step, last_error);
}

int DefaultWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // Reached when the affinity call fails, for instance with more CPUs than cpu_set_t holds.
  // hardware_concurrency may return 0 for unknown, hence the minimum of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pathecho::httpd

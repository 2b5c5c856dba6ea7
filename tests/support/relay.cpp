/*
 * Runs the relay on one acceptor thread, which polls the listener together with a wake pipe, and
 * one pump thread for each pair of sockets it connects. The acceptor lists both sockets of a pair
 * under the mutex and the pump takes them off again, so Down can cut whatever is live at that
 * moment. Down joins the acceptor first, after which no pump can be added, and joins the pumps
 * last. Up then listens again on the remembered port.
 */
#include "tests/support/relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

sockaddr_in Loopback(int port, uint32_t address = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(address);
  return a;
}

// 127.0.0.2: the relay's own loopback address.
constexpr uint32_t kRelayAddress = INADDR_LOOPBACK + 1;

}  // namespace

// Port 0 stands for the target's own number, which can be bound again because the relay sits on
// another loopback address.
std::expected<std::unique_ptr<Relay>, std::string> Relay::Start(int target_port, int port) {
  std::unique_ptr<Relay> r(new Relay(target_port));
  if (auto ok = r->Listen(port == 0 ? target_port : port); !ok) return std::unexpected(ok.error());
  return r;
}

Relay::~Relay() { Down(); }

std::string Relay::base_url() const { return "http://127.0.0.2:" + std::to_string(port_); }

std::expected<void, std::string> Relay::Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Errno("socket"));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port, kRelayAddress);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    auto err = Errno("bind 127.0.0.2:" + std::to_string(port));
    ::close(fd);
    return std::unexpected(err);
  }
  // Reads the bound port back, so that base_url and a later Up name the real one.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return std::unexpected(Errno("pipe"));
  }
  listener_ = fd;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return {};
}

std::expected<void, std::string> Relay::Up() {
  if (listener_ >= 0) return {};
  return Listen(port_);
}

void Relay::Down() {
  if (listener_ < 0) return;
  (void)!::write(wake_[1], "x", 1);
  acceptor_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  // A listener of -1 means down: a second Down, such as the destructor's, returns at once, and Up
  // may listen again.
  listener_ = wake_[0] = wake_[1] = -1;
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(mu_);
    // A reset, not an orderly end: the peer sees the connection broken.
    for (int fd : open_) {
      // The descriptors are not closed here, since each pump closes its own pair; the shutdown
      // makes its poll return.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::shutdown(fd, SHUT_RDWR);
    }
    pumps.swap(pumps_);
  }
  // Joined outside the lock, because a pump takes the mutex before it ends and would otherwise
  // wait for this thread.
  for (auto& t : pumps) t.join();
}

void Relay::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++accepted_;
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(target_port_);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mu_);
    open_.push_back(client);
    open_.push_back(upstream);
    pumps_.emplace_back([this, client, upstream] { Pump(client, upstream); });
  }
}

// Copies bytes both ways until either side ends, then closes both.
void Relay::Pump(int client, int upstream) {
  char buf[16384];
  bool open[2] = {true, true};  // client->upstream, upstream->client
  while (open[0] || open[1]) {
    pollfd fds[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                     {upstream, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool failed = false;
    for (int i = 0; i < 2 && !failed; ++i) {
      // A hangup or error also leads to a read, whose result tells an orderly end (0) from a
      // failure (-1).
      if (!open[i] || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int from = i == 0 ? client : upstream, to = i == 0 ? upstream : client;
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0) failed = true;
        // The end of one direction is passed on as a half-close while the other keeps flowing, so
        // a client that has finished sending still gets its reply.
        open[i] = false;
        ::shutdown(to, SHUT_WR);
        continue;
      }
      for (ssize_t off = 0; off < n;) {
        // Without MSG_NOSIGNAL, a peer that has gone would raise SIGPIPE and end the whole test
        // process.
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          failed = true;
          break;
        }
        off += w;
      }
    }
    if (failed) break;
  }
  // Unlisting and closing share one lock, so Down never finds a closed descriptor in the list.
  std::lock_guard lock(mu_);
  open_.erase(std::remove_if(open_.begin(), open_.end(), [&](int fd) { return fd == client || fd == upstream; }),
              open_.end());
  ::close(client);
  ::close(upstream);
}

}  // namespace testsupport

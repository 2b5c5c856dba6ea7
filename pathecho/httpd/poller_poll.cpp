// The portable backend: poll (WSAPoll on Windows) over the registered
// sockets, rebuilt per wait, and a loopback connection of its own to Wake it,
// since WSAPoll waits on sockets only.
#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pathecho/httpd/socket.hpp"

#ifndef _WIN32
#include <poll.h>
#endif

namespace pathecho::httpd::detail {

namespace {

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int PollCall(PollFd* fds, size_t n, int timeout_ms) { return WSAPoll(fds, static_cast<ULONG>(n), timeout_ms); }
#else
using PollFd = pollfd;
int PollCall(PollFd* fds, size_t n, int timeout_ms) { return poll(fds, n, timeout_ms); }
#endif

// Two connected loopback sockets: a byte sent on one wakes a poll on the other.
std::expected<std::pair<Socket, Socket>, std::string> WakePair() {
  StartNetworking();
  auto fail = [](const char* step) { return std::unexpected(std::string(step) + ": " + NetErrorText(LastNetError())); };
  Socket listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener == kNoSocket) return fail("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen len = sizeof addr;
  Socket a = kNoSocket, b = kNoSocket;
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(listener);
    return fail("bind");
  }
  a = socket(AF_INET, SOCK_STREAM, 0);
  if (a == kNoSocket || connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (a != kNoSocket) CloseSocket(a);
    CloseSocket(listener);
    return fail("connect");
  }
  b = accept(listener, nullptr, nullptr);
  CloseSocket(listener);
  if (b == kNoSocket) {
    CloseSocket(a);
    return fail("accept");
  }
  SetNonBlocking(a);
  SetNonBlocking(b);
  return std::pair{a, b};
}

class PollPoller final : public Poller {
 public:
  ~PollPoller() override {
    if (wake_send_ != kNoSocket) CloseSocket(wake_send_);
    if (wake_recv_ != kNoSocket) CloseSocket(wake_recv_);
  }

  std::expected<void, std::string> Init() {
    auto pair = WakePair();
    if (!pair) return std::unexpected(pair.error());
    wake_send_ = pair->first;
    wake_recv_ = pair->second;
    return {};
  }

  bool Add(Socket s, bool for_write, void* data) override {
    return watched_.emplace(s, Entry{for_write, data}).second;
  }
  bool Modify(Socket s, bool for_write, void* data) override {
    auto it = watched_.find(s);
    if (it == watched_.end()) return false;
    it->second = Entry{for_write, data};
    return true;
  }
  void Remove(Socket s) override { watched_.erase(s); }

  int Wait(PollEvent* out, int max, int timeout_ms) override {
    fds_.clear();
    fds_.push_back(PollFd{static_cast<decltype(PollFd::fd)>(wake_recv_), POLLIN, 0});
    for (const auto& [s, e] : watched_) {
      fds_.push_back(PollFd{static_cast<decltype(PollFd::fd)>(s), static_cast<short>(e.for_write ? POLLOUT : POLLIN), 0});
    }
    int ready = PollCall(fds_.data(), fds_.size(), timeout_ms);
    if (ready < 0) return Interrupted(LastNetError()) ? 0 : -1;
    int n = 0;
    for (const PollFd& p : fds_) {
      if (n == max) break;
      if (p.revents == 0) continue;
      const Socket s = static_cast<Socket>(p.fd);
      PollEvent& ev = out[n++];
      ev.readable = p.revents & (POLLIN | POLLHUP);
      ev.writable = p.revents & (POLLOUT | POLLHUP);
      ev.failed = p.revents & (POLLERR | POLLNVAL);
      if (s == wake_recv_) {
        char drain[64];
        while (recv(wake_recv_, drain, sizeof drain, 0) > 0) {
        }
        ev.data = nullptr;
      } else {
        ev.data = watched_.at(s).data;
      }
    }
    return n;
  }

  void Wake() override {
    const char one = 1;
    send(wake_send_, &one, 1, kSendFlags);
  }

 private:
  struct Entry {
    bool for_write;
    void* data;
  };
  Socket wake_send_ = kNoSocket, wake_recv_ = kNoSocket;
  std::unordered_map<Socket, Entry> watched_;  // the owning loop's thread only
  std::vector<PollFd> fds_;
};

}  // namespace

#ifdef _WIN32
std::expected<std::unique_ptr<Poller>, std::string> Poller::Create() {
  auto p = std::make_unique<PollPoller>();
  if (auto ok = p->Init(); !ok) return std::unexpected(ok.error());
  return p;
}
#else
// POSIX builds use epoll; this backend is built there for its test only.
std::expected<std::unique_ptr<Poller>, std::string> CreatePortablePoller() {
  auto p = std::make_unique<PollPoller>();
  if (auto ok = p->Init(); !ok) return std::unexpected(ok.error());
  return p;
}
#endif

}  // namespace pathecho::httpd::detail

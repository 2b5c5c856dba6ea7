// The Linux backend: one epoll set and an eventfd for Wake.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pathecho/httpd/poller.hpp"

namespace pathecho::httpd::detail {

namespace {

class EpollPoller final : public Poller {
 public:
  ~EpollPoller() override {
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  std::expected<void, std::string> Init() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return std::unexpected("epoll_create: " + std::string(std::strerror(errno)));
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return std::unexpected("eventfd: " + std::string(std::strerror(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up descriptor; sockets carry their data
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
      return std::unexpected("epoll_ctl: " + std::string(std::strerror(errno)));
    }
    return {};
  }

  bool Add(Socket s, bool for_write, void* data) override { return Control(EPOLL_CTL_ADD, s, for_write, data); }
  bool Modify(Socket s, bool for_write, void* data) override { return Control(EPOLL_CTL_MOD, s, for_write, data); }
  void Remove(Socket s) override { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, static_cast<int>(s), nullptr); }

  int Wait(PollEvent* out, int max, int timeout_ms) override {
    epoll_event events[256];
    int n = epoll_wait(epoll_fd_, events, std::min(max, 256), timeout_ms);
    if (n < 0) return errno == EINTR ? 0 : -1;
    for (int i = 0; i < n; ++i) {
      const uint32_t e = events[i].events;
      out[i].data = events[i].data.ptr;
      out[i].readable = e & (EPOLLIN | EPOLLHUP);
      out[i].writable = e & (EPOLLOUT | EPOLLHUP);
      out[i].failed = e & EPOLLERR;
      if (out[i].data == nullptr) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
      }
    }
    return n;
  }

  void Wake() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }

 private:
  bool Control(int op, Socket s, bool for_write, void* data) {
    epoll_event ev{};
    ev.events = for_write ? EPOLLOUT : EPOLLIN;
    ev.data.ptr = data;
    return epoll_ctl(epoll_fd_, op, static_cast<int>(s), &ev) == 0;
  }

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace

std::expected<std::unique_ptr<Poller>, std::string> Poller::Create() {
  auto p = std::make_unique<EpollPoller>();
  if (auto ok = p->Init(); !ok) return std::unexpected(ok.error());
  return p;
}

}  // namespace pathecho::httpd::detail

// The poller on Linux: epoll with an eventfd to wake it. Connections are
// edge-triggered: a level-triggered socket goes back on the ready list each
// time it is reported and is polled again on the next wait, though it was
// just read empty; a short read tells the reader that without the poll.
// The listening socket stays level-triggered, as several workers take from it.
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "pathecho/httpd/sockets.hpp"

namespace pathecho::httpd::detail {
namespace {

uint32_t epollEvents(uint32_t interest) {
  return (interest & Poller::kRead ? EPOLLIN : 0u) | (interest & Poller::kWrite ? EPOLLOUT : 0u);
}

class EpollPoller final : public Poller {
 public:
  ~EpollPoller() override {
    if (epfd_ >= 0) close(epfd_);
    if (wake_ >= 0) close(wake_);
  }

  std::expected<void, std::string> Init() {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epfd_ < 0) return std::unexpected("epoll_create: " + std::string(std::strerror(errno)));
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return std::unexpected("eventfd: " + std::string(std::strerror(errno)));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &wake_;  // told apart from every caller's tag
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
      return std::unexpected("epoll_ctl: " + std::string(std::strerror(errno)));
    }
    return {};
  }

  bool Add(Sock s, uint32_t interest, void* tag, bool exclusive) override {
    epoll_event ev{};
    ev.events = epollEvents(interest) | (exclusive ? EPOLLEXCLUSIVE : EPOLLET);
    ev.data.ptr = tag;
    return epoll_ctl(epfd_, EPOLL_CTL_ADD, static_cast<int>(s), &ev) == 0;
  }
  bool Modify(Sock s, uint32_t interest, void* tag) override {
    epoll_event ev{};
    // Changing the interest checks the socket again: ready now, it is reported.
    ev.events = epollEvents(interest) | EPOLLET;
    ev.data.ptr = tag;
    return epoll_ctl(epfd_, EPOLL_CTL_MOD, static_cast<int>(s), &ev) == 0;
  }
  void Remove(Sock s) override { epoll_ctl(epfd_, EPOLL_CTL_DEL, static_cast<int>(s), nullptr); }

  int Wait(Event* events, int max, int timeout_ms) override {
    epoll_event raw[256];
    int n = epoll_wait(epfd_, raw, std::min(max, 256), timeout_ms);
    int out = 0;
    for (int i = 0; i < n; ++i) {
      if (raw[i].data.ptr == &wake_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_, &count, sizeof count);
        continue;
      }
      const uint32_t e = raw[i].events;
      events[out++] = Event{raw[i].data.ptr, (e & (EPOLLIN | EPOLLHUP)) != 0, (e & (EPOLLOUT | EPOLLHUP)) != 0,
                            (e & EPOLLERR) != 0};
    }
    return out;
  }

  bool EdgeTriggered() const override { return true; }

  void Wake() override {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = write(wake_, &one, sizeof one);
  }

 private:
  int epfd_ = -1;
  int wake_ = -1;
};

}  // namespace

std::expected<std::unique_ptr<Poller>, std::string> Poller::Create() {
  auto p = std::make_unique<EpollPoller>();
  if (auto ok = p->Init(); !ok) return std::unexpected(ok.error());
  return p;
}

}  // namespace pathecho::httpd::detail

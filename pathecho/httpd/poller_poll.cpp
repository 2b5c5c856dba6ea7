// The portable poller: poll() over a table of sockets, woken through a
// socket pair. Windows has the same call as WSAPoll; the table and the
// wake-up are the same there.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>
#include <vector>

#include "pathecho/httpd/sockets.hpp"

namespace pathecho::httpd::detail {
namespace {

short pollEvents(uint32_t interest) {
  return static_cast<short>((interest & Poller::kRead ? POLLIN : 0) | (interest & Poller::kWrite ? POLLOUT : 0));
}

class PollPoller final : public Poller {
 public:
  ~PollPoller() override {
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

  std::expected<void, std::string> Init() {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wake_) != 0) {
      return std::unexpected("socketpair: " + std::string(std::strerror(errno)));
    }
    fds_.push_back({wake_[0], POLLIN, 0});
    tags_.push_back(nullptr);
    return {};
  }

  bool Add(Sock s, uint32_t interest, void* tag, bool) override {
    if (index_.contains(s)) return false;
    index_[s] = fds_.size();
    fds_.push_back({static_cast<int>(s), pollEvents(interest), 0});
    tags_.push_back(tag);
    return true;
  }
  bool Modify(Sock s, uint32_t interest, void* tag) override {
    auto it = index_.find(s);
    if (it == index_.end()) return false;
    fds_[it->second].events = pollEvents(interest);
    tags_[it->second] = tag;
    return true;
  }
  void Remove(Sock s) override {
    auto it = index_.find(s);
    if (it == index_.end()) return;
    // The last entry takes the removed one's place.
    const size_t at = it->second, last = fds_.size() - 1;
    index_.erase(it);
    if (at != last) {
      fds_[at] = fds_[last];
      tags_[at] = tags_[last];
      index_[fds_[at].fd] = at;
    }
    fds_.pop_back();
    tags_.pop_back();
  }

  int Wait(Event* events, int max, int timeout_ms) override {
    int n = poll(fds_.data(), fds_.size(), timeout_ms);
    if (n <= 0) return 0;
    int out = 0;
    if (fds_[0].revents) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
    }
    for (size_t i = 1; i < fds_.size() && out < max; ++i) {
      const short e = fds_[i].revents;
      if (!e) continue;
      events[out++] = Event{tags_[i], (e & (POLLIN | POLLHUP)) != 0, (e & (POLLOUT | POLLHUP)) != 0,
                            (e & (POLLERR | POLLNVAL)) != 0};
    }
    return out;
  }

  void Wake() override {
    char one = 1;
    [[maybe_unused]] ssize_t r = write(wake_[1], &one, 1);
  }

 private:
  int wake_[2] = {-1, -1};
  std::vector<pollfd> fds_;  // [0] is the wake-up end
  std::vector<void*> tags_;  // beside fds_
  std::unordered_map<Sock, size_t> index_;
};

}  // namespace

std::expected<std::unique_ptr<Poller>, std::string> Poller::CreatePortable() {
  auto p = std::make_unique<PollPoller>();
  if (auto ok = p->Init(); !ok) return std::unexpected(ok.error());
  return p;
}

}  // namespace pathecho::httpd::detail

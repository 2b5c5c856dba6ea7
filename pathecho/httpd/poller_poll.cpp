// The portable poller: poll() (WSAPoll on Windows) over a table of sockets,
// woken through a connected pair. Only the calls in sockets.hpp differ
// between systems.
#include <unordered_map>
#include <vector>

#include "pathecho/httpd/sockets.hpp"

namespace pathecho::httpd::detail {
namespace {

// Passes its whole table of sockets to PollSockets on each Wait, then turns the flags found in the
// entries into events. tags_ runs parallel to entries_ and index_ gives a socket's position in
// both, so the three must change together. Init has to succeed first, as it fills slot 0. No lock
// guards the table: only Wake, which uses nothing but wake_write_, suits another thread while Wait
// runs.
class PollPoller final : public Poller {
 public:
  ~PollPoller() override {
    if (wake_read_ != kNoSock) CloseSock(wake_read_);
    // Some systems serve both ends with one socket.
    if (wake_write_ != kNoSock && wake_write_ != wake_read_) CloseSock(wake_write_);
  }

  std::expected<void, std::string> Init() {
    if (!MakeWakePair(wake_read_, wake_write_)) return std::unexpected("wake-up pair: " + LastSocketError());
    // Left out of index_, so Modify and Remove cannot reach this slot.
    entries_.push_back({wake_read_, true, false});
    tags_.push_back(nullptr);
    return {};
  }

  bool Add(Sock s, uint32_t interest, void* tag, bool) override {
    if (index_.contains(s)) return false;
    index_[s] = entries_.size();
    entries_.push_back({s, (interest & kRead) != 0, (interest & kWrite) != 0});
    tags_.push_back(tag);
    return true;
  }
  bool Modify(Sock s, uint32_t interest, void* tag) override {
    auto it = index_.find(s);
    if (it == index_.end()) return false;
    entries_[it->second].want_read = (interest & kRead) != 0;
    entries_[it->second].want_write = (interest & kWrite) != 0;
    tags_[it->second] = tag;
    return true;
  }
  void Remove(Sock s) override {
    auto it = index_.find(s);
    if (it == index_.end()) return;
    // The last entry takes the removed one's place.
    const size_t at = it->second, last = entries_.size() - 1;
    index_.erase(it);
    // With sockets 7, 8 and 9 at 1, 2 and 3, removing 7 copies 9 to position 1 and sets index_[9]
    // to 1. Skipped when the removed entry is the last, since it would put the erased socket back
    // in index_.
    if (at != last) {
      entries_[at] = entries_[last];
      tags_[at] = tags_[last];
      index_[entries_[at].sock] = at;
    }
    entries_.pop_back();
    tags_.pop_back();
  }

  int Wait(Event* events, int max, int timeout_ms) override {
    if (PollSockets(entries_, timeout_ms) <= 0) return 0;
    // Drained so that the next poll does not end at once for the same wake-up. It fills no event:
    // a Wait ended by Wake alone returns 0.
    if (entries_[0].readable) DrainWake(wake_read_);
    int out = 0;
    for (size_t i = 1; i < entries_.size() && out < max; ++i) {
      const PollEntry& e = entries_[i];
      if (!e.readable && !e.writable && !e.failed) continue;
      events[out++] = Event{tags_[i], e.readable, e.writable, e.failed};
    }
    return out;
  }

  void Wake() override { SendWake(wake_write_); }
  bool EdgeTriggered() const override { return false; }

 private:
  Sock wake_read_ = kNoSock, wake_write_ = kNoSock;
  std::vector<PollEntry> entries_;  // [0] is the wake-up end
  std::vector<void*> tags_;         // beside entries_
  std::unordered_map<Sock, size_t> index_;
};

}  // namespace

std::expected<std::unique_ptr<Poller>, std::string> Poller::CreatePortable() {
  auto p = std::make_unique<PollPoller>();
  if (auto ok = p->Init(); !ok) return std::unexpected(ok.error());
  return p;
}

}  // namespace pathecho::httpd::detail

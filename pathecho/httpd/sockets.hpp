// What the server needs of the operating system, in one small interface:
// non-blocking TCP sockets and a poller over them. The connection logic in
// server.cpp is the same everywhere; sockets_posix.cpp (and a Windows file
// beside it) implement this, poller_epoll.cpp and poller_poll.cpp the two
// pollers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pathecho::httpd::detail {

// A socket as the system names it (a descriptor on POSIX, a SOCKET on
// Windows); kNoSock when there is none.
using Sock = std::intptr_t;
inline constexpr Sock kNoSock = -1;

// "HOST:PORT" ("[::1]:PORT" for IPv6; an empty HOST is every interface)
// split and checked, the same on every system. Error text: "<step>: <cause>".
struct ListenAddress {
  std::string host, port;
};
std::expected<ListenAddress, std::string> SplitListenAddress(const std::string& addr);

// Results of the non-blocking calls below.
enum class IoResult { Done, WouldBlock, Closed, Failed };

// The system's text for its last socket error.
std::string LastSocketError();
// Accepts one waiting connection, non-blocking, not inherited by children,
// with Nagle off (small answers go out at once). WouldBlock when none
// waits; Failed with a transient cause (a connection reset before it was
// taken) is retried by the caller at once, Exhausted means out of
// descriptors or memory and backs off, Fatal ends the server.
enum class AcceptResult { Accepted, WouldBlock, Retry, Exhausted, Fatal };
AcceptResult Accept(Sock listener, Sock& out);
// Receives up to n bytes into buf; Closed when the peer finished sending.
IoResult Receive(Sock s, char* buf, size_t n, size_t& got);
// Sends up to n bytes from buf without raising a signal on a closed peer.
IoResult SendSome(Sock s, const char* buf, size_t n, size_t& sent);
// Ends our sending side, so the peer reads the end of the stream.
void ShutdownWrite(Sock s);
void CloseSock(Sock s);
// Watches for the interrupt and termination signals (Ctrl+C, Ctrl+Break and
// closing the console on Windows); on_stop runs on the watcher's thread
// when one comes. Call before any worker starts. Returns the call that
// releases the watcher when serving ends for another reason.
std::function<void()> WatchStopSignals(const std::function<void()>& on_stop);
// Raises the limit of open descriptors to the hard limit where there is
// one: each keep-alive connection holds one.
void RaiseSocketLimit();

// One socket of a poll over many: what is wanted of it, what it is ready for.
struct PollEntry {
  Sock sock = kNoSock;
  bool want_read = false, want_write = false;
  bool readable = false, writable = false, failed = false;  // set by PollSockets
};
// poll() (WSAPoll on Windows) over entries, up to timeout_ms; returns how
// many are ready, 0 after the time-out or an interruption.
int PollSockets(std::vector<PollEntry>& entries, int timeout_ms);
// A connected pair for waking a poll from another thread: a byte sent to
// write_end makes read_end readable. Both non-blocking, not inherited; the
// two may be one socket (close it once).
bool MakeWakePair(Sock& read_end, Sock& write_end);
void SendWake(Sock write_end);
// Reads and drops whatever wake-ups arrived.
void DrainWake(Sock read_end);

// Watches sockets for one worker thread. Only that thread calls Add,
// Modify, Remove and Wait; Wake may be called from any thread.
class Poller {
 public:
  enum Interest : uint32_t { kRead = 1, kWrite = 2 };
  struct Event {
    void* tag = nullptr;  // what Add was given
    bool readable = false, writable = false, failed = false;
  };

  // The best poller of the system (epoll on Linux), or the portable one.
  static std::expected<std::unique_ptr<Poller>, std::string> Create();
  // The portable poller (poll/WSAPoll), for systems without a better one.
  static std::expected<std::unique_ptr<Poller>, std::string> CreatePortable();
  virtual ~Poller() = default;

  // exclusive: of several pollers watching one listening socket, only one
  // is woken per connection where the system can do that. A socket added
  // without it is reported once per change where EdgeTriggered() (epoll):
  // readable again only after new bytes arrive, so the caller reads until a
  // short read or WouldBlock, or reads again later without waiting for it.
  virtual bool Add(Sock s, uint32_t interest, void* tag, bool exclusive = false) = 0;
  // Modify reports the socket at once if it is ready for the new interest.
  virtual bool EdgeTriggered() const = 0;
  // For connections only (a listening socket is removed and added again).
  virtual bool Modify(Sock s, uint32_t interest, void* tag) = 0;
  // Forgets s; closing a socket that is still watched is not allowed.
  virtual void Remove(Sock s) = 0;
  // Waits up to timeout_ms for events and returns how many it stored;
  // 0 after the time-out, an interruption or a Wake.
  virtual int Wait(Event* events, int max, int timeout_ms) = 0;
  virtual void Wake() = 0;
};

}  // namespace pathecho::httpd::detail

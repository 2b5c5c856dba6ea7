// Non-blocking TCP server sockets and a readiness wait, for servers that read
// every connection on one thread (a slow client then costs a buffer, not a
// worker). Part of the platform layer: POSIX in sockets_posix.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// One socket (or, for Wakeup, one descriptor) with one owner; the
// destructor closes it. Move-only.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool valid() const { return handle_ >= 0; }
  std::intptr_t handle() const { return handle_; }
  void Close();

 private:
  std::intptr_t handle_ = -1;
};

// A listening socket on an IPv4 address, non-blocking and not inherited by
// children, with SetListenerOptions applied and the largest queue the system
// allows. Error text: "listen tcp HOST:PORT: <cause>" ("Address already in use").
std::expected<Socket, std::string> ListenTcp(const std::string& host, int port);

// The port a socket is bound to (a listener made with port 0 gets a free
// one); nullopt when the system cannot tell.
std::optional<int> LocalPort(const Socket& sock);

// A connection to an IPv4 address, made from the address from when given
// (another loopback address, as a second local client has), then
// non-blocking and not inherited. For tests and tools on loopback, where a
// connect is answered at once. Error text: "connect tcp HOST:PORT: <cause>".
std::expected<Socket, std::string> ConnectTcp(const std::string& host, int port, const std::string& from = "");

struct Accepted {
  Socket sock;       // non-blocking, not inherited
  std::string peer;  // the remote address as text ("127.0.0.1"), without the port
};
// Takes one waiting connection; nullopt when none waits. *failed is set when
// the system refused for another reason (out of descriptors), so the caller
// can pause instead of spinning on a listener that stays readable.
std::optional<Accepted> Accept(const Socket& listener, bool* failed);

enum class Io { Done, WouldBlock, Closed, Failed };
struct IoResult {
  Io status = Io::Failed;
  size_t bytes = 0;  // with Done
};
// Reads what is there, up to len bytes, without waiting. Closed: the peer
// ended its side.
IoResult Receive(const Socket& sock, char* buf, size_t len);
// Writes what fits, without waiting; never raises SIGPIPE.
IoResult SendSome(const Socket& sock, const char* data, size_t len);
// Ends our sending side (the peer reads the end of the stream) while reading
// goes on.
void ShutdownWrite(const Socket& sock);

// Wakes a thread in WaitSockets from any other thread.
class Wakeup {
 public:
  static std::expected<Wakeup, std::string> Create();
  // Any thread; never blocks.
  void Signal() const;
  // Consumes the signals so far; on the waiting thread.
  void Drain() const;
  std::intptr_t handle() const { return read_.handle(); }

 private:
  Socket read_, write_;
};

struct WaitItem {
  std::intptr_t handle = -1;
  bool want_read = false, want_write = false;
  // Set by WaitSockets. A hang-up or an error counts as readable, so the
  // next Receive reports it.
  bool readable = false, writable = false;
};
// Waits until an item is ready as asked or the timeout passes (negative:
// no limit); false when the wait itself failed.
bool WaitSockets(std::vector<WaitItem>& items, std::chrono::milliseconds timeout);

}  // namespace platform

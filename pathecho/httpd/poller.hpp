// Readiness of many sockets for the server's event loops: five calls over
// two backends, epoll on Linux and poll (WSAPoll on Windows) elsewhere.
// Level-triggered; each socket waits either to read or to write.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace pathecho::httpd::detail {

using Socket = std::intptr_t;  // a descriptor on POSIX, a SOCKET on Windows
inline constexpr Socket kNoSocket = -1;

struct PollEvent {
  void* data = nullptr;  // what the socket was added with; nullptr for a Wake
  bool readable = false;  // data, end of stream or a hang-up
  bool writable = false;
  bool failed = false;  // an error on the socket
};

class Poller {
 public:
  // The backend this build uses. Error text: "<call>: <cause>".
  static std::expected<std::unique_ptr<Poller>, std::string> Create();
  virtual ~Poller() = default;

  virtual bool Add(Socket s, bool for_write, void* data) = 0;
  virtual bool Modify(Socket s, bool for_write, void* data) = 0;
  // Before the socket is closed.
  virtual void Remove(Socket s) = 0;
  // Fills up to max events; 0 after timeout_ms without any, -1 on failure.
  virtual int Wait(PollEvent* out, int max, int timeout_ms) = 0;
  // Makes a Wait on another thread return at once (with a nullptr event).
  virtual void Wake() = 0;
};

#ifndef _WIN32
// The portable backend, which Create gives on Windows, for its test on POSIX.
std::expected<std::unique_ptr<Poller>, std::string> CreatePortablePoller();
#endif

}  // namespace pathecho::httpd::detail

/*
 * Implements the sockets with plain POSIX calls: listening and connecting, accepting, moving
 * bytes, and waiting with poll. A new descriptor goes straight into a Socket, so an early error
 * return closes it. The set-up calls turn errno into text, the byte transfers turn it into an Io
 * status. A server thread waits in WaitSockets, then calls Accept, Receive or SendSome for the
 * items marked ready. Another thread can end that wait through a Wakeup, provided its handle is
 * among the items with want_read set.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace platform {

namespace {

// Repeats a call that a signal interrupted. f must return a signed result, negative on failure
// with the cause in errno; errno is left as it is, so callers read it right after this returns.
template <class F>
auto RetryEintr(F f) {
  for (;;) {
    auto r = f();
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep nothing.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Socket::~Socket() { Close(); }

void Socket::Close() {
  // The member becomes -1 before the descriptor is closed, so a second Close, or the destructor
  // after one, does nothing and cannot hit a number the system has since reused.
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

std::expected<Socket, std::string> ListenTcp(const std::string& host, int port) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The cast above may have cut the port (70000 becomes 4464), but the range test rejects it
  // before the address is used. inet_pton takes numeric text, so a host name such as "localhost"
  // is invalid here too.
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(where + "invalid address");
  }
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(where + std::strerror(errno));
  if (!SetListenerOptions(s.handle())) return std::unexpected(where + std::strerror(errno));
  if (::bind(static_cast<int>(s.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(static_cast<int>(s.handle()), SOMAXCONN) != 0) {
    return std::unexpected(where + std::strerror(errno));
  }
  return s;
}

std::optional<int> LocalPort(const Socket& sock) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(static_cast<int>(sock.handle()), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

std::expected<Socket, std::string> ConnectTcp(const std::string& host, int port, const std::string& from) {
  const std::string where = "connect tcp " + host + ":" + std::to_string(port) + ": ";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return std::unexpected(where + "invalid address");
  }
  // Left blocking, unlike in ListenTcp, so that connect gives the final outcome instead of
  // EINPROGRESS.
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(where + std::strerror(errno));
  if (!from.empty()) {
    // The port stays 0, so the system picks a free source port on the given address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        ::bind(static_cast<int>(s.handle()), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return std::unexpected(where + "bind " + from + ": " + std::strerror(errno));
    }
  }
  if (RetryEintr([&] {
        return ::connect(static_cast<int>(s.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      }) != 0) {
    return std::unexpected(where + std::strerror(errno));
  }
  // F_SETFL replaces the status flags, so the present ones are read first and kept.
  int flags = ::fcntl(static_cast<int>(s.handle()), F_GETFL);
  if (flags < 0 || ::fcntl(static_cast<int>(s.handle()), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(where + std::strerror(errno));
  }
  return s;
}

std::optional<Accepted> Accept(const Socket& listener, bool* failed) {
  *failed = false;
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd = RetryEintr([&] {
    return ::accept4(static_cast<int>(listener.handle()), reinterpret_cast<sockaddr*>(&addr), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  if (fd < 0) {
    // A connection that was reset while it waited is simply gone.
    *failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED;
    return std::nullopt;
  }
  Accepted a{Socket(fd), {}};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  a.peer = text;
  return a;
}

IoResult Receive(const Socket& sock, char* buf, size_t len) {
  ssize_t n = RetryEintr([&] { return ::recv(static_cast<int>(sock.handle()), buf, len, 0); });
  if (n > 0) return {Io::Done, static_cast<size_t>(n)};
  // Zero means the end of the stream, provided len is above zero: a zero-length read returns 0 as
  // well.
  if (n == 0) return {Io::Closed, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WouldBlock, 0};
  return {errno == ECONNRESET ? Io::Closed : Io::Failed, 0};
}

IoResult SendSome(const Socket& sock, const char* data, size_t len) {
  ssize_t n = RetryEintr([&] { return ::send(static_cast<int>(sock.handle()), data, len, MSG_NOSIGNAL); });
  // n may be less than len. If 4096 of 10000 bytes fit, the caller keeps the other 5904 and sends
  // them once the socket is writable again.
  if (n >= 0) return {Io::Done, static_cast<size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::WouldBlock, 0};
  return {errno == EPIPE || errno == ECONNRESET ? Io::Closed : Io::Failed, 0};
}

void ShutdownWrite(const Socket& sock) { (void)::shutdown(static_cast<int>(sock.handle()), SHUT_WR); }

std::expected<Wakeup, std::string> Wakeup::Create() {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  Wakeup w;
  w.read_ = Socket(fds[0]);
  w.write_ = Socket(fds[1]);
  return w;
}

void Wakeup::Signal() const {
  const char c = 1;
  // A full pipe already holds a wake-up; nothing is lost.
  (void)RetryEintr([&] { return ::write(static_cast<int>(write_.handle()), &c, 1); });
}

void Wakeup::Drain() const {
  char buf[256];
  // Ends when the non-blocking pipe is empty and read returns -1. After 600 signals the reads
  // return 256, 256 and 88 bytes before that.
  while (RetryEintr([&] { return ::read(static_cast<int>(read_.handle()), buf, sizeof buf); }) > 0) {
  }
}

bool WaitSockets(std::vector<WaitItem>& items, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = static_cast<int>(items[i].handle);
    fds[i].events = static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
  }
  // A longer timeout than an int can hold is cut to INT_MAX milliseconds, about 24 days, rather
  // than wrapping to a negative number, which would mean no limit.
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  int rc = ::poll(fds.data(), fds.size(), ms);
  if (rc < 0) return errno == EINTR;
  // Also runs after a timeout, when it sets the flags to false; a true result therefore does not
  // mean that an item is ready.
  for (size_t i = 0; i < items.size(); ++i) {
    const short r = fds[i].revents;
    items[i].readable = (r & (POLLIN | POLLHUP | POLLERR)) != 0;
    items[i].writable = (r & (POLLOUT | POLLERR)) != 0;
  }
  return true;
}

}  // namespace platform

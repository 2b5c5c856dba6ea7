// The Windows side of the server sockets: Winsock, non-blocking, never
// inherited (WSA_FLAG_NO_HANDLE_INHERIT), the wait on WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace platform {

namespace {

// Winsock is started once for the process and never stopped.
bool StartWinsock() {
  // A function-local static is initialized once even when several threads arrive together. A
  // failed start is remembered too and not tried again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Turns a Winsock error code into UTF-8 text that fits at the end of a one-line message. A code
// the system has no text for becomes its number, as in "error 12345".
std::string ErrorText(int err) {
  // The same words as on POSIX for the one error callers look for.
  if (err == WSAEADDRINUSE || err == WSAEACCES) return "Address already in use";
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address here,
  // hence the cast of &buf below and the LocalFree at the end.
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf) {
    // The first call, without an output buffer, returns the number of bytes needed; the second
    // fills the string. n does not count the terminator, so none ends up in out.
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    // System messages end in a full stop and a line break: "refused it.\r\n" becomes "refused it".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
      out.pop_back();
    }
  }
  if (buf) LocalFree(buf);
  return out.empty() ? "error " + std::to_string(err) : out;
}

std::string LastError() { return ErrorText(WSAGetLastError()); }

bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// Returns a blocking socket; callers switch it with SetNonBlocking when their set-up allows. Going
// through StartWinsock here means no caller has to start Winsock first.
SOCKET NewSocket(int type, int protocol) {
  if (!StartWinsock()) return INVALID_SOCKET;
  return WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
}

SOCKET Raw(const Socket& s) { return static_cast<SOCKET>(s.handle()); }

// Fills addr for an IPv4 address in numeric form and returns false for a bad port or host. Port 0
// is accepted and leaves the choice to the system. On false, addr may be partly filled and must
// not be used.
bool ParseAddress(const std::string& host, int port, sockaddr_in& addr) {
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  return port >= 0 && port <= 65535 && inet_pton(AF_INET, host.c_str(), &addr.sin_addr) == 1;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  // A self-move must not reach Close, which would drop the handle being moved.
  if (this != &other) {
    Close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Socket::~Socket() { Close(); }

void Socket::Close() {
  // The member is set to -1 before closesocket runs, so closing twice is harmless and a reused
  // handle value is not closed by mistake.
  if (handle_ >= 0) closesocket(static_cast<SOCKET>(std::exchange(handle_, -1)));
}

std::expected<Socket, std::string> ListenTcp(const std::string& host, int port) {
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  sockaddr_in addr;
  if (!ParseAddress(host, port, addr)) return std::unexpected(where + "invalid address");
  // INVALID_SOCKET has all bits set, so the cast turns it into -1, the value that valid() reports
  // as empty and Close skips.
  Socket s(static_cast<std::intptr_t>(NewSocket(SOCK_STREAM, IPPROTO_TCP)));
  if (!s.valid()) return std::unexpected(where + LastError());
  if (!SetListenerOptions(s.handle())) return std::unexpected(where + LastError());
  // The steps run in order and stop at the first failure, so LastError describes the one that
  // failed. Its text is built before s is destroyed, and closesocket cannot overwrite the code.
  if (bind(Raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(Raw(s), SOMAXCONN) != 0 ||
      !SetNonBlocking(Raw(s))) {
    return std::unexpected(where + LastError());
  }
  return s;
}

std::optional<int> LocalPort(const Socket& sock) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (getsockname(Raw(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

std::expected<Socket, std::string> ConnectTcp(const std::string& host, int port, const std::string& from) {
  const std::string where = "connect tcp " + host + ":" + std::to_string(port) + ": ";
  sockaddr_in addr;
  if (!ParseAddress(host, port, addr)) return std::unexpected(where + "invalid address");
  Socket s(static_cast<std::intptr_t>(NewSocket(SOCK_STREAM, IPPROTO_TCP)));
  if (!s.valid()) return std::unexpected(where + LastError());
  if (!from.empty()) {
    sockaddr_in local;
    // Port 0 pins down only the source address and lets the system choose the source port.
    if (!ParseAddress(from, 0, local) || bind(Raw(s), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return std::unexpected(where + "bind " + from + ": " + LastError());
    }
  }
  // Blocking: on loopback the answer comes at once (a refusal included).
  if (connect(Raw(s), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(where + LastError());
  // Comes after connect on purpose: on a non-blocking socket connect would return WSAEWOULDBLOCK
  // before the outcome is known.
  if (!SetNonBlocking(Raw(s))) return std::unexpected(where + LastError());
  return s;
}

std::optional<Accepted> Accept(const Socket& listener, bool* failed) {
  *failed = false;
  sockaddr_storage addr{};
  int len = sizeof addr;
  // Unlike accept4, this call takes no flags, so inheritance and blocking mode are set in separate
  // steps below.
  SOCKET s = accept(Raw(listener), reinterpret_cast<sockaddr*>(&addr), &len);
  if (s == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    // A connection that was reset while it waited is simply gone.
    *failed = err != WSAEWOULDBLOCK && err != WSAECONNRESET && err != WSAECONNABORTED && err != WSAEINTR;
    return std::nullopt;
  }
  Accepted a{Socket(static_cast<std::intptr_t>(s)), {}};
  // An accepted socket takes its listener's flags, but not in every
  // Winsock: both are set again.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  // A connection left blocking could stall the thread that serves all the others, so it is given
  // up: a goes out of scope and closes it.
  if (!SetNonBlocking(s)) {
    *failed = true;
    return std::nullopt;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  // text was zeroed, so an address of another family gives an empty peer.
  a.peer = text;
  return a;
}

IoResult Receive(const Socket& sock, char* buf, size_t len) {
  // Winsock takes the length as an int. A larger buffer is cut to INT_MAX, and bytes tells the
  // caller how much of it was filled.
  const int n = recv(Raw(sock), buf, static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  if (n > 0) return {Io::Done, static_cast<size_t>(n)};
  if (n == 0) return {Io::Closed, 0};
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {Io::WouldBlock, 0};
  // A reset or aborted connection is reported like an orderly end, so callers handle a vanished
  // peer in one place; Failed is left for other errors.
  return {err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN ? Io::Closed : Io::Failed, 0};
}

IoResult SendSome(const Socket& sock, const char* data, size_t len) {
  // Winsock raises no signal on a closed peer.
  const int n = send(Raw(sock), data, static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  // As with the read, a length above INT_MAX is cut. The caller must go on from data + bytes,
  // since a short send still counts as Done.
  if (n >= 0) return {Io::Done, static_cast<size_t>(n)};
  const int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return {Io::WouldBlock, 0};
  return {err == WSAECONNRESET || err == WSAECONNABORTED || err == WSAESHUTDOWN ? Io::Closed : Io::Failed, 0};
}

void ShutdownWrite(const Socket& sock) { (void)shutdown(Raw(sock), SD_SEND); }

std::expected<Wakeup, std::string> Wakeup::Create() {
  // WSAPoll takes sockets only: a pair of UDP sockets on loopback, each
  // connected to the other (so no stranger's datagram is taken), stands in
  // for a pipe.
  auto fail = [](const std::string& step) { return std::unexpected("wakeup: " + step + ": " + LastError()); };
  Socket r(static_cast<std::intptr_t>(NewSocket(SOCK_DGRAM, IPPROTO_UDP)));
  Socket w(static_cast<std::intptr_t>(NewSocket(SOCK_DGRAM, IPPROTO_UDP)));
  // Either socket may have failed; the valid one is closed by its destructor on return, as in the
  // later failure paths.
  if (!r.valid() || !w.valid()) return fail("socket");
  sockaddr_in ra{}, wa{};
  ra.sin_family = wa.sin_family = AF_INET;
  ra.sin_addr.s_addr = wa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof ra;
  // The port in ra is 0, so bind picks a free one and getsockname writes it back into ra. The
  // connect below needs that real number.
  if (bind(Raw(r), reinterpret_cast<sockaddr*>(&ra), sizeof ra) != 0 ||
      getsockname(Raw(r), reinterpret_cast<sockaddr*>(&ra), &len) != 0) {
    return fail("bind");
  }
  // getsockname overwrites len with the size it stored, so it is set again before the second use.
  len = sizeof wa;
  if (bind(Raw(w), reinterpret_cast<sockaddr*>(&wa), sizeof wa) != 0 ||
      getsockname(Raw(w), reinterpret_cast<sockaddr*>(&wa), &len) != 0) {
    return fail("bind");
  }
  // Both sockets must be bound by now, since each needs the other's port. If r got 50001 and w got
  // 50002, w connects to 50001 and r to 50002.
  if (connect(Raw(w), reinterpret_cast<sockaddr*>(&ra), sizeof ra) != 0 ||
      connect(Raw(r), reinterpret_cast<sockaddr*>(&wa), sizeof wa) != 0) {
    return fail("connect");
  }
  if (!SetNonBlocking(Raw(r)) || !SetNonBlocking(Raw(w))) return fail("non-blocking");
  Wakeup wk;
  wk.read_ = std::move(r);
  wk.write_ = std::move(w);
  return wk;
}

void Wakeup::Signal() const {
  const char c = 1;
  // A full buffer already holds a wake-up; nothing is lost.
  (void)send(Raw(write_), &c, 1, 0);
}

void Wakeup::Drain() const {
  char buf[256];
  // Each recv takes one datagram, and so one signal: after three signals the fourth call fails
  // with WSAEWOULDBLOCK and ends the loop. On a blocking socket it would hang here.
  while (recv(Raw(read_), buf, sizeof buf, 0) > 0) {
  }
}

bool WaitSockets(std::vector<WaitItem>& items, std::chrono::milliseconds timeout) {
  // Negative values become -1, no limit. Larger ones are capped, so the cast cannot turn a long
  // wait into a negative number.
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  if (items.empty()) {
    // WSAPoll refuses an empty set; the wait is only the time-out then.
    if (ms > 0) Sleep(static_cast<DWORD>(ms));
    // With no items and no limit nothing could ever end the wait, so that case returns false at
    // once. A timeout of 0 returns true without sleeping.
    return ms >= 0;
  }
  std::vector<WSAPOLLFD> fds(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(items[i].handle);
    fds[i].events = static_cast<SHORT>((items[i].want_read ? POLLRDNORM : 0) | (items[i].want_write ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  const int rc = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  if (rc < 0) return false;
  for (size_t i = 0; i < items.size(); ++i) {
    const SHORT r = fds[i].revents;
    // POLLNVAL, a handle that is not an open socket, counts as readable too, so the next Receive
    // meets the error. POLLERR sets both flags, which also reaches a caller that waits only to
    // write.
    items[i].readable = (r & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    items[i].writable = (r & (POLLWRNORM | POLLERR)) != 0;
  }
  return true;
}

}  // namespace platform

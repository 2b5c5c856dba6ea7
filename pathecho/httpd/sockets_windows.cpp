// The Windows side of the server: Winsock sockets, listening, console stop
// events and the CPU count. Windows has no epoll; the portable poller runs
// on WSAPoll.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <bit>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pathecho/httpd/httpd.hpp"
#include "pathecho/httpd/sockets.hpp"

namespace pathecho::httpd {
namespace detail {
namespace {

// Winsock is started once for the process and never stopped: sockets live
// until exit.
bool StartWinsock() {
  // The first caller runs the start-up while other threads wait for it. The result is kept, so a
  // failed start is not tried again.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Fetches the wide message and converts it to UTF-8, so the text does not depend on the machine's
// ANSI code page. Without a message for the code, the result is "error " and the number.
std::string ErrorText(int err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf) {
    // This call only measures; the second one fills the string. n leaves out the terminator, so
    // len counts the bytes of the text alone.
    int len = WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len));
    WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
  }
  if (buf) LocalFree(buf);
  return out.empty() ? "error " + std::to_string(err) : out;
}

bool SetNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// A child started later must not hold our sockets open.
void NotInherited(SOCKET s) { SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

}  // namespace

std::string LastSocketError() { return ErrorText(WSAGetLastError()); }

// Winsock has no accept4, so inheritance, blocking mode and Nagle are set one by one on the
// accepted socket. out is written only on Accepted, and an error not listed here counts as Fatal.
AcceptResult Accept(Sock listener, Sock& out) {
  SOCKET s = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) {
    switch (WSAGetLastError()) {
      case WSAEWOULDBLOCK: return AcceptResult::WouldBlock;
      case WSAEINTR: case WSAECONNRESET: case WSAECONNABORTED: return AcceptResult::Retry;
      case WSAEMFILE: case WSAENOBUFS: return AcceptResult::Exhausted;
      default: return AcceptResult::Fatal;
    }
  }
  NotInherited(s);
  SetNonBlocking(s);
  BOOL on = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  out = static_cast<Sock>(s);
  return AcceptResult::Accepted;
}

IoResult Receive(Sock s, char* buf, size_t n, size_t& got) {
  // Winsock takes the length as an int, so a larger n is cut to INT_MAX instead of wrapping to a
  // negative number. Done promises some bytes, not n of them.
  int r = recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
  if (r > 0) {
    got = static_cast<size_t>(r);
    return IoResult::Done;
  }
  got = 0;
  if (r == 0) return IoResult::Closed;
  return WSAGetLastError() == WSAEWOULDBLOCK ? IoResult::WouldBlock : IoResult::Failed;
}

IoResult SendSome(Sock s, const char* buf, size_t n, size_t& sent) {
  int r = send(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(n, INT_MAX)), 0);
  // sent may be less than n, also because of the cut to INT_MAX; the caller sends the rest from
  // buf + sent.
  sent = r > 0 ? static_cast<size_t>(r) : 0;
  if (r >= 0) return IoResult::Done;
  return WSAGetLastError() == WSAEWOULDBLOCK ? IoResult::WouldBlock : IoResult::Failed;
}

int PollSockets(std::vector<PollEntry>& entries, int timeout_ms) {
  thread_local std::vector<WSAPOLLFD> fds;
  fds.resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    fds[i].fd = static_cast<SOCKET>(entries[i].sock);
    fds[i].events = static_cast<SHORT>((entries[i].want_read ? POLLRDNORM : 0) | (entries[i].want_write ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  int n = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
  // A failed poll looks like a time-out to the caller. The flags in entries are not touched then
  // and may still show the previous call's results.
  if (n <= 0) return 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const SHORT e = fds[i].revents;
    // POLLHUP sets both flags, so that a caller waiting for either direction goes on to the call
    // that reports the end of the connection.
    entries[i].readable = (e & (POLLRDNORM | POLLHUP)) != 0;
    entries[i].writable = (e & (POLLWRNORM | POLLHUP)) != 0;
    entries[i].failed = (e & (POLLERR | POLLNVAL)) != 0;
  }
  return n;
}

bool MakeWakePair(Sock& read_end, Sock& write_end) {
  // WSAPoll takes sockets only: a UDP socket on loopback, connected to
  // itself, stands in for a pipe.
  if (!StartWinsock()) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // The order matters: bind with port 0 lets the system pick a port, getsockname reads it back
  // into a, and connect then aims the socket at its own address. Once connected, send needs no
  // address and datagrams from other senders are not delivered.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !SetNonBlocking(s)) {
    closesocket(s);
    return false;
  }
  // One socket serves as both ends.
  read_end = write_end = static_cast<Sock>(s);
  return true;
}

void SendWake(Sock write_end) {
  char one = 1;
  // The result is not needed: if the send fails because wake-ups fill the buffer, the socket is
  // readable already.
  send(static_cast<SOCKET>(write_end), &one, 1, 0);
}

void DrainWake(Sock read_end) {
  char drain[64];
  // Each recv takes one datagram, so three wake-ups take three reads, and the fourth fails with
  // WSAEWOULDBLOCK and ends the loop. On a blocking socket it would hang there.
  while (recv(static_cast<SOCKET>(read_end), drain, sizeof drain, 0) > 0) {
  }
}

void ShutdownWrite(Sock s) { shutdown(static_cast<SOCKET>(s), SD_SEND); }
void CloseSock(Sock s) { closesocket(static_cast<SOCKET>(s)); }
void RaiseSocketLimit() {}  // Winsock sets no per-process socket limit to raise

namespace {
// The console's stop event calls back on a thread of the system's; only the
// one registered watcher is told.
std::mutex stop_mu;                  // guards stop_callback
std::function<void()> stop_callback;
// Returning TRUE marks the event as handled; FALSE passes it to the next handler, and the system's
// default one ends the process. That is what happens for a stop event when no callback is set.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: case CTRL_BREAK_EVENT: case CTRL_CLOSE_EVENT: case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  std::function<void()> cb;
  {
    std::lock_guard lock(stop_mu);
    // Copied under the lock and called after it is released, so a slow callback does not hold up
    // the release function, which takes the same mutex.
    cb = stop_callback;
  }
  if (!cb) return FALSE;
  cb();
  return TRUE;
}
}  // namespace

std::function<void()> WatchStopSignals(const std::function<void()>& on_stop) {
  {
    std::lock_guard lock(stop_mu);
    // Stored before the handler is registered, so that the first event already finds it. There is
    // one slot: a second call replaces the first callback.
    stop_callback = on_stop;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  return [] {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    std::lock_guard lock(stop_mu);
    stop_callback = nullptr;
  };
}

std::expected<std::unique_ptr<Poller>, std::string> Poller::Create() { return CreatePortable(); }

}  // namespace detail

// Takes over the other's socket and leaves -1 behind, so the handle is closed by one owner only.
// The self-check keeps a self-assignment from closing the socket it is meant to keep.
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    if (sock_ != -1) closesocket(static_cast<SOCKET>(sock_));
    sock_ = std::exchange(other.sock_, -1);
  }
  return *this;
}

Listener::~Listener() {
  // Compares with -1 and not with >= 0, because SOCKET is an unsigned handle; INVALID_SOCKET
  // becomes -1 in the signed type.
  if (sock_ != -1) closesocket(static_cast<SOCKET>(sock_));
}

// Reads the port back from the bound socket, so a request for port 0 gives the one the system
// chose. Gives 0 without a socket, on failure, or for another address family.
int Listener::port() const {
  sockaddr_storage a{};
  int len = sizeof a;
  if (sock_ == -1 || getsockname(static_cast<SOCKET>(sock_), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

std::expected<Listener, std::string> Listen(const std::string& addr) {
  auto fail = [&addr](std::string_view step, const std::string& cause) {
    return std::unexpected("listen " + addr + ": " + std::string(step) + ": " + cause);
  };
  // Comes first because getaddrinfo and the socket calls fail until Winsock is started.
  if (!detail::StartWinsock()) return fail("startup", detail::LastSocketError());
  auto split = detail::SplitListenAddress(addr);
  if (!split) return std::unexpected("listen " + addr + ": " + split.error());
  const std::string& host = split->host;
  const std::string& port = split->port;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    // On Windows getaddrinfo returns a Winsock error code, so the ordinary message lookup serves
    // for it too.
    return fail("lookup", detail::ErrorText(rc));
  }
  // Frees the address list on each way out; candidates only points into it, so owner must outlive
  // the loop.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, freeaddrinfo);
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) candidates.push_back(ai);
  if (host.empty())
    std::stable_partition(candidates.begin(), candidates.end(), [](addrinfo* ai) { return ai->ai_family == AF_INET6; });

  std::string last_error = "no address";
  std::string last_step = "lookup";
  for (addrinfo* ai : candidates) {
    SOCKET s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      last_step = "socket";
      last_error = detail::LastSocketError();
      continue;
    }
    // Exclusive: no other program may bind the port beside us (the
    // Windows default would let one with SO_REUSEADDR take it over).
    BOOL on = TRUE, off = FALSE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    // Windows makes IPv6 sockets IPv6-only by default. Turning that off, which must happen before
    // bind, lets the one wildcard socket take IPv4 connections as well; a host given by name or
    // number keeps the default.
    if (ai->ai_family == AF_INET6 && host.empty()) {
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    }
    if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      last_step = "bind";
      last_error = detail::LastSocketError();
      closesocket(s);
      continue;
    }
    // A failure to switch to non-blocking mode is reported as the listen step too. The socket is
    // given up then, since an accept with nothing waiting would block its worker.
    if (listen(s, SOMAXCONN) != 0 || !detail::SetNonBlocking(s)) {
      last_step = "listen";
      last_error = detail::LastSocketError();
      closesocket(s);
      continue;
    }
    return Listener(static_cast<std::intptr_t>(s));
  }
  return fail(last_step, last_error);
}

int DefaultWorkers() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    // One worker for each CPU the process may run on: a mask of 11110000 (binary) has four bits
    // set and gives 4. A mask of 0 tells nothing and takes the fallback below.
    return std::max(1, std::popcount(static_cast<unsigned long long>(process)));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace pathecho::httpd

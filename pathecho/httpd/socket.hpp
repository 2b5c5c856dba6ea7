// The few socket calls whose spelling differs between POSIX and Windows,
// fenced here so that the server and the poll backend read the same on both.
#pragma once

#include <string>

#include "pathecho/httpd/poller.hpp"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace pathecho::httpd::detail {

#ifdef _WIN32
using socklen = int;
// Winsock raises no signal when the peer has closed, so send needs no flag here; the failure comes
// back as an error code.
inline constexpr int kSendFlags = 0;
inline constexpr int kShutWrite = SD_SEND;
inline int LastNetError() { return WSAGetLastError(); }
inline bool WouldBlock(int err) { return err == WSAEWOULDBLOCK; }
inline bool Interrupted(int err) { return err == WSAEINTR; }
inline void CloseSocket(Socket s) { closesocket(static_cast<SOCKET>(s)); }
inline bool SetNonBlocking(Socket s) {
  u_long on = 1;
  return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &on) == 0;
}
inline std::string NetErrorText(int err) {
  char* msg = nullptr;
  // The system allocates the message and stores its address in msg, hence the cast of a pointer to
  // a pointer; LocalFree releases it once the text is copied.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<char*>(&msg), 0, nullptr);
  std::string text = n ? std::string(msg, n) : "";
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  // Winsock can refuse a port that another socket holds exclusively with WSAEACCES, so both codes
  // get one text, the same words strerror gives for EADDRINUSE on Linux.
  if (err == WSAEADDRINUSE || err == WSAEACCES) return "Address already in use";
  return text.empty() ? "error " + std::to_string(err) : text;
}
// Winsock needs starting once per process.
inline void StartNetworking() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using socklen = socklen_t;
// Without MSG_NOSIGNAL a send to a closed peer would raise SIGPIPE, whose default action ends the
// process.
inline constexpr int kSendFlags = MSG_NOSIGNAL;
inline constexpr int kShutWrite = SHUT_WR;
inline int LastNetError() { return errno; }
inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
inline bool Interrupted(int err) { return err == EINTR; }
inline void CloseSocket(Socket s) { close(static_cast<int>(s)); }
inline bool SetNonBlocking(Socket s) {
  // Reads the current flags first, so that F_SETFL adds O_NONBLOCK and keeps the rest; a failed
  // read gives -1, which must not be written back as flags.
  int flags = fcntl(static_cast<int>(s), F_GETFL);
  return flags >= 0 && fcntl(static_cast<int>(s), F_SETFL, flags | O_NONBLOCK) == 0;
}
inline std::string NetErrorText(int err) { return std::strerror(err); }
inline void StartNetworking() {}
#endif

}  // namespace pathecho::httpd::detail

// A raw loopback HTTP connection for tests: bytes are sent exactly as given,
// so that methods, targets, headers and slow senders reach a server unchanged.
// Built on the platform layer only, so it serves on every system.
#pragma once

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sockets.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// One HTTP response as it came.
struct RawReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string raw;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port, from another loopback address when from is given.
  explicit RawConn(int port, const char* from = nullptr) {
    if (auto s = platform::ConnectTcp("127.0.0.1", port, from ? from : "")) sock_ = std::move(*s);
  }
  bool valid() const { return sock_.valid(); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      platform::IoResult r = platform::SendSome(sock_, data.data(), data.size());
      if (r.status == platform::Io::Done) {
        data.remove_prefix(r.bytes);
      } else if (r.status != platform::Io::WouldBlock || !Wait(false, 10s)) {
        return false;
      }
    }
    return true;
  }
  // Reads one response framed by Content-Length (HEAD: none); nullopt on a
  // close or the deadline before it is whole.
  std::optional<RawReply> Read(bool head_request, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto r = Parse(head_request)) return r;
      if (!Wait(true, Left(deadline))) return std::nullopt;
      if (!Take()) return Parse(head_request);
    }
  }
  // True when the server has closed the connection (now, or within
  // timeout); bytes of an answer before the close are kept for Read.
  bool ClosedBy(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (!Wait(true, Left(deadline))) return false;
      if (!Take()) return true;
    }
  }
  // True when the server closed the connection within the timeout.
  bool WaitClosed(std::chrono::milliseconds timeout) { return ClosedBy(timeout); }

 private:
  static std::chrono::milliseconds Left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left < 0ms ? 0ms : left;
  }
  bool Wait(bool read, std::chrono::milliseconds timeout) {
    std::vector<platform::WaitItem> items{{.handle = sock_.handle(), .want_read = read, .want_write = !read}};
    return platform::WaitSockets(items, timeout) && (read ? items[0].readable : items[0].writable);
  }
  // Appends what has come; false once the peer has closed (or reset).
  bool Take() {
    char buf[8192];
    for (;;) {
      platform::IoResult r = platform::Receive(sock_, buf, sizeof buf);
      if (r.status == platform::Io::WouldBlock) return true;
      if (r.status != platform::Io::Done) return false;
      in_.append(buf, r.bytes);
    }
  }
  std::optional<RawReply> Parse(bool head_request) {
    size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    RawReply r;
    std::string head = in_.substr(0, end);
    if (head.size() < 12) return std::nullopt;
    r.status = std::stoi(head.substr(9, 3));
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
      size_t next = head.find("\r\n", at + 2);
      std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(colon + 2);
      at = next;
    }
    size_t length = head_request ? 0 : std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
    if (in_.size() < end + 4 + length) return std::nullopt;
    r.body = in_.substr(end + 4, length);
    r.raw = in_.substr(0, end + 4 + length);
    in_.erase(0, end + 4 + length);
    return r;
  }

  platform::Socket sock_;
  std::string in_;
};

}  // namespace testsupport

// A hostile HTTP peer on 127.0.0.1 for tests of the clients: one that
// accepts and never answers, one that answers without end, one that trickles
// a byte now and then, one that declares a huge body, or one with a canned
// reply. It records what it received. Streamed bodies are octet streams,
// which the server never compresses: a compressor would hold back a trickle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace testsupport {

class HttpPeer {
 public:
  enum class Mode {
    Canned,    // the reply set by Answer
    Silent,    // reads the request, never answers
    Endless,   // 200, a chunked body that never ends
    Trickle,   // 200, a chunked body of one byte every trickle_ms, never ending
    Declared,  // 200 with a Content-Length of declared bytes, then bytes without end
  };
  struct Received {
    std::string method, target, body, content_type;
    bool has_content_type = false;
    std::string content_length;  // "" when absent
  };

  // Listens on a free loopback port.
  static std::expected<std::unique_ptr<HttpPeer>, std::string> Start();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;
  // Releases every waiting handler, then stops.
  ~HttpPeer();

  std::string base_url() const;  // "http://127.0.0.1:PORT"
  int port() const { return port_; }

  void SetMode(Mode m, int trickle_ms = 100, size_t declared = 0);
  void Answer(int status, std::string body, std::string content_type = "application/json",
              std::vector<std::pair<std::string, std::string>> headers = {});
  std::vector<Received> Take();
  size_t bytes_sent() const { return sent_.load(); }  // body bytes pushed so far

 private:
  HttpPeer();
  bool Wait(int ms);  // false once stopping

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<size_t> sent_{0};

  std::mutex mu_;  // guards every member below
  std::condition_variable cv_;
  bool stopping_ = false;
  Mode mode_ = Mode::Canned;
  int trickle_ms_ = 100;
  size_t declared_ = 0;
  int status_ = 200;
  std::string body_ = "{}", content_type_ = "application/json";
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<Received> got_;
};

}  // namespace testsupport

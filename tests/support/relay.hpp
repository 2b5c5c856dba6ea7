// A TCP relay on 127.0.0.2 in front of a port of 127.0.0.1, which a test
// can take down and bring back. By default it listens on the target's own
// port number, so a request through it names a loopback address with the
// target's port in its Host, as the emulator requires. Down, the port refuses connections and every
// open connection is cut, as when the far side becomes unreachable; the far
// side itself keeps running and keeps its state.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class Relay {
 public:
  // Listens on 127.0.0.2:target_port (or port) and forwards to 127.0.0.1:target_port.
  static std::expected<std::unique_ptr<Relay>, std::string> Start(int target_port, int port = 0);

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  ~Relay();

  int port() const { return port_; }
  // "http://127.0.0.2:PORT".
  std::string base_url() const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // Stops listening and cuts every open connection; returns once all is closed.
  void Down();
  // Listens on the same port again.
  std::expected<void, std::string> Up();

 private:
  explicit Relay(int target_port) : target_port_(target_port) {}
  std::expected<void, std::string> Listen(int port);
  void AcceptLoop();
  void Pump(int client, int upstream);

  const int target_port_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte here ends the accept loop
  std::thread acceptor_;
  std::atomic<int> accepted_{0};

  std::mutex mu_;  // guards the two members below
  std::vector<int> open_;             // sockets of live connections, both sides
  std::vector<std::thread> pumps_;    // one per connection
};

}  // namespace testsupport

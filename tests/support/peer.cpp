/*
 * Runs an HTTP server on a loopback port that records the requests it gets and answers them as the
 * test chose: with a set reply, with silence, or with a body that is endless, slow or of a
 * declared length. Start binds the port, runs the server on its own thread and returns once it is
 * listening. Handlers run on the server's threads while the test calls SetMode, Answer and Take,
 * so the settings and the recorded requests are guarded by mu_. Long answers keep asking Wait
 * whether the peer is stopping, which lets the destructor finish.
 */
#include "tests/support/peer.hpp"

#include <httplib.h>

#include <chrono>
#include <utility>

namespace testsupport {

HttpPeer::HttpPeer() : server_(std::make_unique<httplib::Server>()) {}

std::expected<std::unique_ptr<HttpPeer>, std::string> HttpPeer::Start() {
  std::unique_ptr<HttpPeer> peer(new HttpPeer());
  // The raw pointer stays valid when the unique_ptr is returned, since only the pointer moves, not
  // the object.
  HttpPeer* self = peer.get();
  auto handle = [self](const httplib::Request& req, httplib::Response& res) {
    Mode mode;
    {
      // Released before answering: Wait locks mu_ again, and a long answer would otherwise block
      // SetMode and Take.
      std::lock_guard lock(self->mu_);
      // An absent header reads as an empty string, so has_header is stored to tell it from an
      // empty one.
      self->got_.push_back({req.method, req.target, req.body, req.get_header_value("Content-Type"),
                            req.has_header("Content-Type"), req.get_header_value("Content-Length")});
      mode = self->mode_;
    }
    const std::string chunk(64 * 1024, 'x');
    switch (mode) {
      case Mode::Canned: {
        // One lock for the whole reply, so status, headers and body come from the same Answer
        // call.
        std::lock_guard lock(self->mu_);
        res.status = self->status_;
        for (const auto& [name, value] : self->headers_) res.set_header(name, value);
        res.set_content(self->body_, self->content_type_.c_str());
        return;
      }
      case Mode::Silent:
        while (self->Wait(1000)) {
        }
        res.status = 503;
        return;
      case Mode::Endless:
        res.set_chunked_content_provider("application/octet-stream", [self, chunk](size_t, httplib::DataSink& sink) {
          if (!self->Wait(0) || !sink.write(chunk.data(), chunk.size())) return false;
          self->sent_ += chunk.size();
          return true;
        });
        return;
      case Mode::Trickle:
        res.set_chunked_content_provider("application/octet-stream", [self](size_t, httplib::DataSink& sink) {
          int ms;
          {
            std::lock_guard lock(self->mu_);
            // Read again for each byte, so SetMode can change the pace of an answer already under
            // way.
            ms = self->trickle_ms_;
          }
          if (!self->Wait(ms) || !sink.write("x", 1)) return false;
          self->sent_ += 1;
          return true;
        });
        return;
      case Mode::Declared: {
        size_t declared;
        {
          std::lock_guard lock(self->mu_);
          declared = self->declared_;
        }
        res.set_content_provider(declared, "application/octet-stream",
                                 [self, chunk](size_t, size_t length, httplib::DataSink& sink) {
                                   // The last piece is cut to what remains: 100000 declared bytes
                                   // go out as 65536 and then 34464.
                                   const size_t n = std::min(length, chunk.size());
                                   if (!self->Wait(0) || !sink.write(chunk.data(), n)) return false;
                                   self->sent_ += n;
                                   return true;
                                 });
        return;
      }
    }
  };
  peer->server_->Get(".*", handle);
  peer->server_->Post(".*", handle);
  peer->server_->Put(".*", handle);
  peer->server_->Delete(".*", handle);
  peer->server_->Patch(".*", handle);
  // One request per connection, so stopping never waits on an idle
  // keep-alive connection of a client's pool.
  peer->server_->set_keep_alive_max_count(1);
  peer->port_ = peer->server_->bind_to_any_port("127.0.0.1");
  if (peer->port_ <= 0) return std::unexpected(std::string("peer: cannot bind 127.0.0.1"));
  peer->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // stop() before the loop runs would be lost, and the loop would never end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!peer->server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("peer: never listened"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return peer;
}

HttpPeer::~HttpPeer() {
  {
    // Set before stop and join, or handlers in an endless answer would keep the server thread from
    // ending.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpPeer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpPeer::SetMode(Mode m, int trickle_ms, size_t declared) {
  std::lock_guard lock(mu_);
  mode_ = m;
  trickle_ms_ = trickle_ms;
  declared_ = declared;
}

void HttpPeer::Answer(int status, std::string body, std::string content_type,
                      std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(mu_);
  mode_ = Mode::Canned;
  status_ = status;
  body_ = std::move(body);
  content_type_ = std::move(content_type);
  headers_ = std::move(headers);
}

std::vector<HttpPeer::Received> HttpPeer::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(got_, {});
}

bool HttpPeer::Wait(int ms) {
  std::unique_lock lock(mu_);
  // The wait ends early once stopping_ is set; with ms at 0 this is only a check. False tells the
  // caller to give up.
  if (ms > 0) cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  return !stopping_;
}

}  // namespace testsupport

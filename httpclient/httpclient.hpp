// The one HTTP client of the process, shared by the Bot API client and the
// backend's API client: a curl share object holding the connection cache, the
// DNS cache and TLS sessions, so calls from any thread reuse connections.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace httpclient {

// Initialises libcurl and the share object on first use; both live for the
// whole process, since other threads may still be in a call at exit.
CURLSH* Share();

// Owns one easy handle already joined to the shared client: the share
// object, no signals (calls run on any thread), TCP keep-alive so a dead
// peer is noticed without an overall time limit. Move-only; get() is null
// when curl could not make a handle.
class Easy {
 public:
  Easy();
  ~Easy();
  Easy(Easy&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Easy& operator=(Easy&& other) noexcept;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

// A CURLOPT_WRITEFUNCTION that appends to the std::string in CURLOPT_WRITEDATA.
size_t Collect(char* data, size_t size, size_t n, void* out);

}  // namespace httpclient

#include "httpclient/httpclient.hpp"

#include <mutex>
#include <string>

#include "platform/platform.hpp"

namespace httpclient {

namespace {

class SharedClient {
 public:
  SharedClient() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedClient::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedClient::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  SharedClient(const SharedClient&) = delete;
  SharedClient& operator=(const SharedClient&) = delete;

  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedClient*>(self)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedClient*>(self)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) { return static_cast<size_t>(data) % kLocks; }

  static constexpr size_t kLocks = 8;
  CURLSH* share_ = nullptr;
  std::mutex mu_[kLocks];  // one per curl_lock_data kind: guards that kind's shared data
};

// libcurl opens its sockets without close-on-exec; a Bot API connection
// inherited by a program the bot runs would stay open after curl gave it up.
int CloseOnExec(void*, curl_socket_t fd, curlsocktype) {
  (void)platform::SetCloseOnExec(static_cast<std::intptr_t>(fd));
  return CURL_SOCKOPT_OK;
}

}  // namespace

CURLSH* Share() {
  static auto* client = new SharedClient();  // never destroyed, see the header
  return client->share();
}

Easy::Easy() : h_(nullptr) {
  CURLSH* share = Share();
  h_ = curl_easy_init();
  if (!h_) return;
  curl_easy_setopt(h_, CURLOPT_SHARE, share);
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h_, CURLOPT_SOCKOPTFUNCTION, &CloseOnExec);
}

Easy::~Easy() {
  if (h_) curl_easy_cleanup(h_);
}

Easy& Easy::operator=(Easy&& other) noexcept {
  if (this != &other) {
    if (h_) curl_easy_cleanup(h_);
    h_ = other.h_;
    other.h_ = nullptr;
  }
  return *this;
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace httpclient

// The POSIX transport: libcurl easy handles joined to one share object that
// holds the connection cache, the DNS cache and TLS sessions, so calls from
// any thread reuse connections.
#include <curl/curl.h>

#include <chrono>
#include <charconv>
#include <memory>
#include <mutex>

#include "httpclient/httpclient.hpp"
#include "platform/platform.hpp"

namespace httpclient::detail {

namespace {

using Clock = std::chrono::steady_clock;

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

// Lives for the whole process, since other threads may still be in a call at exit.
CURLSH* Share() {
  static auto* client = new SharedClient();
  return client->share();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One transfer's progress, seen by the callbacks.
struct Transfer {
  const Request* req = nullptr;
  Reply reply;
  size_t body_bytes = 0;    // received so far (decoded)
  size_t header_bytes = 0;  // of the reply's header lines
  curl_off_t moved = -1;    // bytes up and down that the progress callback last saw
  Clock::time_point last_byte = Clock::now();
  std::optional<Error::Kind> stop;  // why a callback ended the transfer
  std::string stop_cause;
};

size_t OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  t->last_byte = Clock::now();
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->stop = Error::Kind::TooLarge;
    t->stop_cause = "reply headers larger than " + SizeText(kMaxHeaderBytes);
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new reply (after 100 Continue or a proxy's CONNECT)
    t->reply.content_type.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  if (name == "content-type") t->reply.content_type = std::string(value);
  if (name == "content-length" && t->req->verb != "HEAD") {
    uint64_t declared = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    if ((ec == std::errc() && declared > t->req->max_reply_bytes) || ec == std::errc::result_out_of_range) {
      t->stop = Error::Kind::TooLarge;
      t->stop_cause = "reply larger than " + SizeText(t->req->max_reply_bytes) + " (Content-Length " +
                      std::string(value) + ")";
      return 0;
    }
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  t->last_byte = Clock::now();
  if (len > t->req->max_reply_bytes - t->body_bytes) {
    t->stop = Error::Kind::TooLarge;
    t->stop_cause = "reply larger than " + SizeText(t->req->max_reply_bytes);
    return 0;
  }
  t->body_bytes += len;
  if (t->req->sink) {
    if (!t->req->sink(std::string_view(data, len))) {
      t->stop = Error::Kind::Aborted;
      t->stop_cause = "abandoned by the reader";
      return 0;
    }
  } else {
    t->reply.body.append(data, len);
  }
  return len;
}

// Called at least about once a second, also while nothing moves: the stall clock.
int OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  const auto now = Clock::now();
  if (dlnow + ulnow != t->moved) {
    t->moved = dlnow + ulnow;
    t->last_byte = now;
    return 0;
  }
  if (now - t->last_byte >= std::chrono::milliseconds(t->req->stall_ms)) {
    t->stop = Error::Kind::Stalled;
    t->stop_cause = "no byte for " + DurationText(t->req->stall_ms);
    return 1;
  }
  return 0;
}

Error::Kind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Error::Kind::Invalid;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return Error::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Error::Kind::TimedOut;
    default:
      return Error::Kind::Transport;
  }
}

// libcurl opens its sockets without close-on-exec; a Bot API connection
// inherited by a program the bot runs would stay open after curl gave it up.
int CloseOnExec(void*, curl_socket_t fd, curlsocktype) {
  (void)platform::SetCloseOnExec(static_cast<std::intptr_t>(fd));
  return CURL_SOCKOPT_OK;
}

}  // namespace

std::expected<Reply, Error> Perform(const Request& req) {
  auto url = Check(req);
  if (!url) return std::unexpected(url.error());
  CURLSH* share = Share();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(Fail(Error::Kind::Transport, req, *url, "cannot create a transfer"));
  CURL* h = easy.get();

  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string proxy = ProxyFor(*url);

  // Always "Expect:" so that a body goes at once, not after a 1 s wait for 100 Continue.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  bool has_type = false;
  for (const Header& hd : req.headers) {
    std::string name = hd.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    has_type = has_type || name == "content-type";
    // "Name;" is curl's spelling of a header with an empty value.
    const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // A body without a type of its own, not the form type curl would add.
  if (req.body && !has_type) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  if (!headers) return std::unexpected(Fail(Error::Kind::Transport, req, *url, "out of memory"));

  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &CloseOnExec);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "": no proxy, whatever the environment says
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_ms));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(req.stall_ms, req.total_ms)));
  if (req.verb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.verb != "GET" || req.body) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.verb.c_str());
  }
  if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }

  const auto started = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (t.stop) return std::unexpected(Fail(*t.stop, req, *url, t.stop_cause));
    Error::Kind kind = KindOf(rc);
    std::string cause = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Connecting is limited by the stall limit: a peer that never
      // accepts is stalled, not out of time.
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      if (spent + 50 < req.total_ms) {
        kind = Error::Kind::Stalled;
        cause = "no byte for " + DurationText(req.stall_ms);
      } else {
        cause = "no complete reply within " + DurationText(req.total_ms);
      }
    }
    return std::unexpected(Fail(kind, req, *url, cause));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = static_cast<int>(status);
  return std::move(t.reply);
}

}  // namespace httpclient::detail

// The Windows transport: WinHTTP, with the system's TLS and certificate
// store. One session handle for the process keeps the connection pool, so
// calls from any thread reuse connections.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "httpclient/httpclient.hpp"

namespace httpclient::detail {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string ErrorText(DWORD err) {
  wchar_t* msg = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleW(L"winhttp.dll"), err, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(msg, n)) : "";
  if (msg) LocalFree(msg);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return (text.empty() ? "error" : text) + " (" + std::to_string(err) + ")";
}

struct InternetDeleter {
  void operator()(HINTERNET h) const {
    if (h) WinHttpCloseHandle(h);
  }
};
using UniqueInternet = std::unique_ptr<void, InternetDeleter>;

// Lives for the whole process, since other threads may still be in a call at exit.
HINTERNET Session() {
  static HINTERNET session = [] {
    HINTERNET s = WinHttpOpen(L"corvel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (s) {
      // Only HTTP/1.1 over TLS 1.2 and later.
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
      protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
      WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return s;
  }();
  return session;
}

// Ends a request at its total time limit, whatever call it is in: closing
// the request handle from another thread makes that call fail at once.
class Deadline {
 public:
  Deadline(HINTERNET request, int64_t total_ms) : request_(request) {
    const auto until = Clock::now() + std::chrono::milliseconds(total_ms);
    watcher_ = std::thread([this, until] {
      std::unique_lock<std::mutex> lock(mu_);
      if (!cv_.wait_until(lock, until, [this] { return done_; })) {
        expired_ = true;
        WinHttpCloseHandle(request_);
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  // Stops the watch; true when the limit had passed (and the handle is closed).
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    return expired_;
  }
  ~Deadline() { Finish(); }

 private:
  HINTERNET request_;
  std::mutex mu_;  // guards done_ and expired_
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread watcher_;
};

std::optional<std::wstring> QueryHeader(HINTERNET req, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(size / sizeof(wchar_t));
  return value;
}

Error::Kind KindOf(DWORD err) {
  switch (err) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return Error::Kind::Connect;
    case ERROR_WINHTTP_TIMEOUT:
      return Error::Kind::Stalled;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return Error::Kind::Invalid;
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return Error::Kind::TooLarge;
    default:
      return Error::Kind::Transport;
  }
}

}  // namespace

std::expected<Reply, Error> Perform(const Request& req) {
  auto url = Check(req);
  if (!url) return std::unexpected(url.error());
  const auto started = Clock::now();
  auto fail = [&](Error::Kind kind, std::string_view cause) { return std::unexpected(Fail(kind, req, *url, cause)); };

  HINTERNET session = Session();
  if (!session) return fail(Error::Kind::Transport, "cannot open WinHTTP: " + ErrorText(GetLastError()));
  UniqueInternet connect(WinHttpConnect(session, Widen(url->host).c_str(), static_cast<INTERNET_PORT>(url->port), 0));
  if (!connect) return fail(Error::Kind::Connect, ErrorText(GetLastError()));
  const DWORD flags = url->scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
  // The request handle is closed by whoever ends it: Finish below, or the
  // deadline's watcher.
  HINTERNET request = WinHttpOpenRequest(connect.get(), Widen(req.verb).c_str(), Widen(url->target).c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (!request) return fail(Error::Kind::Transport, ErrorText(GetLastError()));

  // Every wait on the peer (name lookup, connecting, sending, each read) is
  // bounded by the stall limit; the whole request by the total limit.
  const int stall = static_cast<int>(std::min<int64_t>(req.stall_ms, INT_MAX));
  WinHttpSetTimeouts(request, stall, stall, stall, stall);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD header_limit = static_cast<DWORD>(kMaxHeaderBytes);
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_limit, sizeof header_limit);
  DWORD decode = WINHTTP_DECOMPRESSION_FLAG_ALL;
  WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &decode, sizeof decode);  // Windows 8.1 and later
  const std::string proxy = ProxyFor(*url);
  std::wstring wproxy;
  if (!proxy.empty()) {
    // WinHTTP takes "host:port" without the scheme.
    auto p = ParseUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
    if (!p) {
      WinHttpCloseHandle(request);
      return fail(Error::Kind::Connect, "proxy address does not parse");
    }
    wproxy = Widen(p->host + ":" + std::to_string(p->port));
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, wproxy.data(), nullptr};
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
  }
  std::wstring headers;
  for (const Header& h : req.headers) headers += Widen(h.name + ": " + h.value + "\r\n");

  Deadline deadline(request, req.total_ms);
  Reply reply;
  std::optional<Error::Kind> stop;
  std::string stop_cause;
  DWORD err = ERROR_SUCCESS;
  auto call_failed = [&] {
    err = GetLastError();
    return false;
  };
  const DWORD body_size = req.body ? static_cast<DWORD>(req.body->size()) : 0;
  bool ok = (WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                static_cast<DWORD>(headers.size()),
                                req.body ? const_cast<char*>(req.body->data()) : WINHTTP_NO_REQUEST_DATA, body_size,
                                body_size, 0) ||
             call_failed()) &&
            (WinHttpReceiveResponse(request, nullptr) || call_failed());
  if (ok) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    reply.status = static_cast<int>(status);
    if (auto type = QueryHeader(request, WINHTTP_QUERY_CONTENT_TYPE)) reply.content_type = Narrow(*type);
    if (auto raw = QueryHeader(request, WINHTTP_QUERY_RAW_HEADERS_CRLF); raw && raw->size() > kMaxHeaderBytes) {
      stop = Error::Kind::TooLarge;
      stop_cause = "reply headers larger than " + SizeText(kMaxHeaderBytes);
    }
    if (auto length = QueryHeader(request, WINHTTP_QUERY_CONTENT_LENGTH); !stop && length && req.verb != "HEAD") {
      const std::string text = Narrow(*length);
      uint64_t declared = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
      if ((ec == std::errc() && declared > req.max_reply_bytes) || ec == std::errc::result_out_of_range) {
        stop = Error::Kind::TooLarge;
        stop_cause = "reply larger than " + SizeText(req.max_reply_bytes) + " (Content-Length " + text + ")";
      }
    }
  }
  size_t body_bytes = 0;
  std::vector<char> buf(64 * 1024);
  while (ok && !stop && req.verb != "HEAD") {
    DWORD got = 0;
    if (!WinHttpReadData(request, buf.data(), static_cast<DWORD>(buf.size()), &got)) {
      ok = call_failed();
      break;
    }
    if (got == 0) break;
    if (got > req.max_reply_bytes - body_bytes) {
      stop = Error::Kind::TooLarge;
      stop_cause = "reply larger than " + SizeText(req.max_reply_bytes);
      break;
    }
    body_bytes += got;
    if (req.sink) {
      if (!req.sink(std::string_view(buf.data(), got))) {
        stop = Error::Kind::Aborted;
        stop_cause = "abandoned by the reader";
      }
    } else {
      reply.body.append(buf.data(), got);
    }
  }
  if (!deadline.Finish()) WinHttpCloseHandle(request);
  const bool expired = Clock::now() - started >= std::chrono::milliseconds(req.total_ms) &&
                       (err == ERROR_WINHTTP_OPERATION_CANCELLED || err == ERROR_INVALID_HANDLE);
  if (stop) return fail(*stop, stop_cause);
  if (expired) return fail(Error::Kind::TimedOut, "no complete reply within " + DurationText(req.total_ms));
  if (!ok) {
    const Error::Kind kind = KindOf(err);
    if (kind == Error::Kind::Stalled) return fail(kind, "no byte for " + DurationText(req.stall_ms));
    return fail(kind, ErrorText(err));
  }
  return reply;
}

}  // namespace httpclient::detail

// The Windows transport: WinHTTP, with the system's TLS and certificate
// store. One session handle for the process keeps the connection pool, so
// calls from any thread reuse connections.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <charconv>
#include <algorithm>
#include <climits>
#include <map>
#include <mutex>
#include <memory>

#include "httpclient/httpclient.hpp"
#include "platform/platform.hpp"

namespace httpclient::detail {

namespace {

using Clock = std::chrono::steady_clock;

using platform::Narrow;
using platform::Widen;

std::string ErrorText(DWORD err) {
  // Wine's WinHTTP carries no message texts; the common ones are named here.
  switch (err) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "host name not resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "connection reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "invalid reply from the server";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "TLS certificate or handshake refused";
    default:
      break;
  }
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

// One session per proxy ("" for none), each living for the whole process,
// since other threads may still be in a call at exit; a session keeps its
// connections for reuse. The proxy is the session's own: WinHTTP under Wine
// ignores one set on a single request.
HINTERNET Session(const std::string& proxy) {
  static std::mutex mu;  // guards sessions
  static std::map<std::string, HINTERNET> sessions;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = sessions.find(proxy); it != sessions.end()) return it->second;
  const std::wstring wproxy = Widen(proxy);
  HINTERNET s = proxy.empty() ? WinHttpOpen(L"corvel", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                            WINHTTP_NO_PROXY_BYPASS, 0)
                              : WinHttpOpen(L"corvel", WINHTTP_ACCESS_TYPE_NAMED_PROXY, wproxy.c_str(),
                                            WINHTTP_NO_PROXY_BYPASS, 0);
  if (!s) return nullptr;
  // TLS 1.2 and later only.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  sessions.emplace(proxy, s);
  return s;
}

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
    case WSAETIMEDOUT:  // what Wine gives for a receive that timed out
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

  const std::string proxy = ProxyFor(*url);
  std::string proxy_name;
  if (!proxy.empty()) {
    // WinHTTP takes "host:port" without the scheme.
    auto p = ParseUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
    if (!p) return fail(Error::Kind::Connect, "proxy address does not parse");
    proxy_name = (p->host.find(':') != std::string::npos ? "[" + p->host + "]" : p->host) + ":" + std::to_string(p->port);
  }
  HINTERNET session = Session(proxy_name);
  if (!session) return fail(Error::Kind::Transport, "cannot open WinHTTP: " + ErrorText(GetLastError()));
  UniqueInternet connect(WinHttpConnect(session, Widen(url->host).c_str(), static_cast<INTERNET_PORT>(url->port), 0));
  if (!connect) return fail(Error::Kind::Connect, ErrorText(GetLastError()));
  const DWORD flags = url->scheme == "https" ? WINHTTP_FLAG_SECURE : 0;
  UniqueInternet request_owner(WinHttpOpenRequest(connect.get(), Widen(req.verb).c_str(), Widen(url->target).c_str(),
                                                 nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  HINTERNET request = request_owner.get();
  if (!request) return fail(Error::Kind::Transport, ErrorText(GetLastError()));

  // Every wait on the peer (name lookup, connecting, sending, waiting for
  // the reply, each read) is bounded by the stall limit and by what is left
  // of the total limit, set anew before each call: a synchronous call cannot
  // be cancelled from outside everywhere (closing its handle from another
  // thread does not end it under Wine), so no call may outlast the total.
  auto bound = [&]() -> bool {
    const int64_t left = req.total_ms - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    if (left <= 0) return false;
    const int ms = static_cast<int>(std::clamp<int64_t>(std::min(req.stall_ms, left), 1, INT_MAX));
    WinHttpSetTimeouts(request, ms, ms, ms, ms);
    DWORD response_ms = static_cast<DWORD>(ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_ms, sizeof response_ms);
    return true;
  };
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD header_limit = static_cast<DWORD>(kMaxHeaderBytes);
  WinHttpSetOption(request, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_limit, sizeof header_limit);
  DWORD decode = WINHTTP_DECOMPRESSION_FLAG_ALL;
  WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &decode, sizeof decode);  // Windows 8.1 and later
  std::wstring headers;
  for (const Header& h : req.headers) headers += Widen(h.name + ": " + h.value + "\r\n");

  Reply reply;
  std::optional<Error::Kind> stop;
  std::string stop_cause;
  DWORD err = ERROR_SUCCESS;
  bool out_of_time = false;
  auto call_failed = [&] {
    err = GetLastError();
    return false;
  };
  auto budget = [&] {
    if (bound()) return true;
    out_of_time = true;
    return false;
  };
  const DWORD body_size = req.body ? static_cast<DWORD>(req.body->size()) : 0;
  bool ok = budget() && (WinHttpSendRequest(request, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                                static_cast<DWORD>(headers.size()),
                                req.body ? const_cast<char*>(req.body->data()) : WINHTTP_NO_REQUEST_DATA, body_size,
                                body_size, 0) ||
             call_failed()) &&
            budget() && (WinHttpReceiveResponse(request, nullptr) || call_failed());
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
    // Waits for some bytes, then takes what is there: a read never waits
    // for a full buffer from a peer that trickles.
    DWORD avail = 0, got = 0;
    if (!budget() || !(WinHttpQueryDataAvailable(request, &avail) || call_failed())) {
      ok = false;
      break;
    }
    if (avail == 0) break;
    if (!WinHttpReadData(request, buf.data(), std::min<DWORD>(avail, static_cast<DWORD>(buf.size())), &got)) {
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
  // A wait cut short by the total limit rather than by the stall limit.
  const bool expired =
      out_of_time || (KindOf(err) == Error::Kind::Stalled &&
                      Clock::now() - started + std::chrono::milliseconds(50) >= std::chrono::milliseconds(req.total_ms));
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

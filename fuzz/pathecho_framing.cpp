// pathecho's request framing and routing over arbitrary bytes: head parsing,
// chunked bodies fed in arbitrary pieces, and the path cleaning behind the
// redirects (a cleaned path is clean and cleaning it again changes nothing).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pathecho/echo/echo.hpp"
#include "pathecho/httpd/httpd.hpp"

namespace echo = pathecho::echo;
namespace httpd = pathecho::httpd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const size_t step = in.ConsumeIntegralInRange<size_t>(1, 64);
  const std::string bytes = in.ConsumeBytesAsString(in.remaining_bytes());

  httpd::ParsedHead head = httpd::ParseHead(bytes, 4096);
  if (head.kind == httpd::ParsedHead::Kind::Done) {
    if (head.consumed > bytes.size()) __builtin_trap();
    echo::Mux mux;
    mux.Handle("/api/posts", [](const echo::Request& r) { return echo::EchoReply("posts", r.path); });
    mux.Handle("/api/posts/", [](const echo::Request& r) { return echo::EchoReply("posts/", r.path); });
    httpd::Response resp = mux.Serve(head.request);
    std::string wire;
    httpd::AppendResponse(wire, resp, false, head.request.keep_alive, head.request.minor_version, "d");
    if (head.request.body == httpd::BodyFraming::Chunked) {
      httpd::ChunkedSkipper skipper;
      std::string_view rest = std::string_view(bytes).substr(head.consumed);
      std::string pending;
      for (size_t at = 0; at < rest.size() && !skipper.done(); at += step) {
        pending.append(rest.substr(at, step));
        auto used = skipper.Feed(pending);
        if (!used) break;
        if (*used > pending.size()) __builtin_trap();
        pending.erase(0, *used);
      }
    }
  }

  if (auto decoded = echo::PercentDecode(bytes)) {
    const std::string clean = echo::CleanUrlPath(*decoded);
    if (clean.empty() || clean.front() != '/' || echo::CleanUrlPath(clean) != clean) __builtin_trap();
    // The quick test of cleanness agrees with cleaning.
    if (echo::IsCleanUrlPath(*decoded) != (clean == *decoded) || !echo::IsCleanUrlPath(clean)) __builtin_trap();
    if (clean.find("//") != std::string::npos || clean.find("/./") != std::string::npos ||
        clean.find("/../") != std::string::npos)
      __builtin_trap();
    // What goes back into a Location header decodes to the same path.
    auto again = echo::PercentDecode(echo::EscapeUrlPath(clean));
    if (!again || *again != clean) __builtin_trap();
  }
  // The hand-written escaper writes exactly what the JSON library would.
  const std::string reference =
      nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (echo::JsonString(bytes) != reference) __builtin_trap();
  return 0;
}

// pathecho: answers the two posts routes with a JSON echo of the route that
// caught the request and its path, and logs each hit.
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "pathecho/echo/echo.hpp"
#include "pathecho/httpd/httpd.hpp"
#include "pathecho/textlog/textlog.hpp"

namespace {

constexpr std::string_view kUsage = "usage: pathecho [--addr HOST:PORT]\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace pathecho;

  // The port is fixed; --addr exists so that tests can run the probe on a
  // free loopback port.
  std::string addr = ":8701";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--addr" && i + 1 < argc) {
      addr = argv[++i];
    } else if (arg.starts_with("--addr=")) {
      addr = arg.substr(7);
    } else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }

  textlog::Logger lg(stdout, "[TEST] ");
  textlog::Logger default_log(stderr, "");

  // Each hit's line is queued by the worker that served it and written with
  // the other lines of its batch, in one write after a pass.
  auto logHit = [&lg](std::string_view handler, const echo::Request& r) {
    std::string& line = lg.BeginQueued();
    line += "GOT ";
    line += handler;
    line += " handler: path=";
    textlog::AppendEscaped(line, r.path);
    line += " method=";
    textlog::AppendEscaped(line, r.method);
    lg.EndQueued();
  };
  echo::Mux mux;
  mux.Handle("/api/posts/", [&logHit](const echo::Request& r) {
    logHit("posts/", r);
    return echo::EchoReply("posts/", r.path);
  });
  mux.Handle("/api/posts", [&logHit](const echo::Request& r) {
    logHit("posts", r);
    return echo::EchoReply("posts", r.path);
  });

  lg.Print("listening on " + addr);
  auto listener = httpd::Listen(addr);
  if (!listener) {
    default_log.Print(listener.error());
    return 1;
  }
  httpd::ServeOptions options;
  // Lines are written 32 KiB at a time, or when the oldest has waited
  // 20 ms, and all of them when serving ends.
  options.after_pass = [&lg](bool last) {
    if (last) {
      lg.FlushQueued();
      return -1;
    }
    return static_cast<int>(lg.FlushQueuedWhenDue(32 * 1024, std::chrono::milliseconds(20)).count());
  };
  // Ctrl+C or a termination request ends serving after the current pass,
  // so every answered request's line is written.
  options.stop_on_signals = true;
  std::string err = httpd::Serve(
      *listener, [&mux](const httpd::Request& req) { return mux.Serve(req); }, httpd::DefaultWorkers(), options);
  if (err.empty()) return 0;
  default_log.Print(err);
  return 1;
}

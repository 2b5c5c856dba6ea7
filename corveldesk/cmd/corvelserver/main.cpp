// corvelserver: the blog's backend as the bot sees it. Serves a page of the
// site's friend links and followed feeds at "/" and the feed and friend-link
// API under /api/rss/ on every interface.
//
// Environment:
//   CORVEL_PORT    port to listen on (default 8016; 0 picks a free one, which
//                  the listening line names). Read as the bot reads it: text
//                  that is no integer keeps the default, so both agree.
//   RSS_API_TOKEN  when set, every API request must carry it as the `token`
//                  query parameter.
// Data: "corvelserver-data.json" in the working folder.
//
// Prints "corvelserver listening on 0.0.0.0:PORT" once it accepts requests
// and stops cleanly on SIGINT or SIGTERM; exit code 1 when it cannot start.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

#include "corveldesk/cmd/corvelserver/api.hpp"
#include "corveldesk/cmd/corvelserver/store.hpp"
#include "platform/platform.hpp"

namespace {

using namespace corveldesk::server;

constexpr int kDefaultPort = 8016;
constexpr const char* kDataFile = "corvelserver-data.json";
// An idle keep-alive connection holds a worker until this passes, and a stop
// waits for it; a browser on the LAN opens a new connection in no time.
constexpr time_t kKeepAliveS = 1;
// Bodies are a record or two; anything far larger is a mistake.
constexpr size_t kMaxBodyBytes = 1 << 20;

void Log(const std::string& line) {
  // One write per line keeps lines from different workers apart; flushed
  // at once because the bot may show this output on its console.
  const std::string text = "corvelserver: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// An optional sign and decimal digits, nothing else; nullopt otherwise.
std::optional<long> ParseInt(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size() || s.size() - i > 9) return std::nullopt;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  return std::stol(s);
}

}  // namespace

int main() {
  // Before any thread exists, so the stop signals queue for the main thread.
  platform::BlockStopSignals();
  platform::UseUtf8Console();

  int port = kDefaultPort;
  if (auto env = platform::GetEnv("CORVEL_PORT"); env && !env->empty()) {
    if (auto n = ParseInt(*env)) {
      if (*n < 0 || *n > 65535) {
        Log("CORVEL_PORT " + *env + " is no port");
        return 1;
      }
      port = static_cast<int>(*n);
    }
  }
  const std::string token = platform::GetEnv("RSS_API_TOKEN").value_or("");

  httplib::Server svr;
  svr.set_keep_alive_timeout(kKeepAliveS);
  svr.set_payload_max_length(kMaxBodyBytes);
  // The library's default shares the port with any other listener, so a
  // second backend would bind beside the first instead of being refused.
  svr.set_socket_options([](socket_t sock) { platform::SetListenerOptions(sock); });

  // The port first: a second instance (a relaunch racing the first) stops
  // here, before it touches the data file the first one owns.
  const std::string host = "0.0.0.0";
  if (port == 0) {
    port = svr.bind_to_any_port(host);
    if (port <= 0) {
      Log("cannot listen on " + host + ": no free port");
      return 1;
    }
  } else if (!svr.bind_to_port(host, port)) {
    Log("cannot listen on " + host + ":" + std::to_string(port) + " (port in use?)");
    return 1;
  }

  Store store(kDataFile, Log);
  if (auto loaded = store.Load(); !loaded) {
    Log(loaded.error());
    return 1;
  }
  InstallRoutes(svr, store, token, Log);

  std::thread listener([&svr] { svr.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!svr.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!svr.is_running()) {
    Log("cannot serve on " + host + ":" + std::to_string(port));
    svr.stop();
    listener.join();
    return 1;
  }
  Log("listening on " + host + ":" + std::to_string(port) + (token.empty() ? "" : " (API token required)"));

  const std::string signal = platform::WaitStopSignal();
  Log("stopping on " + signal);
  // Finishes the requests in progress; every confirmed change is on disk.
  svr.stop();
  listener.join();
  Log("stopped");
  return 0;
}

// A child program for the process-control tests, copied into a test's backend
// folder as the backend's executable. What it does is read from the file
// "mode" in its working folder (the launcher passes no arguments), or from
// its arguments when given:
//   exit N               ends at once with code N
//   listen PORT DELAY_MS listens on 127.0.0.1:PORT after the delay, until killed
//   sleep                runs until killed and never listens
//   tree PORT            starts a grandchild ("listen PORT 0"), then runs
//                        until killed
//   env NAME CODE        prints the variable NAME and its arguments' count, ends with CODE
//   args A...            prints each argument on a line of its own
//   signal               prints the stop signal it gets ("interrupt", "terminated")
//   handle N             (Windows) ends with 0 when it holds handle value N, else 1
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/platform.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

[[noreturn]] void SleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  std::string line;
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) line += std::string(i > 1 ? " " : "") + argv[i];
  } else {
    std::ifstream in("mode");
    std::getline(in, line);
  }
  std::istringstream words(line);
  std::string mode;
  words >> mode;
  if (mode == "exit") {
    int code = 0;
    words >> code;
    return code;
  }
  if (mode == "listen") {
    int port = 0, delay_ms = 0;
    words >> port >> delay_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    httplib::Server srv;
    // As the real servers: a port in use stays the first listener's.
    srv.set_socket_options([](socket_t sock) { (void)platform::SetListenerOptions(sock); });
    srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    srv.listen("127.0.0.1", port);
    return 3;  // the port was taken
  }
  if (mode == "env") {
    std::string name;
    int code = 0;
    words >> name >> code;
    std::printf("%s\n", platform::GetEnv(name).value_or("(unset)").c_str());
    return code;
  }
  if (mode == "args") {
    const std::vector<std::string> args = platform::Arguments(argc, argv);
    for (size_t i = 1; i < args.size(); ++i) std::printf("%s\n", args[i].c_str());
    return 0;
  }
  if (mode == "signal") {
    platform::BlockStopSignals();
    std::printf("ready\n");
    std::fflush(stdout);
    std::printf("%s\n", platform::WaitStopSignal().c_str());
    return 0;
  }
  if (mode == "tree") {
    std::string port;
    words >> port;
    // Through the shell, so the grandchild stays in this process group (on
    // Windows: this job) as a backend's own helpers would (a platform spawn
    // gets a group of its own).
#ifdef _WIN32
    std::string cmd = "start \"\" /b \"" + platform::ExecutablePath() + "\" listen " + port + " 0 >NUL 2>&1";
#else
    std::string cmd = "'" + platform::ExecutablePath() + "' listen " + port + " 0 >/dev/null 2>&1 &";
#endif
    if (std::system(cmd.c_str()) != 0) return 4;
    SleepForever();
  }
  if (mode == "sleep") SleepForever();
#ifdef _WIN32
  if (mode == "handle") {
    unsigned long long value = 0;
    words >> value;
    DWORD flags = 0;
    return GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)), &flags) ? 0 : 1;
  }
#endif
  return 2;
}

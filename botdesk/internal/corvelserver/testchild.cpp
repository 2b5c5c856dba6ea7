// A child program for the process-control tests, copied into a test's backend
// folder as the backend's executable. What it does is read from the file
// "mode" in its working folder (the launcher passes no arguments), or from
// its arguments when given:
//   exit N               ends at once with code N
//   listen PORT DELAY_MS listens on 127.0.0.1:PORT after the delay, until killed
//   sleep                runs until killed and never listens
//   tree PORT            starts a grandchild ("listen PORT 0"), then runs
//                        until killed
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "platform/platform.hpp"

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
    srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    srv.listen("127.0.0.1", port);
    return 3;  // the port was taken
  }
  if (mode == "tree") {
    std::string port;
    words >> port;
    // Through the shell, so the grandchild stays in this process group as a
    // backend's own helpers would (a platform spawn gets a group of its own).
    std::string cmd = "'" + platform::ExecutablePath() + "' listen " + port + " 0 >/dev/null 2>&1 &";
    if (std::system(cmd.c_str()) != 0) return 4;
    SleepForever();
  }
  if (mode == "sleep") SleepForever();
  return 2;
}

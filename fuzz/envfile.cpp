// The .env loader over arbitrary file contents. Each run starts from the
// environment the process began with, so one input cannot leak into the next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "botdesk/internal/config/config.hpp"

extern char** environ;

namespace {

std::map<std::string, std::string> initialEnv;
std::string root;

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

void restoreEnv() {
  for (const auto& [key, value] : snapshot()) {
    auto it = initialEnv.find(key);
    if (it == initialEnv.end()) unsetenv(key.c_str());
    else if (it->second != value) setenv(key.c_str(), it->second.c_str(), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Memory-backed where possible: rewriting a file on ext4 flushes it on close.
  char shm[] = "/dev/shm/corvel-fuzz-env-XXXXXX";
  char tmp[] = "/tmp/corvel-fuzz-env-XXXXXX";
  const char* dir = mkdtemp(shm);
  root = dir ? dir : mkdtemp(tmp);
  std::atexit([] {
    unlink((root + "/.env").c_str());
    rmdir(root.c_str());
  });
  for (const char* key : {"TG_BOT_TOKEN", "TG_ALLOWED_CHAT_IDS", "CORVEL_PORT", "BOT_PORT", "PREFER_IFACE",
                          "TG_API_BASE", "CONTENT_DIR", "RECYCLE_DIR", "RECYCLE_DAYS", "RSS_API_BASE",
                          "RSS_API_TOKEN", "SITE_DOMAIN", "MEDIA_DIR", "MEDIA_URL", "STATE_DIR"})
    unsetenv(key);
  initialEnv = snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(root + "/.env", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  botdesk::config::Config cfg = botdesk::config::detail::LoadFrom(root, "");
  if (cfg.RecycleDays <= 0) __builtin_trap();
  restoreEnv();
  return 0;
}

// The .env loader over arbitrary file contents: the text is applied as the
// loader applies a file it has read, then the settings are read from the
// environment. Each run starts from the environment the process began with,
// so one input cannot leak into the next.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>
#include <unistd.h>

#include "botdesk/internal/config/config.hpp"

extern char** environ;

namespace {

std::map<std::string, std::string> initialEnv;
std::unordered_set<const char*> initialEntries;  // the environment's own strings at start
std::string root;

std::map<std::string, std::string> snapshot() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
  }
  return env;
}

// The loader only ever sets variables, and each one it sets is a string of
// its own in environ: only those are undone.
void restoreEnv() {
  std::vector<std::string> changed;
  for (char** e = environ; *e; ++e) {
    if (initialEntries.contains(*e)) continue;
    const char* eq = std::strchr(*e, '=');
    changed.emplace_back(*e, eq ? static_cast<size_t>(eq - *e) : std::strlen(*e));
  }
  for (const std::string& key : changed) {
    auto it = initialEnv.find(key);
    if (it == initialEnv.end()) unsetenv(key.c_str());
    else setenv(key.c_str(), it->second.c_str(), 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A tree root without any .env candidate in or beside it: only the text
  // of the input reaches the environment.
  char tmp[] = "/tmp/corvel-fuzz-env-XXXXXX";
  static std::string parent = mkdtemp(tmp);
  root = parent + "/tree";
  std::atexit([] { rmdir(parent.c_str()); });
  for (const char* key : {"TG_BOT_TOKEN", "TG_ALLOWED_CHAT_IDS", "CORVEL_PORT", "BOT_PORT", "PREFER_IFACE",
                          "TG_API_BASE", "CONTENT_DIR", "RECYCLE_DIR", "RECYCLE_DAYS", "RSS_API_BASE",
                          "RSS_API_TOKEN", "SITE_DOMAIN", "MEDIA_DIR", "MEDIA_URL", "STATE_DIR"})
    unsetenv(key);
  initialEnv = snapshot();
  for (char** e = environ; *e; ++e) initialEntries.insert(*e);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  botdesk::config::detail::ApplyEnvText(std::string_view(reinterpret_cast<const char*>(data), size));
  botdesk::config::Config cfg = botdesk::config::detail::LoadFrom(root, "");
  if (cfg.RecycleDays <= 0) __builtin_trap();
  restoreEnv();
  return 0;
}

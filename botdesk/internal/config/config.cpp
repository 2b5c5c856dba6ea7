#include "botdesk/internal/config/config.hpp"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "platform/fspath.hpp"
#include "platform/platform.hpp"
#include "text/text.hpp"

namespace botdesk::config {

namespace {

// A line that does not fit this buffer together with its line end stops the
// reading, like a line scanner with a 64 KiB buffer.
constexpr size_t kMaxLineBytes = 65536;

// A decimal integer with an optional sign and nothing else around it.
template <typename Int>
std::optional<Int> ParseSigned(std::string_view s) {
  // from_chars takes a minus but no plus, so the plus is removed here; the second check keeps +-5
  // from being read as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  Int v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // Stopping short of the end refuses 80a, and a value too large for Int comes back as an error.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Env(const std::string& key) { return platform::GetEnv(key).value_or(""); }

void ReadPort(const std::string& key, int& port) {
  std::string v = Env(key);
  if (v.empty()) return;
  if (auto n = ParseSigned<int>(v)) port = *n;
}

void ReadText(const std::string& key, std::string& field) {
  std::string v = Env(key);
  if (!v.empty()) field = v;
}

}  // namespace

namespace detail {

void ApplyEnvText(std::string_view text) {
  // Windows editors may save UTF-8 with a byte order mark, which would
  // otherwise become part of the first key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    const bool newline = nl != std::string_view::npos;
    std::string_view line = text.substr(pos, newline ? nl - pos : std::string_view::npos);
    if (line.size() >= kMaxLineBytes) return;  // no room left for the line end
    pos = newline ? nl + 1 : text.size();
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = text::TrimSpace(line);
    if (t.empty() || t.front() == '#') continue;
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(text::TrimSpace(t.substr(0, eq)));
    std::string value(text::TrimSpace(t.substr(eq + 1)));
    auto current = platform::GetEnv(key);
    if (!current || current->empty()) platform::SetEnv(key, value);  // failure ignored
  }
}

// /src/botdesk/internal/config/config.cpp loses the file name, config, internal and botdesk and
// gives /src, so moving this file to another depth changes the count.
std::string RootDirFromSource(std::string_view source_file) {
  std::string dir(source_file);
  for (int i = 0; i < 4; ++i) dir = platform::ParentDir(dir);
  return dir;
}

std::vector<std::string> EnvCandidates(const std::string& root_dir, const std::string& exe_path) {
  std::vector<std::string> out;
  // The program's own folder first: SITE/botdesk/.env on an installed site,
  // the one place that exists on a user's machine.
  if (!exe_path.empty()) out.push_back(platform::JoinPath({platform::ParentDir(exe_path), ".env"}));
  if (!root_dir.empty()) {
    out.push_back(platform::JoinPath({root_dir, "botdesk", ".env"}));
    out.push_back(platform::JoinPath({root_dir, ".env"}));
    out.push_back(platform::JoinPath({platform::ParentDir(root_dir), "bot", ".env"}));
  }
  return out;
}

Config LoadFrom(const std::string& root_dir, const std::string& exe_path) {
  Config cfg;
  const std::vector<std::string> candidates = EnvCandidates(root_dir, exe_path);
  // A settings file is a few lines; a FIFO in its place must not hold up the start.
  constexpr size_t kMaxEnvFileBytes = 1u << 20;
  std::string buf;
  for (const auto& path : candidates) {
    auto text = platform::ReadFile(path, buf, kMaxEnvFileBytes);
    if (!text && text.error().kind == platform::ReadRefusal::Kind::Missing) continue;
    if (text) {
      ApplyEnvText(std::string(*text));
    } else {
      cfg.EnvFileRefused = path + ": " + platform::DescribeRefusal(text.error(), kMaxEnvFileBytes);
    }
    break;  // only the first file found is read
  }

  cfg.TGToken = Env("TG_BOT_TOKEN");
  std::string ids = Env("TG_ALLOWED_CHAT_IDS");
  cfg.AllowedValue = ids;
  if (text::TrimSpace(ids) == "*") {
    cfg.AllowAll = true;
    ids.clear();
  }
  for (size_t start = 0; !ids.empty() && start <= ids.size();) {
    size_t comma = ids.find(',', start);
    if (comma == std::string::npos) comma = ids.size();
    std::string_view item = text::TrimSpace(std::string_view(ids).substr(start, comma - start));
    if (auto id = ParseSigned<int64_t>(item)) {
      cfg.AllowedIDs.push_back(*id);
    } else if (!item.empty()) {
      cfg.AllowedIgnored.emplace_back(item);
    }
    start = comma + 1;
  }
  ReadPort("CORVEL_PORT", cfg.CorvelPort);
  ReadPort("BOT_PORT", cfg.ControlPort);
  ReadText("PREFER_IFACE", cfg.PreferIface);

  std::string exe_dir = exe_path.empty() ? "" : platform::ParentDir(exe_path);
  cfg.CorvelDir = platform::JoinPath({exe_dir.empty() ? "" : platform::ParentDir(exe_dir), "corveldesk"});
  std::error_code ec;
  auto st = std::filesystem::status(platform::FsPath(cfg.CorvelDir), ec);
  if (st.type() == std::filesystem::file_type::not_found) {
    cfg.CorvelDir = platform::JoinPath({platform::ParentDir(root_dir), "corveldesk"});
  }

  const std::string site = platform::ParentDir(cfg.CorvelDir);
  ReadText("TG_API_BASE", cfg.TGApiBase);
  cfg.ContentDir = platform::JoinPath({site, "content", "posts"});
  ReadText("CONTENT_DIR", cfg.ContentDir);
  cfg.RecycleDir = platform::JoinPath({site, "recycle"});
  ReadText("RECYCLE_DIR", cfg.RecycleDir);
  if (auto days = ParseSigned<int>(Env("RECYCLE_DAYS")); days && *days > 0) cfg.RecycleDays = *days;
  cfg.RSSApiBase = "http://127.0.0.1:" + std::to_string(cfg.CorvelPort);
  ReadText("RSS_API_BASE", cfg.RSSApiBase);
  ReadText("RSS_API_TOKEN", cfg.RSSApiToken);
  ReadText("SITE_DOMAIN", cfg.SiteDomain);
  cfg.MediaDir = platform::JoinPath({site, "static", "uploads"});
  ReadText("MEDIA_DIR", cfg.MediaDir);
  ReadText("MEDIA_URL", cfg.MediaURL);
  ReadText("POST_AUTHOR", cfg.PostAuthor);
  if (auto ms = ParseSigned<int64_t>(Env("CORVEL_TEST_TG_LIMIT_MS")); ms && *ms > 0) cfg.TestTGCallLimitMs = *ms;
  if (auto ms = ParseSigned<int64_t>(Env("CORVEL_TEST_POLL_PAUSE_MS")); ms && *ms > 0) cfg.TestPollPauseMs = *ms;
  cfg.StateDir = platform::JoinPath({site, "botdesk", "state"});
  ReadText("STATE_DIR", cfg.StateDir);
  ReadText("GIT_COMMIT", cfg.GitCommit);
  ReadText("GIT_PUSH", cfg.GitPush);
  ReadText("GIT_AUTHOR_NAME", cfg.GitAuthorName);
  ReadText("GIT_AUTHOR_EMAIL", cfg.GitAuthorEmail);
  ReadText("GIT_BIN", cfg.GitBin);
  ReadText("HUGO_BIN", cfg.HugoBin);
  return cfg;
}

}  // namespace detail

Config Load() {
#ifdef CORVEL_ENV_FROM_SOURCE_TREE
  // The build records this file's absolute path; the tree root is four
  // levels up. A release leaves it out: it would carry the build machine's
  // path, which exists nowhere else.
  const std::string root = detail::RootDirFromSource(__FILE__);
#else
  const std::string root;
#endif
  return detail::LoadFrom(root, platform::ExecutablePath());
}

}  // namespace botdesk::config

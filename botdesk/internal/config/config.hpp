// The bot's one configuration record, read from a .env file and the process
// environment at start-up. Load never fails: every problem keeps a default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace botdesk::config {

struct Config {
  std::string TGToken;               // TG_BOT_TOKEN; empty keeps the chat side off
  std::vector<int64_t> AllowedIDs;   // TG_ALLOWED_CHAT_IDS; empty allows nobody (see AllowAll)
  int CorvelPort = 8016;             // CORVEL_PORT: the backend's TCP port
  int ControlPort = 8017;            // BOT_PORT: the local control panel's port
  std::string PreferIface = "WLAN";  // PREFER_IFACE: interface-name fragment for the LAN address
  std::string CorvelDir;             // folder of the backend program, from the executable's location

  // Further settings; SITE below is the parent folder of CorvelDir.
  std::string TGApiBase = "https://api.telegram.org";  // TG_API_BASE
  std::string ContentDir;            // CONTENT_DIR, default SITE/content/posts
  std::string RecycleDir;            // RECYCLE_DIR, default SITE/recycle
  int RecycleDays = 30;              // RECYCLE_DAYS; no positive integer keeps 30
  std::string RSSApiBase;            // RSS_API_BASE, default http://127.0.0.1:CorvelPort
  std::string RSSApiToken;           // RSS_API_TOKEN; empty sends none
  std::string SiteDomain = "localhost:1313";  // SITE_DOMAIN
  std::string MediaDir;              // MEDIA_DIR, default SITE/static/uploads
  std::string MediaURL = "/uploads"; // MEDIA_URL
  std::string PostAuthor;            // POST_AUTHOR: author of new posts; empty writes no author line

  // The allow list as given, for the records the program logs at start (the
  // logger does not exist yet while Load runs).
  bool AllowAll = false;                    // TG_ALLOWED_CHAT_IDS is "*": every chat may use the bot
  std::string AllowedValue;                 // the value as set; empty when unset
  std::vector<std::string> AllowedIgnored;  // items of it that are no chat id, in order
  // "<path>: <reason>" when the first .env found was refused unread (a link,
  // a FIFO, a device, over kMaxEnvFileBytes); empty otherwise.
  std::string EnvFileRefused;

  // Hidden test settings, not for users: the end-to-end tests shorten the
  // bot's long waits with them, so a test of a server that never answers
  // does not take a minute. 0 keeps the program's own value.
  int64_t TestTGCallLimitMs = 0;   // CORVEL_TEST_TG_LIMIT_MS: limit of Bot API calls and downloads
  int64_t TestPollPauseMs = 0;     // CORVEL_TEST_POLL_PAUSE_MS: pause after a failed poll (3 s)
  std::string StateDir;              // STATE_DIR, default SITE/botdesk/state: open writing sessions

  // The site's history in git.
  std::string GitCommit = "auto";    // GIT_COMMIT: auto, on, off
  std::string GitPush;               // GIT_PUSH: remote or remote/branch; empty pushes nothing
  std::string GitAuthorName;         // GIT_AUTHOR_NAME; empty: the owner's git configuration, else corvelbot
  std::string GitAuthorEmail;        // GIT_AUTHOR_EMAIL; empty: likewise, else corvelbot@localhost
  std::string GitBin = "git";        // GIT_BIN; git on PATH unless set
  std::string HugoBin = "hugo";      // HUGO_BIN; hugo on PATH unless set
};

// Presets the environment from the first .env candidate that opens (a variable
// already set and not empty wins), then reads the settings. Candidates: the
// program's own folder (SITE/botdesk/.env), then, in a build with the
// source-tree lookup (CMake option CORVEL_ENV_FROM_SOURCE_TREE, on by default
// except for Windows), botdesk/.env, .env and ../bot/.env of the source tree.
Config Load();

namespace detail {
// Presets the environment from the text of a .env file, as Load does: a
// variable already set and not empty wins; a line of 64 KiB or more stops
// the reading.
void ApplyEnvText(std::string_view text);
// Load with the source-tree root and the executable path given, for tests.
// The .env candidates in the order they are tried; root_dir "" leaves out the
// source tree's, exe_path "" the program's own folder.
std::vector<std::string> EnvCandidates(const std::string& root_dir, const std::string& exe_path);
Config LoadFrom(const std::string& root_dir, const std::string& exe_path);
// The source-tree root: the loader's source file path with four elements taken off.
std::string RootDirFromSource(std::string_view source_file);
}  // namespace detail

}  // namespace botdesk::config

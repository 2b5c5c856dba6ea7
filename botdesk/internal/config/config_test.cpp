/*
 * Runs the configuration loader against small directory trees in the temp folder and compares the
 * resulting Config with expected values. The fixture builds a source root, clears the variables in
 * kKeys and removes the tree afterwards; the tests then write .env files, set variables and load.
 * Loading also copies the file's values into the process environment, where they outrank files
 * read later. A test that loads repeatedly must therefore unset a key between loads, or the
 * previous value answers in place of the file under test.
 */
#include "botdesk/internal/config/config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/platform.hpp"

namespace fs = std::filesystem;
using botdesk::config::Config;
using botdesk::config::detail::LoadFrom;

namespace {

// Cleared before and after each fixture test. "export BOT_PORT" is a variable name of its own
// here, because the loader keeps the whole text left of the equals sign as the key. A test that
// sets a variable outside this list has to unset it itself.
const char* kKeys[] = {"TG_BOT_TOKEN", "TG_ALLOWED_CHAT_IDS", "CORVEL_PORT", "BOT_PORT", "PREFER_IFACE",
                       "A", "export BOT_PORT", "CONTENT_DIR", "RECYCLE_DAYS", "TG_API_BASE", "RSS_API_BASE", "STATE_DIR"};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root sits one level below the unique folder because the loader also looks beside the
    // root, for example in bot/ and corveldesk/. Those siblings then stay inside this test's own
    // folder, and TearDown removes the parent to take them along.
    root_ = fs::temp_directory_path() / ("cfg-" + std::to_string(std::random_device{}())) / "src";
    fs::create_directories(root_ / "botdesk");
    for (const char* k : kKeys) platform::UnsetEnv(k);
  }
  void TearDown() override {
    for (const char* k : kKeys) platform::UnsetEnv(k);
    fs::remove_all(root_.parent_path());
  }
  // Replaces the file's whole content. Binary mode keeps "\r\n" and "\n" as written on every
  // platform, which the line-end and length cases depend on; the temporary stream is closed by the
  // end of the statement, so a following Load sees the full text.
  void Write(const fs::path& rel, const std::string& body) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << body;
  }
  Config Load(const std::string& exe = "") { return LoadFrom(root_.string(), exe); }
  fs::path root_;
};

}  // namespace

TEST_F(ConfigTest, EnvFileAndEnvironmentTable) {
  struct Case {
    const char* name;
    std::string file;                                      // text of src/botdesk/.env
    std::vector<std::pair<std::string, std::string>> env;  // set before Load
    std::string token;
    std::vector<int64_t> ids;
    int corvel, control;
    std::string iface;
  } cases[] = {
      {"defaults", "", {}, "", {}, 8016, 8017, "WLAN"},
      {"first line wins", "TG_BOT_TOKEN=one\nTG_BOT_TOKEN=two\n", {}, "one", {}, 8016, 8017, "WLAN"},
      {"environment wins", "TG_BOT_TOKEN=file\n", {{"TG_BOT_TOKEN", "env"}}, "env", {}, 8016, 8017, "WLAN"},
      {"empty env loses", "TG_BOT_TOKEN=file\n", {{"TG_BOT_TOKEN", ""}}, "file", {}, 8016, 8017, "WLAN"},
      {"comment in value", "BOT_PORT=8017 # panel\nCORVEL_PORT=9000\n", {}, "", {}, 9000, 8017, "WLAN"},
      {"zero port", "CORVEL_PORT=0\nBOT_PORT=-5\n", {}, "", {}, 0, -5, "WLAN"},
      {"blank before number", "", {{"CORVEL_PORT", " 9000"}}, "", {}, 8016, 8017, "WLAN"},
      {"plus sign", "CORVEL_PORT=+9001\nBOT_PORT=+-1\n", {}, "", {}, 9001, 8017, "WLAN"},
      {"chat ids", "TG_ALLOWED_CHAT_IDS=123, ,abc,-456,123,99999999999999999999\n", {}, "", {123, -456, 123}, 8016, 8017, "WLAN"},
      {"quotes kept", "TG_BOT_TOKEN=\"abc\"\nexport BOT_PORT=1\n", {}, "\"abc\"", {}, 8016, 8017, "WLAN"},
      {"crlf and unicode blanks", "\u3000TG_BOT_TOKEN = tok\u00A0\r\n  # c  \r\nnoequals\r\n", {}, "tok", {}, 8016, 8017, "WLAN"},
      {"byte order mark", "\xEF\xBB\xBFTG_BOT_TOKEN=bom\r\n", {}, "bom", {}, 8016, 8017, "WLAN"},
      {"iface untrimmed", "", {{"PREFER_IFACE", " eth"}}, "", {}, 8016, 8017, " eth"},
      {"last line without end", "CORVEL_PORT=7000", {}, "", {}, 7000, 8017, "WLAN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file values are still in the environment, so they are cleared before
    // this case's own variables are set and the file is loaded.
    for (const char* k : kKeys) platform::UnsetEnv(k);
    for (const auto& [k, v] : c.env) platform::SetEnv(k, v);
    Write("botdesk/.env", c.file);
    Config cfg = Load();
    EXPECT_EQ(cfg.TGToken, c.token);
    // Blank, non-numeric and overflowing pieces are dropped, while order and duplicates survive:
    // "123, ,abc,-456,123,99999999999999999999" gives 123, -456, 123.
    EXPECT_EQ(cfg.AllowedIDs, c.ids);
    // A port falls back to its default only when its text does not parse, not when it is out of
    // range: 0 and -5 are kept, "+9001" gives 9001, but "+-1" gives the default. A blank before
    // the number in an environment value also fails, so " 9000" yields 8016.
    EXPECT_EQ(cfg.CorvelPort, c.corvel);
    EXPECT_EQ(cfg.ControlPort, c.control);
    EXPECT_EQ(cfg.PreferIface, c.iface);
  }
}

// A line splits at its first equals sign, so "A=b=c" stores "b=c" under A. The "export" prefix is
// not stripped, which leaves BOT_PORT unset and the control port at 8017.
TEST_F(ConfigTest, ValuesWithEqualsAndFileVariablesReachTheEnvironment) {
  Write("botdesk/.env", "A=b=c\nexport BOT_PORT=1\n");
  Config cfg = Load();
  EXPECT_EQ(platform::GetEnv("A").value_or("?"), "b=c");
  EXPECT_EQ(platform::GetEnv("export BOT_PORT").value_or("?"), "1");
  EXPECT_EQ(cfg.ControlPort, 8017);
}

TEST_F(ConfigTest, TheProgramsOwnFolderComesFirst) {
  // Joined as the program joins paths (with '\\' on Windows).
  auto at = [](const std::filesystem::path& base, std::string_view rel) {
    return platform::JoinPath({base.string(), rel});
  };
  const std::string exe = at(root_.parent_path(), "site/botdesk/corvelbot");
  const std::string own = at(root_.parent_path(), "site/botdesk/.env");
  EXPECT_EQ(botdesk::config::detail::EnvCandidates(root_.string(), exe),
            (std::vector<std::string>{own, at(root_, "botdesk/.env"), at(root_, ".env"),
                                      at(root_.parent_path(), "bot/.env")}));
  // A release built without the source-tree lookup knows only its own folder.
  EXPECT_EQ(botdesk::config::detail::EnvCandidates("", exe), std::vector<std::string>{own});

  Write("botdesk/.env", "TG_BOT_TOKEN=tree\n");
  fs::create_directories(fs::path(own).parent_path());
  std::ofstream(own) << "TG_BOT_TOKEN=own\n";
  EXPECT_EQ(Load(exe).TGToken, "own");
  // Without this the "own" value left by the last load would satisfy the next check even if no
  // file were read.
  platform::UnsetEnv("TG_BOT_TOKEN");
  EXPECT_EQ(LoadFrom("", exe).TGToken, "own");
  platform::UnsetEnv("TG_BOT_TOKEN");
  fs::remove(own);
  EXPECT_EQ(Load(exe).TGToken, "tree");
  platform::UnsetEnv("TG_BOT_TOKEN");
  // The tree's file still exists, but an empty root takes it out of the candidates, and the
  // program's own file was just removed.
  EXPECT_EQ(LoadFrom("", exe).TGToken, "");
  fs::remove_all(root_.parent_path() / "site");
}

TEST_F(ConfigTest, OnlyFirstCandidateThatOpensIsRead) {
  Write("botdesk/.env", "");
  Write(".env", "TG_BOT_TOKEN=hidden\n");
  // An empty file still counts as opened and ends the search, so the token in the root's .env is
  // not reached.
  EXPECT_EQ(Load().TGToken, "");
  fs::remove(root_ / "botdesk/.env");
  EXPECT_EQ(Load().TGToken, "hidden");
  platform::UnsetEnv("TG_BOT_TOKEN");  // the file's value stays in the environment
  fs::remove(root_ / ".env");
  fs::create_directories(root_.parent_path() / "bot");
  std::ofstream(root_.parent_path() / "bot" / ".env") << "TG_BOT_TOKEN=third\n";
  EXPECT_EQ(Load().TGToken, "third");
  platform::UnsetEnv("TG_BOT_TOKEN");
  fs::remove(root_.parent_path() / "bot" / ".env");
  platform::SetEnv("TG_BOT_TOKEN", "from-env");  // no file at all: the environment alone
  EXPECT_EQ(Load().TGToken, "from-env");
}

// Lines before the overlong one keep their effect; that line and everything after it are dropped,
// so CORVEL_PORT is 9000 while A stays unset and BOT_PORT keeps its default.
TEST_F(ConfigTest, OverlongLineStopsReading) {
  Write("botdesk/.env", "CORVEL_PORT=9000\nA=" + std::string(70000, 'x') + "\nBOT_PORT=9001\n");
  Config cfg = Load();
  EXPECT_EQ(cfg.CorvelPort, 9000);
  EXPECT_EQ(cfg.ControlPort, 8017);
  EXPECT_FALSE(platform::GetEnv("A"));
}

// The limit counts the line without its line feed but with a carriage return.
TEST_F(ConfigTest, LineLimitBoundary) {
  // Two bytes for "A=" plus 65533 make 65535, the longest accepted line. One more byte, whether an
  // "x" or a carriage return, makes 65536 and stops the reading.
  const std::string fits = "A=" + std::string(65533, 'x');  // 65535 bytes
  struct Case {
    std::string text;
    bool a_set;
    int bot_port;
  } cases[] = {
      {fits + "\nBOT_PORT=9001\n", true, 9001},
      {fits, true, 8017},  // the last line needs no line feed
      {fits + "x\nBOT_PORT=9001\n", false, 8017},
      {fits + "\r\nBOT_PORT=9001\n", false, 8017},
  };
  for (const Case& c : cases) {
    platform::UnsetEnv("A");
    platform::UnsetEnv("BOT_PORT");
    Write("botdesk/.env", c.text);
    Config cfg = Load();
    EXPECT_EQ(platform::GetEnv("A").has_value(), c.a_set) << c.text.size();
    EXPECT_EQ(cfg.ControlPort, c.bot_port) << c.text.size();
  }
}

TEST_F(ConfigTest, CorvelDirAndSiteDefaults) {
  fs::path site = root_.parent_path() / "X";
  fs::create_directories(site / "botdesk");
  fs::create_directories(site / "corveldesk");
  Config cfg = Load((site / "botdesk" / "corvelbot").string());
  EXPECT_EQ(cfg.CorvelDir, platform::CleanPath((site / "corveldesk").string()));
  EXPECT_EQ(cfg.ContentDir, platform::CleanPath((site / "content/posts").string()));
  EXPECT_EQ(cfg.RecycleDir, platform::CleanPath((site / "recycle").string()));
  EXPECT_EQ(cfg.MediaDir, platform::CleanPath((site / "static/uploads").string()));
  EXPECT_EQ(cfg.StateDir, platform::CleanPath((site / "botdesk/state").string()));
  EXPECT_EQ(cfg.RSSApiBase, "http://127.0.0.1:8016");
  EXPECT_EQ(cfg.TGApiBase, "https://api.telegram.org");
  EXPECT_EQ(cfg.HugoBin, "hugo");
  // HUGO_BIN is not in kKeys, so the fixture does not clear it; it is unset by hand below.
  platform::SetEnv("HUGO_BIN", "C:\\Hugo\\bin\\hugo.exe");
  EXPECT_EQ(Load((site / "botdesk" / "corvelbot").string()).HugoBin, "C:\\Hugo\\bin\\hugo.exe");
  platform::UnsetEnv("HUGO_BIN");

  // With no corveldesk beside the program's folder, the backend folder falls back to the one
  // beside the source root. That folder is not created here, so the fallback does not require it
  // to exist.
  fs::remove(site / "corveldesk");
  cfg = Load((site / "botdesk" / "corvelbot").string());
  EXPECT_EQ(cfg.CorvelDir, platform::CleanPath((root_.parent_path() / "corveldesk").string()));
}

TEST_F(ConfigTest, FurtherSettingsAndRecycleDays) {
  Write("botdesk/.env", "CONTENT_DIR=/srv/posts\nRECYCLE_DAYS=0\nTG_API_BASE=http://127.0.0.1:1\nCORVEL_PORT=9100\n"
                       "STATE_DIR=/srv/state\n");
  Config cfg = Load();
  EXPECT_EQ(cfg.ContentDir, "/srv/posts");
  EXPECT_EQ(cfg.StateDir, "/srv/state");
  // Zero days is rejected in favour of the default 30, unlike a zero port, which is kept.
  EXPECT_EQ(cfg.RecycleDays, 30);
  EXPECT_EQ(cfg.TGApiBase, "http://127.0.0.1:1");
  // The RSS base follows the configured backend port when RSS_API_BASE is not set: 9100 here, 8016
  // by default.
  EXPECT_EQ(cfg.RSSApiBase, "http://127.0.0.1:9100");
  // Overwrites the "0" the first load left in the environment; the file still says 0, but the
  // environment wins.
  platform::SetEnv("RECYCLE_DAYS", "7");
  EXPECT_EQ(Load().RecycleDays, 7);
}

// Dropping config.cpp, config, internal and botdesk from the path leaves /w/main. Moving the
// source file to another depth would change the root found.
TEST(ConfigRoot, FourElementsUp) {
  EXPECT_EQ(botdesk::config::detail::RootDirFromSource("/w/main/botdesk/internal/config/config.cpp"),
            platform::CleanPath("/w/main"));
}

// A mistyped list must never mean "everybody": only "*" does.
TEST_F(ConfigTest, AllowListValues) {
  struct Case {
    const char* value;  // nullptr: unset
    std::vector<int64_t> ids;
    bool all;
    std::vector<std::string> ignored;
  } cases[] = {
      {nullptr, {}, false, {}},
      {"111", {111}, false, {}},
      {"111 # only me", {}, false, {"111 # only me"}},
      {"111;222", {}, false, {"111;222"}},
      {"111, 222x, -5", {111, -5}, false, {"222x"}},
      {" * ", {}, true, {}},
      {"*,111", {111}, false, {"*"}},
      {",,", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    platform::UnsetEnv("TG_ALLOWED_CHAT_IDS");
    if (c.value) platform::SetEnv("TG_ALLOWED_CHAT_IDS", c.value);
    Config cfg = Load();
    EXPECT_EQ(cfg.AllowedIDs, c.ids);
    // The star counts only as the entire value once blanks are trimmed. In "*,111" it is just an
    // unusable piece, so it lands in the ignored list and only 111 is allowed.
    EXPECT_EQ(cfg.AllowAll, c.all);
    // Rejected pieces are reported trimmed, so "111, 222x, -5" lists "222x"; the empty pieces of
    // ",," are not reported.
    EXPECT_EQ(cfg.AllowedIgnored, c.ignored);
    // Holds the raw text, blanks included, so " * " comes back unchanged; an unset variable gives
    // an empty string.
    EXPECT_EQ(cfg.AllowedValue, c.value ? c.value : "");
  }
}

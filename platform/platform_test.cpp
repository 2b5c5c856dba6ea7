// One set of tests for both implementations: what differs between the
// systems is named in the table rows or skipped with the reason.
#include "platform/platform.hpp"
#include "platform/sockets.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <optional>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <thread>

namespace fs = std::filesystem;

namespace {

// Taken from the separator constant instead of the _WIN32 macro, so both sides of an if (kWindows)
// are compiled on both systems. The preprocessor is kept for code that needs system headers or
// calls.
constexpr bool kWindows = platform::kPathSeparator == '\\';

// "a/b" written with the platform's separator.
std::string Native(std::string p) {
  for (char& c : p) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return p;
}

// u8string() gives UTF-8 on both systems but as char8_t, which does not convert to std::string;
// the bytes are copied one by one and stay the same.
std::string Utf8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The reverse of Utf8. Going through u8string tells the library that the bytes are UTF-8; a plain
// narrow string would be read in the active code page on Windows and break the Chinese names.
fs::path FsPath(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// A fresh folder whose name holds Chinese and a blank, removed at the end.
class TempDir {
 public:
  TempDir() {
    // The random number keeps runs that share one temp folder apart. The name in front of it sends
    // non-ASCII bytes and a blank through each call that gets a path from here.
    path_ = platform::JoinPath(
        {Utf8(fs::temp_directory_path()), "plat 测试-" + std::to_string(std::random_device{}())});
    // EXPECT and not ASSERT, since a fatal check returns from its function and cannot be used in a
    // constructor. After a failure the test goes on and fails at its first file.
    EXPECT_TRUE(platform::MakeDirs(path_));
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a file that cannot be removed, which in a destructor
    // would end the whole test program. The result is left unread.
    fs::remove_all(FsPath(path_), ec);
  }
  // Tests write the relative part with '/', and Native turns it before joining, so the result can
  // be compared with paths that the platform layer returns.
  std::string operator/(std::string_view rel) const { return platform::JoinPath({path_, Native(std::string(rel))}); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Reads up to 1 MiB (1 << 20 = 1048576 bytes). A failure becomes the text "(unreadable)", so a
// comparison shows it plainly and a polling loop may call this before the file exists.
std::string ReadWhole(const std::string& path) {
  std::string buf;
  auto got = platform::ReadFile(path, buf, 1 << 20);
  return got ? std::string(*got) : "(unreadable)";
}

// Links and other kinds give false just as files do. The result of the listing is not checked, so
// a folder that cannot be listed shows up as a map lacking the expected names.
std::map<std::string, bool> Entries(const std::string& dir) {
  std::map<std::string, bool> seen;  // name -> is a folder
  platform::ForEachDirEntry(dir, [&](std::string_view n, platform::EntryKind k) {
    seen[std::string(n)] = k == platform::EntryKind::Folder;
  });
  return seen;
}

}  // namespace

TEST(Paths, CleanJoinParent) {
  // Expected values are written with '/' and go through Native; the Windows rows already hold
  // backslashes, which it leaves alone. In "a/../.." the first ".." cancels "a" and the second has
  // nothing left to cancel, so ".." stays; in "/../a" the path is already at the root, so ".." is
  // dropped.
  struct Case {
    bool windows_only;
    std::string in, clean;
  } cases[] = {
      {false, "", "."},
      {false, "a//b", "a/b"},
      {false, "./a/./b/", "a/b"},
      {false, "a/../..", ".."},
      {false, "/../a", "/a"},
      {false, "/a/b/../c", "/a/c"},
      {false, "a/b/..", "a"},
      {false, "/", "/"},
      {true, "C:\\Users\\..\\blog/content", "C:\\blog\\content"},
      {true, "C:/..", "C:\\"},
      {true, "\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {true, "d:a\\.\\b", "d:a\\b"},
  };
  for (const auto& c : cases) {
    // Drive letters and share names mean nothing on POSIX, where a backslash is an ordinary
    // character in a name.
    if (c.windows_only && !kWindows) continue;
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::CleanPath(c.in), Native(c.clean));
  }
  // Empty parts are skipped and the joined path is cleaned: "a/", "../b" and "c" make a/../b/c,
  // which shortens to b/c.
  EXPECT_EQ(platform::JoinPath({"", "a/", "", "../b", "c"}), Native("b/c"));
  // Joining nothing gives an empty string, unlike CleanPath(""), which gives ".".
  EXPECT_EQ(platform::JoinPath({"", ""}), "");
  EXPECT_EQ(platform::ParentDir("/x/botdesk/corvelbot"), Native("/x/botdesk"));
  // A bare name has "." as its parent and a name at the root has the root, so the result can be
  // handed to MakeDirs or SyncDir without a test for empty.
  EXPECT_EQ(platform::ParentDir("corvelbot"), ".");
  EXPECT_EQ(platform::ParentDir("/corvelbot"), Native("/"));
  EXPECT_EQ(platform::BaseName("a/b/"), "b");
  if (kWindows) {
    EXPECT_EQ(platform::ParentDir("C:\\corvelbot.exe"), "C:\\");
    // The root has no last element, so its base name is the root itself and not an empty string.
    EXPECT_EQ(platform::BaseName("C:\\"), "C:\\");
  }
}

// Names with Chinese characters and blanks, and a path past the old 260
// character limit of Windows, through every file operation.
TEST(Files, AtomicWritesReplaceWholeFilesUnderAnyName) {
  TempDir dir;
  // The two long names, the last folder and the separators take 245 characters and "/index.md" 9
  // more; with the temp folder in front the path passes 260. Each single name stays below the
  // usual 255 limit, so it is the length of the path that is tested.
  const std::string long_dir = dir / (std::string(120, 'l') + "/" + std::string(120, 'm') + "/深 层");
  const struct {
    std::string file;
  } rows[] = {{dir / "x/y/index.md"}, {dir / "文章 一/索引 文件.md"}, {platform::JoinPath({long_dir, "index.md"})}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.file);
    ASSERT_TRUE(platform::MakeDirs(platform::ParentDir(r.file)));
    // The first text is 21 bytes and the second 9. Were the old file written over in place without
    // being cut, its tail would follow the new text and the comparison below would fail.
    ASSERT_TRUE(platform::WriteFileAtomic(r.file, "first version, longer"));
    auto second = platform::WriteFileAtomic(r.file, "第二版");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(ReadWhole(r.file), "第二版");
    // No temporary file is left beside it.
    EXPECT_EQ(Entries(platform::ParentDir(r.file)), (std::map<std::string, bool>{{platform::BaseName(r.file), false}}));
    // Made after the folder was listed, because that check expects the written file to be the sole
    // entry.
    const std::string copy = r.file + ".copy";
    ASSERT_TRUE(platform::CopyFileSynced(r.file, copy));
    EXPECT_EQ(ReadWhole(copy), "第二版");
    EXPECT_FALSE(platform::CopyFileSynced(r.file, copy));  // never over an existing file
    EXPECT_TRUE(platform::SyncDir(platform::ParentDir(r.file)));
  }
  if (!kWindows) {
    // Written without a mode argument, the file ends as 0644: the owner reads and writes, the
    // others read.
    EXPECT_EQ(fs::status(FsPath(rows[0].file)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }

  // A folder in the file's place, and a missing folder, fail with the path.
  ASSERT_TRUE(platform::MakeDirs(dir / "taken/index.md"));
  auto over_folder = platform::WriteFileAtomic(dir / "taken/index.md", "x");
  EXPECT_FALSE(over_folder);
  // The one entry is still the folder itself (true), so the failed write has neither replaced it
  // nor left its temporary file beside it.
  EXPECT_EQ(Entries(dir / "taken"), (std::map<std::string, bool>{{"index.md", true}}));
  auto missing = platform::WriteFileAtomic(dir / "missing/index.md", "x");
  ASSERT_FALSE(missing);
  // The message must name the path in the platform's own spelling, as a caller that passes the
  // error on has nothing else to say which file failed.
  EXPECT_NE(missing.error().find(Native("missing/index.md")), std::string::npos) << missing.error();
  // The first table row left x/y/index.md as a regular file, so no folder can be made below it.
  EXPECT_FALSE(platform::MakeDirs(dir / "x/y/index.md/sub"));
}

TEST(Files, PrivateFolderIsTheOwnersAlone) {
  TempDir dir;
  const std::string state = dir / "状态/state";
  ASSERT_TRUE(platform::MakePrivateDir(state));
  // The mode is given here because the default is readable by others, as the test above shows.
  ASSERT_TRUE(platform::WriteFileAtomic(platform::JoinPath({state, "1.json"}), "{}", 0600));
  EXPECT_EQ(ReadWhole(platform::JoinPath({state, "1.json"})), "{}");
#ifdef _WIN32
  // The export wine_get_version exists in Wine's ntdll and not in the one of Windows, so finding
  // it tells the two apart at run time.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    // Checked: SetNamedSecurityInfoW succeeds there and the list read back
    // is still Wine's default of three entries.
    GTEST_SKIP() << "Wine does not keep the access list a program sets on a file";
  }
  for (const std::string& p : {state, platform::JoinPath({state, "1.json"})}) {
    SCOPED_TRACE(p);
    // The W call takes UTF-16; the narrow form would go through the code page and miss the folder
    // with the Chinese name.
    auto w = FsPath(p).wstring();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The list returned in dacl points into the block returned in sd. Only sd is freed, and not
    // before the last look at dacl.
    ASSERT_EQ(GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    // Success alone is not enough: a file may have no access list at all, which grants everyone
    // full access and comes back as a null pointer.
    ASSERT_NE(dacl, nullptr);
    EXPECT_EQ(dacl->AceCount, 1) << "only the owner's entry";
    // Asked of the folder alone, since that is where inheritance from the parent has to be cut.
    // The file is judged by its single entry.
    if (p == state) {
      EXPECT_TRUE(control & SE_DACL_PROTECTED) << "nothing inherited from the parent";
    }
    LocalFree(sd);
  }
#else
  // The same rule in POSIX bits: 0700 for the folder and 0600 for the file.
  EXPECT_EQ(fs::status(FsPath(state)).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(FsPath(platform::JoinPath({state, "1.json"}))).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Files, WriteFilesAtomicReplacesEachFileAndLeavesNoTemp) {
  // Plain ASCII here, because the test passes paths through string() and reads them back with
  // ifstream, without the UTF-8 helpers.
  fs::path dir = fs::temp_directory_path() / ("plat-" + std::to_string(std::random_device{}()));
  fs::remove_all(dir);
  ASSERT_TRUE(platform::MakeDirs((dir / "a").string()));
  ASSERT_TRUE(platform::MakeDirs((dir / "b").string()));
  const std::string one = (dir / "a/one").string(), two = (dir / "a/two").string(), three = (dir / "b/three").string();
  ASSERT_TRUE(platform::WriteFileAtomic(one, "old and longer"));
  // Three cases in one call: a file replaced by a shorter text, a new file beside it, and an empty
  // file in another folder.
  ASSERT_TRUE(platform::WriteFilesAtomic({{one, "1"}, {two, "2"}, {three, ""}}, 0600));
  // Reads with the standard library, so that the check does not lean on the platform layer's own
  // reader. A file that cannot be opened gives "".
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(read(one), "1");
  EXPECT_EQ(read(two), "2");
  // Needed beside the comparison below it, because read() gives "" for a missing file as well as
  // for an empty one.
  EXPECT_TRUE(fs::exists(three));
  EXPECT_EQ(read(three), "");
#ifndef _WIN32
  EXPECT_EQ(fs::status(two).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A file that cannot be written: nothing is renamed and no temporary stays.
  auto bad = platform::WriteFilesAtomic({{one, "not this"}, {(dir / "missing/x").string(), "x"}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing/x"), std::string::npos);
  // The file that could be written comes first in the list. Its old text shows that the failure of
  // a later one is found before the first rename.
  EXPECT_EQ(read(one), "1");
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "a")) ++entries;
  // The two files "one" and "two"; a third entry would be a temporary left by the failed call.
  EXPECT_EQ(entries, 2);
  // An empty list counts as success, so callers need no test of their own before the call.
  EXPECT_TRUE(platform::WriteFilesAtomic({}));
  // Added at the end, beside a file replaced; never through a link, never
  // a file that is not there.
  ASSERT_TRUE(platform::WriteFilesAtomic({{one, "+more", true}, {two, "two"}}));
  // The third field asks for adding instead of replacing: "1" followed by "+more".
  EXPECT_EQ(read(one), "1+more");
  EXPECT_EQ(read(two), "two");
  std::error_code link_error;
  // The error is kept until the end of the test and not acted on here, so the remaining checks
  // still run on a system without links.
  fs::create_symlink(one, dir / "a/link", link_error);
  if (!link_error) {
    EXPECT_FALSE(platform::WriteFilesAtomic({{(dir / "a/link").string(), "x", true}}));
  }
  EXPECT_FALSE(platform::WriteFilesAtomic({{(dir / "a/none").string(), "x", true}}));
  // A refused append must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(dir / "a/none"));
  EXPECT_EQ(read(one), "1+more");
  fs::remove_all(dir);
  // GTEST_SKIP returns from the test, so it stands after the last check and after the folder is
  // removed.
  if (link_error) GTEST_SKIP() << "the link case: this system makes no symbolic links (" << link_error.message() << ")";
}

namespace {

// Options for the helper program built with the tests. Its first argument picks what it does, such
// as "env", "tree", "listen" or "signal"; the meaning of the rest depends on that.
platform::SpawnOptions Child(std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.path = CORVEL_TESTCHILD_BIN;
  o.args = std::move(args);
  return o;
}

// A port the system calls free of every binding, a client's lingering
// TIME_WAIT included (that one refuses a listener too, and a port nobody
// answers on may still be one): bind port 0, read it back, let it go.
int FreePort() {
  auto listener = platform::ListenTcp("127.0.0.1", 0);
  // Both failures come out as 0, which is no usable port, so the test that asked fails when it
  // waits for an answer there.
  if (!listener) return 0;
  return platform::LocalPort(*listener).value_or(0);
}

// Polls about every 20 ms on the steady clock, which a change of the system time does not move.
// The condition may itself take time, for instance a connect of 200 ms, so the whole can last
// somewhat longer than the limit.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts, and a limit of zero still tests once.
  return cond();
}

// Kills the tree at the end of the scope, so a failed check leaves no child
// behind holding the test's output open.
struct KillAtEnd {
  // A reference, so the guard has to be declared after the process it watches; locals are
  // destroyed in reverse order and the process is then still there.
  platform::Process& p;
  ~KillAtEnd() {
    // Waiting zero milliseconds asks without blocking. A child that has already ended is left
    // alone, and one still running is killed and then waited for, so that it is gone before the
    // next test.
    if (p.valid() && !p.WaitFor(std::chrono::milliseconds(0))) {
      p.KillTree();
      p.Wait();
    }
  }
};

}  // namespace

TEST(Process, ExitCodesEnvironmentArgumentsAndWorkFolder) {
  TempDir dir;
  const std::string out = dir / "输出 out.txt";
  // With "env" the child prints the variable named by its second argument and ends with the third
  // as its code; with "args" it prints each further argument on a line of its own. The empty
  // argument therefore shows as an empty line.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    int code;
    std::string printed;
  } cases[] = {
      {{"env", "CORVEL_X", "3"}, {{"CORVEL_X", "hello"}}, {}, 3, "hello\n"},
      {{"env", "CORVEL_X", "0"}, {{"CORVEL_X", "中文 值"}}, {}, 0, "中文 值\n"},
      {{"env", "CORVEL_GONE", "255"}, {}, {"CORVEL_GONE"}, 255, "(unset)\n"},
      // Blanks, quotes, backslashes and Chinese reach the child as they were.
      {{"args", "a b", "say \"hi\"", "C:\\dir\\", "", "x\\\\\"y", "我的 博客\\中文"}, {}, {}, 0,
       "a b\nsay \"hi\"\nC:\\dir\\\n\nx\\\\\"y\n我的 博客\\中文\n"},
  };
  // Set in this process first; otherwise the row with env_unset would pass even if the child
  // simply inherited the environment.
  platform::SetEnv("CORVEL_GONE", "present");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::error_code ec;
    // The rows share one output file. Removing it keeps a row whose child wrote nothing from
    // passing on the text of the row before; the first row finds none, hence the unread error.
    fs::remove(FsPath(out), ec);
    auto o = Child(c.args);
    o.env_set = c.env_set;
    o.env_unset = c.env_unset;
    o.out = platform::Stream::File;
    o.out_file = out;
    o.work_dir = dir.path();
    auto p = platform::Process::Spawn(o);
    ASSERT_TRUE(p) << p.error();
    auto st = p->Wait();
    EXPECT_TRUE(st.exited);
    EXPECT_EQ(st.code, c.code);
    std::string printed = ReadWhole(out);
    // On Windows the child's line ends may arrive as "\r\n"; dropping the '\r' lets one expected
    // text serve both systems.
    std::erase(printed, '\r');
    EXPECT_EQ(printed, c.printed);
  }
  platform::UnsetEnv("CORVEL_GONE");

  // A program that cannot be started must fail in Spawn itself, with a message, and not appear as
  // a child that ended with some code.
  auto missing = platform::Process::Spawn({.path = platform::JoinPath({dir.path(), "nonexistent", "prog"})});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("start "), std::string::npos);
  // A bare name without a folder takes the other route, a search for the program, and has to fail
  // the same way.
  EXPECT_FALSE(platform::Process::Spawn({.path = "corvel-no-such-program"}));
}

// The grandchild, started through the shell as a backend's helpers would be,
// listens on a port: once the tree is killed nothing answers there.
TEST(Process, KillTreeEndsChildAndGrandchild) {
  const int port = FreePort();
  auto p = platform::Process::Spawn(Child({"tree", std::to_string(port)}));
  ASSERT_TRUE(p) << p.error();
  KillAtEnd guard{*p};
  // An answer on the port proves that the grandchild is up. Killing earlier could hit the child
  // before it had started one, and the test would show nothing.
  ASSERT_TRUE(WaitUntil([&] { return platform::TcpConnect("127.0.0.1", port, std::chrono::milliseconds(200)); },
                        std::chrono::seconds(20)));
  // The child must still be running here; otherwise the kill below would not be what ended it.
  EXPECT_FALSE(p->WaitFor(std::chrono::milliseconds(50)));
  EXPECT_TRUE(p->KillTree());
  auto st = p->WaitFor(std::chrono::seconds(10));
  ASSERT_TRUE(st);
  // POSIX reports the signal; Windows has none and gives the exit code that
  // taskkill /F gives.
  EXPECT_EQ(st->exited, kWindows);
  // When exited is false, code holds the signal number, here 9 for SIGKILL.
  EXPECT_EQ(st->code, kWindows ? 1 : 9);
  // Polled, since only the direct child has been waited for; the grandchild may take a moment
  // longer to end and close its port.
  EXPECT_TRUE(WaitUntil([&] { return !platform::TcpConnect("127.0.0.1", port, std::chrono::milliseconds(200)); },
                        std::chrono::seconds(10)));
  EXPECT_FALSE(p->KillTree());  // nothing left to kill

  // A tree known by its id only (a launch of an earlier run).
  const int port2 = FreePort();
  auto q = platform::Process::Spawn(Child({"tree", std::to_string(port2)}));
  ASSERT_TRUE(q);
  KillAtEnd guard2{*q};
  ASSERT_TRUE(WaitUntil([&] { return platform::TcpConnect("127.0.0.1", port2, std::chrono::milliseconds(200)); },
                        std::chrono::seconds(20)));
  // Nothing but the number goes in, as when it was read from a stored record. The object q is then
  // used just to see the child end and to collect it.
  EXPECT_TRUE(platform::KillProcessTree(q->pid()));
  EXPECT_TRUE(q->WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(WaitUntil([&] { return !platform::TcpConnect("127.0.0.1", port2, std::chrono::milliseconds(200)); },
                        std::chrono::seconds(10)));
}

TEST(Process, StopRequestReachesTheChild) {
  TempDir dir;
  const struct {
    bool interrupt;
    std::string seen;
  } rows[] = {
      {true, kWindows ? "terminated" : "interrupt"},  // Windows sends Ctrl+Break to a process group
      {false, "terminated"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.interrupt ? "interrupt" : "terminate");
    // A file for each row, so the "ready" written by the first child is not taken for that of the
    // second.
    const std::string out = dir / (r.interrupt ? "int.txt" : "term.txt");
    auto o = Child({"signal"});
    o.out = platform::Stream::File;
    o.out_file = out;
    auto p = platform::Process::Spawn(o);
    ASSERT_TRUE(p) << p.error();
    KillAtEnd guard{*p};
    // The child writes "ready" once it is prepared to be stopped. A signal sent sooner would end
    // it by the default action, before it could print what it saw. Until the file exists ReadWhole
    // gives "(unreadable)", which simply polls on.
    ASSERT_TRUE(WaitUntil([&] { return ReadWhole(out).starts_with("ready"); }, std::chrono::seconds(20)));
    const bool sent = r.interrupt ? p->Interrupt() : p->Terminate();
    // Failing to send is excused on Windows alone; elsewhere the check after this block reports
    // it.
    if (!sent && kWindows) {
      p->KillTree();
      p->Wait();
      GTEST_SKIP() << "Wine has no console here to carry a control event (GenerateConsoleCtrlEvent fails)";
    }
    EXPECT_TRUE(sent);
    auto st = p->WaitFor(std::chrono::seconds(10));
    // Killed by hand before FAIL, which returns from the test.
    if (!st) {
      p->KillTree();
      p->Wait();
      FAIL() << "the child did not stop";
    }
    std::string printed = ReadWhole(out);
    std::erase(printed, '\r');
    EXPECT_EQ(printed, "ready\n" + r.seen + "\n");
  }
}

TEST(Network, TcpConnectListenerAndInterfaces) {
  EXPECT_FALSE(platform::TcpConnect("127.0.0.1", 1, std::chrono::milliseconds(500)));
  // A host that is no numeric address gives a plain false, the same as a port where nobody
  // answers.
  EXPECT_FALSE(platform::TcpConnect("not-an-address", 80, std::chrono::milliseconds(500)));
  auto addrs = platform::ListInterfaceAddresses();
  ASSERT_TRUE(addrs) << addrs.error();
  bool loopback = false;
  for (const auto& a : *addrs) {
    EXPECT_FALSE(a.name.empty());
    loopback = loopback || (a.address.size() == 4 && a.address[0] == 127);
  }
  EXPECT_TRUE(loopback);

  // A second listener on a port in use fails to start.
  const int port = FreePort();
  auto first = platform::Process::Spawn(Child({"listen", std::to_string(port), "0"}));
  ASSERT_TRUE(first);
  KillAtEnd guard{*first};
  // The first child must be listening before the second starts, or the second might win the port
  // and the check would wait on the wrong one.
  ASSERT_TRUE(WaitUntil([&] { return platform::TcpConnect("127.0.0.1", port, std::chrono::milliseconds(200)); },
                        std::chrono::seconds(20)));
  auto second = platform::Process::Spawn(Child({"listen", std::to_string(port), "0"}));
  ASSERT_TRUE(second);
  KillAtEnd guard2{*second};
  auto st = second->WaitFor(std::chrono::seconds(20));
  ASSERT_TRUE(st) << "a second listener shared the port";
  // The child's code for a port it could not listen on. Checking it tells a refused port from a
  // child that ended for another reason.
  EXPECT_EQ(st->code, 3);
  first->KillTree();
  first->Wait();
}

TEST(LocalTime, BreaksDownAndRollsCalendarDays) {
  // The zone holds for the whole process and ToLocal takes none as an argument, so the order
  // matters: t is made under this zone and read again under UTC at the end.
  ASSERT_TRUE(platform::SetTimeZone("Asia/Shanghai"));
  auto t = platform::FromLocal({2025, 1, 31, 10, 0, 0, 0});
  auto lt = platform::ToLocal(t);
  EXPECT_EQ(lt.offset_s, 8 * 3600);
  EXPECT_EQ(lt.hour, 10);
  // Days past the end of a month roll over: 31 + 30 is 61 January; less 31 days that is 30
  // February, and less the 28 days of February 2025 it is 2 March. The hour stays at 10.
  lt.day += 30;
  auto later = platform::ToLocal(platform::FromLocal(lt));
  EXPECT_EQ(later.month, 3);
  EXPECT_EQ(later.day, 2);
  EXPECT_EQ(later.hour, 10);
  ASSERT_TRUE(platform::SetTimeZone("UTC"));
  EXPECT_EQ(platform::ToLocal(t).offset_s, 0);
  // The same instant seen from UTC: 10:00 at eight hours ahead is 02:00.
  EXPECT_EQ(platform::ToLocal(t).hour, 2);
}

TEST(Environment, SetUnsetAndExecutablePath) {
  EXPECT_TRUE(platform::SetEnv("CORVEL_T", "值 1"));
  EXPECT_EQ(platform::GetEnv("CORVEL_T"), "值 1");
  EXPECT_TRUE(platform::UnsetEnv("CORVEL_T"));
  // An unset variable is nullopt and not an empty string, so callers can tell the two apart.
  EXPECT_EQ(platform::GetEnv("CORVEL_T"), std::nullopt);
  // '=' divides name from value in the environment block, so a name holding one could not be found
  // again and is refused.
  EXPECT_FALSE(platform::SetEnv("A=B", "x"));
  const std::string exe = platform::ExecutablePath();
  // Compared by base name, as the folder depends on where the build put the program.
  EXPECT_EQ(platform::BaseName(exe), "platform_test" + std::string(platform::kExeSuffix));
}

// A link is never reported or opened as a folder, and nothing but a regular
// file within its limit is read: no wait on a FIFO, no endless device.
TEST(Files, ListsAndReadsWithoutFollowingLinks) {
  fs::path dir = fs::temp_directory_path() / ("plat-dir-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "sub");
  // 100000 bytes also serve the limit rows further down, which try this exact size and one byte
  // less.
  std::ofstream(dir / "file") << std::string(100000, 'x');  // larger than one read
  std::ofstream(dir / "sub/index.md") << "hello";
  // Wine makes no symbolic links ("Function not implemented"): there the
  // link rows are left out and the test ends skipped, saying so.
  std::error_code link_error;
  fs::create_directory_symlink(dir / "sub", dir / "link", link_error);
  const bool links = !link_error;
  if (links) fs::create_symlink(dir / "file", dir / "filelink");
  using K = platform::EntryKind;
  std::map<std::string, K> seen;
  ASSERT_TRUE(platform::ForEachDirEntry(dir.string(), [&](std::string_view n, K k) { seen[std::string(n)] = k; }));
  std::map<std::string, K> want{{"file", K::File}, {"sub", K::Folder}};
  if (links) want.insert({{"filelink", K::Link}, {"link", K::Link}});
  // The whole map is compared, so an entry for "." or ".." would fail the test too.
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(platform::ForEachDirEntry((dir / "none").string(), [](std::string_view, K) {}));

  using R = platform::ReadRefusal::Kind;
  auto d = platform::Dir::Open(dir.string());
  ASSERT_TRUE(d);
  if (links) {
    // "link" points at a real folder inside dir, yet it is refused for being a link; where it
    // leads does not matter.
    EXPECT_EQ(d->OpenChild("link").error().kind, R::Link);
  }
  // The same refusal kind serves both directions: here it means that the entry is not a folder,
  // and in the table below that it is not a file.
  EXPECT_EQ(d->OpenChild("file").error().kind, R::NotRegular);
  EXPECT_EQ(d->OpenChild("none").error().kind, R::Missing);
  auto sub = d->OpenChild("sub");
  ASSERT_TRUE(sub);
  std::string buf;
  auto rel = sub->ReadFile("index.md", buf, 100);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "hello");
  std::vector<std::string> names;
  // Names are added to one vector across both rounds, so a listing position not set back after the
  // first would leave a single name instead of two.
  for (int round = 0; round < 2; ++round) {  // a handle lists whole every time
    ASSERT_TRUE(sub->ForEach([&](std::string_view n, K) { names.emplace_back(n); }));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"index.md", "index.md"}));

#ifndef _WIN32
  // Opening a FIFO to read blocks until a writer comes, and none does here. A reader that opened
  // it the plain way would hang the test. The special entries are made after the listing above,
  // which expects an exact set.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
#endif
  // The limit is inclusive: the file of 100000 bytes is read with max 100000 and refused with
  // 99999. The reason is the text that DescribeRefusal must build from the refusal and the limit.
  struct Case {
    std::string path;
    size_t max;
    std::optional<R> refused;  // nullopt: read whole
    std::string reason;
  } cases[] = {
      {(dir / "file").string(), 100000, std::nullopt, ""},
      {(dir / "file").string(), 99999, R::TooLarge, "larger than 99999 bytes"},
      {(dir / "sub").string(), 1 << 20, R::NotRegular, "not a regular file (directory)"},
      {(dir / "none").string(), 1 << 20, R::Missing, "missing"},
#ifndef _WIN32
      {(dir / "fifo").string(), 4 << 20, R::NotRegular, "not a regular file (fifo)"},
      {(dir / "zero").string(), 4 << 20, R::Link, "link"},
      {"/dev/zero", 4 << 20, R::NotRegular, "not a regular file (character device)"},
#endif
  };
  // Copied into a vector because whether the link row applies is known only at run time.
  std::vector<Case> rows(std::begin(cases), std::end(cases));
  if (links) rows.push_back({(dir / "filelink").string(), 1 << 20, R::Link, "link"});
  for (const auto& c : rows) {
    SCOPED_TRACE(c.path);
    auto read = platform::ReadFile(c.path, buf, c.max);
    if (!c.refused) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->size(), 100000u);
      // A row that was read has no refusal to look at; asking for its error would be invalid.
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, *c.refused);
    EXPECT_EQ(platform::DescribeRefusal(read.error(), c.max), c.reason);
  }
  // A limit of whole mebibytes is shown in that unit (16u << 20 is 16777216 bytes), while 99999
  // above is shown in bytes.
  EXPECT_EQ(platform::DescribeRefusal({R::TooLarge, ""}, 16u << 20), "larger than 16 MiB");
  EXPECT_FALSE(platform::Dir::Open((dir / "file").string()));
  fs::remove_all(dir);
  if (!links) GTEST_SKIP() << "the link rows: this system makes no symbolic links (" << link_error.message() << ")";
}

#ifdef _WIN32
// Asks the system directly, so that CurrentProcessId is compared with something other than itself.
int64_t OwnPid() { return GetCurrentProcessId(); }
#else
int64_t OwnPid() { return ::getpid(); }
#endif

#ifdef _WIN32
TEST(Process, ChildGetsTheStandardStreamsOnly) {
  // An inheritable handle of ours, as a library may leave one: the child
  // does not hold it, and SetCloseOnExec takes the flag off.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE leaked = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(leaked, INVALID_HANDLE_VALUE);
  // An inherited handle has the same value in the child as in the parent, so the number passed as
  // text is enough for the child to test whether it holds it.
  const std::string value = std::to_string(reinterpret_cast<uintptr_t>(leaked));
  for (auto out : {platform::Stream::Inherit, platform::Stream::Null}) {
    SCOPED_TRACE(out == platform::Stream::Inherit ? "inherit" : "null");
    auto o = Child({"handle", value});
    o.out = out;
    auto p = platform::Process::Spawn(o);
    ASSERT_TRUE(p) << p.error();
    // The child answers through its exit code; 1 means that it does not hold the handle.
    EXPECT_EQ(p->Wait().code, 1) << "the child holds handle " << value;
  }
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(leaked, &flags));
  // Still inheritable after both starts: Spawn keeps the handle from the child without changing it
  // for the rest of this process.
  EXPECT_NE(flags & HANDLE_FLAG_INHERIT, 0u);
  EXPECT_TRUE(platform::SetCloseOnExec(reinterpret_cast<std::intptr_t>(leaked)));
  ASSERT_TRUE(GetHandleInformation(leaked, &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  CloseHandle(leaked);
}
#else
namespace {

// The descriptor numbers a process holds, read from outside it.
std::vector<int> OpenFds(int64_t pid) {
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  // A directory is read in no promised order, and the test compares with a sorted list.
  std::sort(fds.begin(), fds.end());
  return fds;
}

// In an interruptible wait: the state after the name in /proc/PID/stat.
bool Sleeping(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name in this file stands in parentheses and may itself hold blanks or ')', so the last ')'
  // is the one that ends it. From "77 (sleep) S 1" the four characters compared are ") S ". A
  // process that is gone leaves an empty text and gives false.
  const size_t name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.compare(name_end, 4, ") S ") == 0;
}

}  // namespace

TEST(Process, ChildGetsTheStandardStreamsOnly) {
  // A descriptor of ours without close-on-exec, as a library may leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Above the three standard streams; a lower number would be expected in the child anyway and
  // could not show a leak.
  ASSERT_GE(leaked, 3);
  for (auto out : {platform::Stream::Inherit, platform::Stream::Null}) {
    SCOPED_TRACE(out == platform::Stream::Inherit ? "inherit" : "null");
    auto p = platform::Process::Spawn({.path = "sleep", .args = {"30"}, .out = out});
    ASSERT_TRUE(p) << p.error();
    // Its loader opens and closes a few files as it starts, so the count is
    // taken once it sleeps; a descriptor handed down would still be there.
    EXPECT_TRUE(WaitUntil([&] { return Sleeping(p->pid()); }, std::chrono::seconds(10)));
    EXPECT_EQ(OpenFds(p->pid()), (std::vector<int>{0, 1, 2}));
    p->KillTree();
    p->Wait();
  }
  // Starting the children has not set the flag on our own descriptor; it changes with the explicit
  // call below.
  EXPECT_EQ(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(platform::SetCloseOnExec(leaked));
  EXPECT_NE(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
  ::close(leaked);
}
#endif

TEST(Process, IdentityTellsARunningProcessFromAnEndedOne) {
  EXPECT_EQ(platform::CurrentProcessId(), OwnPid());
  auto self = platform::IdentifyProcess(OwnPid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->exe, platform::ExecutablePath());
  EXPECT_EQ(platform::IdentifyProcess(OwnPid()), self) << "the same process, asked twice";

  auto p = kWindows ? platform::Process::Spawn(Child({"sleep"})) : platform::Process::Spawn({.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(p) << p.error();
  auto child = platform::IdentifyProcess(p->pid());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->pid, p->pid());
  EXPECT_NE(child->start, "");
  // The name alone is compared, as the folder of a program found by search differs between
  // machines.
  EXPECT_EQ(fs::path(child->exe).filename(), kWindows ? fs::path(CORVEL_TESTCHILD_BIN).filename() : "sleep");
  EXPECT_TRUE(platform::ProcessAlive(*child));
  // A process is known by its id together with its start. Changing the start while keeping the id
  // imitates an id that the system has since given to someone else.
  auto other = *child;
  other.start += "0";
  EXPECT_FALSE(platform::ProcessAlive(other)) << "the id went to another process";
  p->KillTree();
  // Waits for the end without collecting the child, so its entry can still exist in the process
  // table. Identification must already fail in that state, and fail again after Wait has collected
  // it.
  p->AwaitEnd();
  EXPECT_FALSE(platform::IdentifyProcess(p->pid())) << "ended, waiting to be reaped";
  EXPECT_FALSE(platform::ProcessAlive(*child));
  p->Wait();
  EXPECT_FALSE(platform::IdentifyProcess(p->pid()));
  EXPECT_FALSE(platform::IdentifyProcess(0));
}

// Under Wine a Linux program (the machine's hugo through Z:) is started
// outside the Windows process table; it is still watched, signalled and
// killed as a tree, with the same arguments, settings and folder.
TEST(Process, UnixProgramUnderWineIsWatchedAndKilledAsATree) {
  const std::string sh = "Z:\\bin\\sh";
  std::error_code ec;
  if (!kWindows || !fs::exists(FsPath(sh), ec)) GTEST_SKIP() << "Windows under Wine only (a Linux /bin/sh on Z:)";
  // Windows ids fit in 32 bits, so Linux ids are moved above them by 4294967296: the Linux process
  // 77 appears as 4294967373. The two ranges cannot meet.
  constexpr int64_t kUnixBase = int64_t{1} << 32;
  TempDir dir;
  auto unix_spawn = [&](const std::string& script, std::vector<std::string> args, const std::string& out) {
    // With sh -c the first word after the script becomes $0. The extra "sh" fills that place, so
    // that the caller's arguments start at $1 and "$@" holds exactly them.
    platform::SpawnOptions o{.path = sh, .args = {"-c", script, "sh"}, .out = platform::Stream::File, .out_file = out};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
  };
  // The status is known while the ended program waits to be reaped by the
  // process that adopted it; a quick reaper leaves it unknown.
  auto expect_status = [](const platform::ExitStatus& st, bool exited, int code) {
    // A status marked unknown passes; only one that was really obtained is compared.
    if (!st.known) return;
    EXPECT_EQ(st.exited, exited);
    EXPECT_EQ(st.code, code);
  };

  {
    SCOPED_TRACE("arguments, settings, folder, output, exit code");
    const std::string out = dir / "输出 unix.txt";
    // printf repeats its format for each argument and ends it with '|', so the last, empty
    // argument shows as two bars in a row. The line written to stderr is expected in the same
    // output file.
    auto o = unix_spawn("pwd; printf '%s|' \"$@\"; echo \"$CORVEL_X\"; echo err >&2; exit 3",
                        {"a b", "say \"hi\"", "C:\\dir\\", ""}, out);
    o.work_dir = dir.path();
    o.env_set = {{"CORVEL_X", "中文 值"}};
    auto p = platform::Process::Spawn(o);
    ASSERT_TRUE(p) << p.error();
    EXPECT_GE(p->pid(), kUnixBase) << "above every Windows id";
    KillAtEnd guard{*p};
    auto st = p->WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    expect_status(*st, true, 3);
    const std::string printed = ReadWhole(out);
    // pwd prints the folder as Linux sees it, not as the Windows path that was given, so only the
    // last element is compared.
    const std::string folder = Utf8(FsPath(dir.path()).filename());
    EXPECT_NE(printed.find(folder + "\na b|say \"hi\"|C:\\dir\\||中文 值\nerr\n"), std::string::npos) << printed;
  }
  {
    SCOPED_TRACE("identity, tree kill");
    const std::string out = dir / "tree.txt";
    // The shell prints the id of its background sleep and then turns into the second sleep through
    // exec, keeping its own id. The different times leave one process as the child and one as its
    // helper.
    auto p = platform::Process::Spawn(unix_spawn("sleep 30 & echo $!; exec sleep 31", {}, out));
    ASSERT_TRUE(p) << p.error();
    KillAtEnd guard{*p};
    // The line end shows that the number is complete; a half-written one would name another
    // process.
    ASSERT_TRUE(WaitUntil([&] { return ReadWhole(out).ends_with("\n"); }, std::chrono::seconds(10)));
    const int64_t grandchild = kUnixBase + std::stoll(ReadWhole(out));
    // Until exec has happened the same id still belongs to the shell. The identity is taken after
    // the name has changed, so that the comparisons below see one stable program.
    ASSERT_TRUE(WaitUntil([&] { return platform::IdentifyProcess(p->pid()) &&
                                       platform::IdentifyProcess(p->pid())->exe.ends_with("sleep"); },
                          std::chrono::seconds(10)));
    auto id = platform::IdentifyProcess(p->pid());
    ASSERT_TRUE(id);
    EXPECT_EQ(platform::IdentifyProcess(p->pid()), id);
    EXPECT_TRUE(platform::ProcessAlive(*id));
    auto other = *id;
    other.start += "0";
    EXPECT_FALSE(platform::ProcessAlive(other)) << "the id went to another process";
    auto helper = platform::IdentifyProcess(grandchild);
    ASSERT_TRUE(helper);
    EXPECT_FALSE(p->AwaitEndFor(std::chrono::milliseconds(100)));
    EXPECT_TRUE(p->KillTree());
    ASSERT_TRUE(p->AwaitEndFor(std::chrono::seconds(10)));
    // AwaitEndFor has not used up the status; Wait still gives it, here signal 9.
    expect_status(p->Wait(), false, 9);
    EXPECT_FALSE(platform::ProcessAlive(*id));
    EXPECT_TRUE(WaitUntil([&] { return !platform::ProcessAlive(*helper); }, std::chrono::seconds(10)))
        << "the helper in its process group";
    EXPECT_FALSE(p->KillTree()) << "nothing left to kill";
  }
  {
    SCOPED_TRACE("known by its id only, interrupt");
    const std::string out = dir / "int.txt";
    // The shell runs a trap only after its current command has ended, so the loop sleeps in steps
    // of 0.1 s and the interrupt is handled quickly.
    auto p = platform::Process::Spawn(
        unix_spawn("trap 'echo interrupt; exit 7' INT; echo ready; while :; do sleep 0.1; done", {}, out));
    ASSERT_TRUE(p) << p.error();
    KillAtEnd guard{*p};
    ASSERT_TRUE(WaitUntil([&] { return ReadWhole(out) == "ready\n"; }, std::chrono::seconds(10)));
    EXPECT_TRUE(p->Interrupt());
    auto st = p->WaitFor(std::chrono::seconds(10));
    ASSERT_TRUE(st);
    expect_status(*st, true, 7);
    EXPECT_EQ(ReadWhole(out), "ready\ninterrupt\n");

    auto q = platform::Process::Spawn(unix_spawn("exec sleep 30", {}, out));
    ASSERT_TRUE(q) << q.error();
    KillAtEnd guard2{*q};
    EXPECT_TRUE(platform::KillProcessTree(q->pid()));
    EXPECT_TRUE(q->AwaitEndFor(std::chrono::seconds(10)));
  }
}

TEST(Files, FileLockIsExclusiveAndTellsTheHolder) {
  fs::path dir = fs::temp_directory_path() / ("plat-lock-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  const std::string path = (dir / "lock").string();
  {
    auto first = platform::FileLock::Acquire(path);
    ASSERT_TRUE(first) << first.error().detail;
    EXPECT_TRUE(first->held());
    // A second open of the file is a second holder, even in this process.
    auto second = platform::FileLock::Acquire(path);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().held);
    EXPECT_EQ(second.error().holder_pid, OwnPid());
    // Moving hands the lock over without letting it go in between: the source reports that it
    // holds nothing, and a third attempt is still refused.
    platform::FileLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(platform::FileLock::Acquire(path)) << "the moved-to lock still holds";
  }
  // The lock acquired here is a temporary and is released at the end of this statement.
  EXPECT_TRUE(platform::FileLock::Acquire(path)) << "released with its owner";

  std::error_code link_error;
  fs::create_symlink(path, dir / "link", link_error);
  if (link_error) {
    fs::remove_all(dir);
    GTEST_SKIP() << "the link case: this system makes no symbolic links (" << link_error.message() << ")";
  }
  auto linked = platform::FileLock::Acquire((dir / "link").string());
  ASSERT_FALSE(linked);
  // The held flag tells a caller why it failed: false here, as nobody has the lock and the path
  // itself was refused for being a link.
  EXPECT_FALSE(linked.error().held);
  EXPECT_NE(linked.error().detail.find("link"), std::string::npos) << linked.error().detail;
}

// A path below an open folder is read with no link followed at any
// element, and the stamp of what was read moves with a same-size edit or a
// replacement, as the stat of the entry shows it.
TEST(Files, ReadsBelowAFolderAndStampsWhatItRead) {
  fs::path dir = fs::temp_directory_path() / ("plat-below-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "post");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "post/index.md") << "0123456789";
  std::ofstream(dir / "elsewhere/index.md") << "outside";
  std::ofstream(dir / "file") << "x";
  std::error_code link_error;
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked", link_error);
  // Tried only if the first link could be made, and it writes to the same error, so links below is
  // true only when both exist.
  if (!link_error) fs::create_symlink(dir / "elsewhere/index.md", dir / "post/link.md", link_error);
  const bool links = !link_error;
  using R = platform::ReadRefusal::Kind;
  auto d = platform::Dir::Open(dir.string());
  ASSERT_TRUE(d);
  std::string buf;

  // A head of 0 reads the whole file, 4 gives its first four bytes, and 64, more than the file
  // has, gives what there is. "file/index.md" passes through a regular file and counts as missing.
  struct Case {
    const char* rel;
    size_t head;
    std::optional<R> refused;  // nullopt: read
    std::string want;
  } cases[] = {
      {"post/index.md", 0, std::nullopt, "0123456789"},
      {"post/index.md", 4, std::nullopt, "0123"},
      {"post/index.md", 64, std::nullopt, "0123456789"},
      {"linked/index.md", 0, R::Link, ""},
      {"post/link.md", 0, R::Link, ""},
      {"post", 0, R::NotRegular, ""},
      {"file/index.md", 0, R::Missing, ""},
      {"post/none.md", 0, R::Missing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + " head " + std::to_string(c.head));
    if (!links && c.refused == R::Link) continue;
    platform::FileStamp stamp;
    auto read = d->ReadFileBelow(c.rel, buf, 1 << 20, &stamp, c.head);
    if (c.refused) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.refused);
      continue;
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, c.want);
    auto seen = d->StampOf(c.rel);
    ASSERT_TRUE(seen);
    // The stamp filled during the read equals the one asked for by name, so a caller may keep the
    // first and later compare it with the second.
    EXPECT_EQ(stamp, *seen);
    EXPECT_EQ(stamp.kind, platform::EntryKind::File);
    // The size of the file and not of the part read: it is 10 even in the row that took four
    // bytes.
    EXPECT_EQ(stamp.size, 10u);
  }
  if (links) {
    EXPECT_EQ(d->StampOf("post/link.md")->kind, platform::EntryKind::Link);
  }
  EXPECT_EQ(d->StampOf("post/none.md").error().kind, R::Missing);
  EXPECT_EQ(d->ReadFileBelow("post/index.md", buf, 9).error().kind, R::TooLarge);
  // The limit is held against the whole file, so 10 bytes with a limit of 9 are refused even
  // though only four were wanted.
  EXPECT_EQ(d->ReadFileBelow("post/index.md", buf, 9, nullptr, 4).error().kind, R::TooLarge);
  ASSERT_TRUE(d->Stamp());
  EXPECT_EQ(d->Stamp()->kind, platform::EntryKind::Folder);

  // An hour old, so that the edit below cannot fall in the same clock step.
  fs::last_write_time(dir / "post/index.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const platform::FileStamp before = *d->StampOf("post/index.md");
  std::ofstream(dir / "post/index.md") << "abcdefghij";  // in place, same size
  const platform::FileStamp edited = *d->StampOf("post/index.md");
  // Opening the existing file cuts it and writes it again, so it remains the same file: the inode
  // is equal and the size too, and the time is what gives the edit away.
  EXPECT_EQ(edited.inode, before.inode);
  EXPECT_NE(edited, before);
  std::ofstream(dir / "post/new.md") << "abcdefghij";
  fs::rename(dir / "post/new.md", dir / "post/index.md");
  const platform::FileStamp replaced = *d->StampOf("post/index.md");
  // The new file was made while the old one still existed, so the two could not share an inode
  // number. After the rename the name leads to the new one.
  EXPECT_NE(replaced.inode, edited.inode);
  fs::remove_all(dir);
  if (!links) GTEST_SKIP() << "the link rows: this system makes no symbolic links (" << link_error.message() << ")";
}

// Folders below a root are made one element at a time and never through a
// link, while the root itself may be one.
// A watched folder reports each change of its entries and its own move by
// the time the changing call returns; a link is never watched.
TEST(Files, FolderWatchReportsChangesBeforeTheCallReturns) {
  auto w = platform::FolderWatch::Open();
  if (!w) GTEST_SKIP() << "this system offers no change notification here";
  fs::path dir = fs::temp_directory_path() / ("plat-watch-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "post");
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "file") << "x";
  std::error_code link_error;
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked", link_error);
  auto d = platform::Dir::Open(dir.string());
  ASSERT_TRUE(d);
  using E = platform::FolderWatch::AddError;
  if (!link_error) {
    EXPECT_EQ(w->Add(*d, "linked").error(), E::NotFolder);
  }
  // A link, a plain file and a missing name give the same answer, so callers have one case to
  // handle.
  EXPECT_EQ(w->Add(*d, "file").error(), E::NotFolder);
  EXPECT_EQ(w->Add(*d, "none").error(), E::NotFolder);
  auto wd = w->Add(*d, "post");
  ASSERT_TRUE(wd);
  EXPECT_EQ(w->Add(*d, "post"), wd);  // one watch per folder
  // What a drain shows right after each change: "name" for an entry, "."
  // for the folder itself, "+" after a name when the watch ended.
  auto drain = [&] {
    // A set, because one change can raise several events for the same name, for instance a file
    // that is created, written and closed.
    std::set<std::string> seen;
    EXPECT_TRUE(w->Drain([&](const platform::WatchEvent& ev) {
      EXPECT_FALSE(ev.overflow);
      EXPECT_EQ(ev.watch, *wd);
      seen.insert((ev.name.empty() ? std::string(".") : std::string(ev.name)) + (ev.ended ? "+" : ""));
    }));
    return seen;
  };
  // The rows run in order and build on each other: the file made in the second is written,
  // stamped, replaced and removed by those after it. Moving the folder comes last, as it ends the
  // watch.
  struct Case {
    const char* change;
    std::function<void()> apply;
    std::set<std::string> seen;
  } cases[] = {
      {"nothing", [] {}, {}},
      {"file made", [&] { std::ofstream(dir / "post/index.md") << "one"; }, {"index.md"}},
      {"written in place", [&] { std::ofstream(dir / "post/index.md", std::ios::in | std::ios::out) << "two"; },
       {"index.md"}},
      {"time set", [&] { fs::last_write_time(dir / "post/index.md", fs::file_time_type{}); }, {"index.md"}},
      {"replaced by a rename",
       [&] {
         std::ofstream(dir / "post/.tmp") << "three";
         fs::rename(dir / "post/.tmp", dir / "post/index.md");
       },
       {".tmp", "index.md"}},
      {"removed", [&] { fs::remove(dir / "post/index.md"); }, {"index.md"}},
      {"a file of another folder edited", [&] { std::ofstream(dir / "elsewhere/index.md") << "x"; }, {}},
      {"the folder moved away", [&] { fs::rename(dir / "post", dir / "moved"); }, {".+"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    c.apply();
    // Drained straight after the change with no sleep or retry, which is the point of the test: an
    // event that came later would be missing here and turn up in the next row.
    EXPECT_EQ(drain(), c.seen);
  }
  w->Remove(*wd);
  fs::remove_all(dir);
}

TEST(Files, MakeDirsBelowNeverPassesALink) {
  fs::path dir = fs::temp_directory_path() / ("plat-mk-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "elsewhere");
  std::error_code link_error;
  fs::create_directory_symlink(dir / "real", dir / "root", link_error);
  if (link_error) {
    // Without links, the making itself: one element at a time, none leaving root.
    ASSERT_TRUE(platform::MakeDirsBelow((dir / "real").string(), Native("2024/a")));
    EXPECT_TRUE(fs::is_directory(dir / "real/2024/a"));
    EXPECT_FALSE(platform::MakeDirsBelow((dir / "real").string(), Native("../escape")));
    std::ofstream(dir / "real/file") << "x";
    auto blocked = platform::MakeDirsBelow((dir / "real").string(), Native("file/sub"));
    ASSERT_FALSE(blocked);
    // The text tells this refusal, a file in the way, from the one for a path that leaves the
    // root.
    EXPECT_NE(blocked.error().find("not a folder"), std::string::npos) << blocked.error();
    fs::remove_all(dir);
    GTEST_SKIP() << "this system makes no symbolic links (Wine: " << link_error.message() << ")";
  }
  // The root given is itself a link and is followed, so the new folders appear under "real".
  ASSERT_TRUE(platform::MakeDirsBelow((dir / "root").string(), "2024/a"));
  EXPECT_TRUE(fs::is_directory(dir / "real/2024/a"));
  fs::create_directory_symlink(dir / "elsewhere", dir / "real/2025");
  auto refused = platform::MakeDirsBelow((dir / "root").string(), "2025/b");
  ASSERT_FALSE(refused);
  // The message stops at the element that was refused, "2025", and does not name the whole path
  // asked for.
  EXPECT_EQ(refused.error(), "mkdir " + (dir / "root/2025").string() + ": is a link");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  std::ofstream(dir / "real/file") << "x";
  EXPECT_FALSE(platform::MakeDirsBelow((dir / "root").string(), "file/c"));
  EXPECT_FALSE(platform::MakeDirsBelow((dir / "root").string(), "../escape"));
  // The place where "../escape" would have landed, just outside the root.
  EXPECT_FALSE(fs::exists(dir / "escape"));
  // A missing root is made as MakeDirs would.
  ASSERT_TRUE(platform::MakeDirsBelow((dir / "new").string(), "x"));
  EXPECT_TRUE(fs::is_directory(dir / "new/x"));

  EXPECT_EQ(platform::ResolvePath((dir / "root").string()), (dir / "real").string());
  // The part that exists is resolved, here root to real, and the missing rest is added unchanged,
  // so a path can be resolved before it is made.
  EXPECT_EQ(platform::ResolvePath((dir / "root/missing/x").string()), (dir / "real/missing/x").string());
  fs::remove_all(dir);
}

TEST(Paths, WithinComparesWholeElements) {
  // "/site/content-old" starts with the text of the root but is another element, so it is outside.
  // The path is cleaned first: "/site/content/../recycle" is really /site/recycle. The root counts
  // as within itself.
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/site/content", "/site/content", true}, {"/site/content/posts", "/site/content", true},
      {"/site/content-old", "/site/content", false}, {"/site", "/site/content", false},
      {"/site/content/../recycle", "/site/content", false}, {"/a/", "/a", true}, {"/x", "/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(platform::PathWithin(c.path, c.root), c.within);
  }
}

TEST(Processes, RunCapturedKeepsStreamsApartCutsAndKillsAtTheLimit) {
  if (kWindows) {
    // No shell there: the test child prints a variable and ends with a code,
    // then sleeps past the limit.
    platform::SpawnOptions o = Child({"env", "CORVEL_OUT", "3"});
    o.env_set = {{"CORVEL_OUT", std::string(3000, 'o')}};
    auto r = platform::RunCaptured(o, std::chrono::seconds(20), 1000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->timed_out);
    EXPECT_TRUE(r->status.exited);
    EXPECT_EQ(r->status.code, 3);
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, std::string(1000, 'o'));  // read to the end, kept up to the limit
    const auto started = std::chrono::steady_clock::now();
    r = platform::RunCaptured(Child({"sleep"}), std::chrono::milliseconds(300), 1000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->timed_out);
    // Well below what the child would sleep, so the call came back because of the limit of 300 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(platform::RunCaptured({.path = "C:\\no\\such\\program"}, std::chrono::seconds(1), 10));
    return;
  }
  platform::SpawnOptions o;
  o.path = "sh";
  // The child writes 3 + 100000 bytes to its output. That is more than a pipe usually holds, so it
  // reaches "exit 3" only if the reader goes on past the 1000 bytes it keeps.
  o.args = {"-c", "printf out; printf err >&2; head -c 100000 /dev/zero; exit 3"};
  auto r = platform::RunCaptured(o, std::chrono::seconds(10), 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.exited);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->err, "err");
  ASSERT_EQ(r->out.size(), 1000u);  // read to the end, kept up to the limit
  EXPECT_EQ(r->out.substr(0, 3), "out");

  // A child that outlives the limit, with a grandchild holding the pipes.
  o.args = {"-c", "sleep 30 & sleep 30"};
  const auto started = std::chrono::steady_clock::now();
  r = platform::RunCaptured(o, std::chrono::milliseconds(300), 1000);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  // The grandchild holds the write ends of both pipes for 30 seconds. Killing the shell alone
  // would leave the reader waiting that long for the end; returning within five seconds shows that
  // the whole tree was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  o.path = "/no/such/program";
  EXPECT_FALSE(platform::RunCaptured(o, std::chrono::seconds(1), 10));
}

TEST(Sockets, ListenAcceptExchangeShutDownAndWake) {
  using namespace std::chrono_literals;
  auto listener = platform::ListenTcp("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error();
  auto port = platform::LocalPort(*listener);
  ASSERT_TRUE(port && *port > 0);
  auto taken = platform::ListenTcp("127.0.0.1", *port);
  ASSERT_FALSE(taken);
  // One text for both systems, in the POSIX wording, so callers may show or compare it without a
  // case for Windows.
  EXPECT_EQ(taken.error(), "listen tcp 127.0.0.1:" + std::to_string(*port) + ": Address already in use");

  // Starts as true so that Accept has to clear it: no connection waiting is a normal result, told
  // apart from an error by this flag.
  bool failed = true;
  EXPECT_FALSE(platform::Accept(*listener, &failed)) << "nothing waits: no blocking, no connection";
  EXPECT_FALSE(failed);
  auto accept = [&] {
    std::vector<platform::WaitItem> items{{.handle = listener->handle(), .want_read = true}};
    // WaitSockets returns whether the wait itself worked; which socket is ready stands in its
    // item, so both are checked.
    EXPECT_TRUE(platform::WaitSockets(items, 5s) && items[0].readable);
    return platform::Accept(*listener, &failed);
  };
  for (const char* from : {"", "127.0.0.2"}) {
    SCOPED_TRACE(from);
    auto client = platform::ConnectTcp("127.0.0.1", *port, from);
    ASSERT_TRUE(client) << client.error();
    auto server = accept();
    ASSERT_TRUE(server);
    EXPECT_EQ(server->peer, *from ? from : "127.0.0.1");
    char buf[16];
    // The accepted socket does not block: before anything was sent, Receive comes back at once
    // with WouldBlock, which is neither an end nor an error.
    EXPECT_EQ(platform::Receive(server->sock, buf, sizeof buf).status, platform::Io::WouldBlock);
    auto sent = platform::SendSome(*client, "ping", 4);
    ASSERT_EQ(sent.status, platform::Io::Done);
    EXPECT_EQ(sent.bytes, 4u);
    std::vector<platform::WaitItem> items{{.handle = server->sock.handle(), .want_read = true}};
    ASSERT_TRUE(platform::WaitSockets(items, 5s) && items[0].readable);
    auto got = platform::Receive(server->sock, buf, sizeof buf);
    ASSERT_EQ(got.status, platform::Io::Done);
    EXPECT_EQ(std::string(buf, got.bytes), "ping");
    // Our side ends: the peer reads the end, and can still send.
    platform::ShutdownWrite(server->sock);
    // The end of a stream counts as readable, so a wait for data also wakes for it; Receive then
    // says Closed.
    items = {{.handle = client->handle(), .want_read = true}};
    ASSERT_TRUE(platform::WaitSockets(items, 5s) && items[0].readable);
    EXPECT_EQ(platform::Receive(*client, buf, sizeof buf).status, platform::Io::Closed);
    EXPECT_EQ(platform::SendSome(*client, "x", 1).status, platform::Io::Done);
  }
  EXPECT_FALSE(platform::ConnectTcp("127.0.0.1", 0));

  auto wake = platform::Wakeup::Create();
  ASSERT_TRUE(wake) << wake.error();
  std::vector<platform::WaitItem> items{{.handle = wake->handle(), .want_read = true}};
  auto t0 = std::chrono::steady_clock::now();
  // Signals after a short delay, so that the wait below is normally already blocked. Two signals
  // are sent to show that one Drain clears both.
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    wake->Signal();
    wake->Signal();
  });
  ASSERT_TRUE(platform::WaitSockets(items, 5s));
  // Joined before the drain, since the wait may return after the first signal; a second one
  // arriving after Drain would leave the handle readable and fail the last check.
  signaller.join();
  EXPECT_TRUE(items[0].readable);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  wake->Drain();
  // A wait of zero only looks. It succeeds although nothing is ready, so the readable flag has to
  // be read as well.
  ASSERT_TRUE(platform::WaitSockets(items, 0ms));
  EXPECT_FALSE(items[0].readable) << "drained";
}

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

TEST(Paths, CleanJoinParent) {
  struct Case {
    std::string in, clean;
  } cases[] = {
      {"", "."},           {"a//b", "a/b"},     {"./a/./b/", "a/b"}, {"a/../..", ".."},
      {"/../a", "/a"},     {"/a/b/../c", "/a/c"}, {"a/b/..", "a"},   {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(platform::CleanPath(c.in), c.clean);
  }
  EXPECT_EQ(platform::JoinPath({"", "a/", "", "../b", "c"}), "b/c");
  EXPECT_EQ(platform::JoinPath({"", ""}), "");
  EXPECT_EQ(platform::ParentDir("/x/botdesk/corvelbot"), "/x/botdesk");
  EXPECT_EQ(platform::ParentDir("corvelbot"), ".");
  EXPECT_EQ(platform::BaseName("a/b/"), "b");
}

TEST(Files, WriteFileAtomicReplacesWholeFileAndLeavesNoTemp) {
  fs::path dir = fs::temp_directory_path() / ("plat-" + std::to_string(std::random_device{}()));
  fs::remove_all(dir);
  ASSERT_TRUE(platform::MakeDirs((dir / "x/y").string()));
  std::string file = (dir / "x/y/index.md").string();
  ASSERT_TRUE(platform::WriteFileAtomic(file, "first version, longer"));
  ASSERT_TRUE(platform::WriteFileAtomic(file, "second"));
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "second");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir / "x/y")) ++entries;
  EXPECT_EQ(entries, 1);
  auto bad = platform::WriteFileAtomic((dir / "missing/index.md").string(), "x");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("missing/index.md"), std::string::npos);
  fs::remove_all(dir);
}

TEST(Process, SpawnWaitAndKillTree) {
  fs::path out = fs::temp_directory_path() / ("plat-out-" + std::to_string(std::random_device{}()));
  fs::remove(out);
  platform::SpawnOptions o;
  o.path = "sh";
  o.args = {"-c", "echo \"$CORVEL_X\"; exit 3"};
  o.env_set = {{"CORVEL_X", "hello"}};
  o.out = platform::Stream::File;
  o.out_file = out.string();
  auto p = platform::Process::Spawn(o);
  ASSERT_TRUE(p) << p.error();
  auto st = p->Wait();
  EXPECT_TRUE(st.exited);
  EXPECT_EQ(st.code, 3);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "hello");
  fs::remove(out);

  // A grandchild in the same group dies with the tree.
  platform::SpawnOptions s;
  s.path = "sh";
  s.args = {"-c", "sleep 30 & sleep 30"};
  auto q = platform::Process::Spawn(s);
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->WaitFor(std::chrono::milliseconds(50)));
  EXPECT_TRUE(q->KillTree());
  auto qs = q->WaitFor(std::chrono::seconds(5));
  ASSERT_TRUE(qs);
  EXPECT_FALSE(qs->exited);

  auto missing = platform::Process::Spawn({.path = "/nonexistent/prog"});
  EXPECT_FALSE(missing);
}

TEST(Network, TcpConnectRefusedAndInterfacesListed) {
  EXPECT_FALSE(platform::TcpConnect("127.0.0.1", 1, std::chrono::milliseconds(500)));
  EXPECT_FALSE(platform::TcpConnect("not-an-address", 80, std::chrono::milliseconds(500)));
  auto addrs = platform::ListInterfaceAddresses();
  ASSERT_TRUE(addrs);
  bool loopback = false;
  for (const auto& a : *addrs) loopback = loopback || (a.address.size() == 4 && a.address[0] == 127);
  EXPECT_TRUE(loopback);
}

TEST(LocalTime, BreaksDownAndRollsCalendarDays) {
  platform::SetTimeZone("Asia/Shanghai");
  auto t = platform::FromLocal({2025, 1, 31, 10, 0, 0, 0});
  auto lt = platform::ToLocal(t);
  EXPECT_EQ(lt.offset_s, 8 * 3600);
  EXPECT_EQ(lt.hour, 10);
  lt.day += 30;
  auto later = platform::ToLocal(platform::FromLocal(lt));
  EXPECT_EQ(later.month, 3);
  EXPECT_EQ(later.day, 2);
  EXPECT_EQ(later.hour, 10);
  platform::SetTimeZone("UTC");
  EXPECT_EQ(platform::ToLocal(t).offset_s, 0);
  EXPECT_EQ(platform::ToLocal(t).hour, 2);
}

TEST(Files, ListsFoldersAndReadsThroughADirHandle) {
  fs::path dir = fs::temp_directory_path() / ("plat-dir-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  std::ofstream(dir / "file") << std::string(100000, 'x');  // larger than one read
  std::ofstream(dir / "sub/index.md") << "hello";
  std::map<std::string, bool> seen;
  ASSERT_TRUE(platform::ForEachDirEntry(dir.string(), [&](std::string_view n, bool d) { seen[std::string(n)] = d; }));
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"file", false}, {"link", true}, {"sub", true}}));
  EXPECT_FALSE(platform::ForEachDirEntry((dir / "none").string(), [](std::string_view, bool) {}));

  std::string buf;
  auto whole = platform::ReadFileInto((dir / "file").string(), buf);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 100000u);
  auto d = platform::Dir::Open(dir.string());
  ASSERT_TRUE(d);
  auto rel = d->ReadFileInto("link/index.md", buf);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "hello");
  EXPECT_FALSE(d->ReadFileInto("sub/missing", buf));
  EXPECT_FALSE(platform::Dir::Open((dir / "file").string()));
  fs::remove_all(dir);
}

namespace {

// The descriptor numbers a process holds, read from outside it.
std::vector<int> OpenFds(int64_t pid) {
  std::vector<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(e.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

TEST(Process, ChildGetsTheStandardStreamsOnly) {
  // A descriptor of ours without close-on-exec, as a library may leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  for (auto out : {platform::Stream::Inherit, platform::Stream::Null}) {
    SCOPED_TRACE(out == platform::Stream::Inherit ? "inherit" : "null");
    auto p = platform::Process::Spawn({.path = "sleep", .args = {"30"}, .out = out});
    ASSERT_TRUE(p) << p.error();
    // Spawn returns once the program runs, so its descriptors are its own by now.
    EXPECT_EQ(OpenFds(p->pid()), (std::vector<int>{0, 1, 2}));
    p->KillTree();
    p->Wait();
  }
  EXPECT_EQ(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(platform::SetCloseOnExec(leaked));
  EXPECT_NE(::fcntl(leaked, F_GETFD) & FD_CLOEXEC, 0);
  ::close(leaked);
}

TEST(Process, IdentityTellsARunningProcessFromAnEndedOne) {
  auto self = platform::IdentifyProcess(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->exe, platform::ExecutablePath());
  EXPECT_EQ(platform::IdentifyProcess(::getpid()), self) << "the same process, asked twice";

  auto p = platform::Process::Spawn({.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(p) << p.error();
  auto child = platform::IdentifyProcess(p->pid());
  ASSERT_TRUE(child);
  EXPECT_EQ(child->pid, p->pid());
  EXPECT_NE(child->start, "");
  EXPECT_EQ(fs::path(child->exe).filename(), "sleep");
  EXPECT_NE(child->start, self->start);
  EXPECT_TRUE(platform::ProcessAlive(*child));
  auto other = *child;
  other.start += "0";
  EXPECT_FALSE(platform::ProcessAlive(other)) << "the id went to another process";
  p->KillTree();
  p->AwaitEnd();
  EXPECT_FALSE(platform::IdentifyProcess(p->pid())) << "ended, waiting to be reaped";
  EXPECT_FALSE(platform::ProcessAlive(*child));
  p->Wait();
  EXPECT_FALSE(platform::IdentifyProcess(p->pid()));
  EXPECT_FALSE(platform::IdentifyProcess(0));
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
    EXPECT_EQ(second.error().holder_pid, ::getpid());
    platform::FileLock moved = std::move(*first);
    EXPECT_FALSE(first->held());
    EXPECT_FALSE(platform::FileLock::Acquire(path)) << "the moved-to lock still holds";
  }
  EXPECT_TRUE(platform::FileLock::Acquire(path)) << "released with its owner";

  fs::create_symlink(path, dir / "link");
  auto linked = platform::FileLock::Acquire((dir / "link").string());
  ASSERT_FALSE(linked);
  EXPECT_FALSE(linked.error().held);
  EXPECT_NE(linked.error().detail.find("link"), std::string::npos) << linked.error().detail;
  fs::remove_all(dir);
}

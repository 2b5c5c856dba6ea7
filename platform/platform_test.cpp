#include "platform/platform.hpp"
#include "platform/sockets.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <optional>
#include <sstream>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <thread>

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

// A link is never reported or opened as a folder, and nothing but a regular
// file within its limit is read: no wait on a FIFO, no endless device.
TEST(Files, ListsAndReadsWithoutFollowingLinks) {
  fs::path dir = fs::temp_directory_path() / ("plat-dir-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "sub");
  fs::create_directory_symlink(dir / "sub", dir / "link");
  std::ofstream(dir / "file") << std::string(100000, 'x');  // larger than one read
  std::ofstream(dir / "sub/index.md") << "hello";
  fs::create_symlink(dir / "file", dir / "filelink");
  using K = platform::EntryKind;
  std::map<std::string, K> seen;
  ASSERT_TRUE(platform::ForEachDirEntry(dir.string(), [&](std::string_view n, K k) { seen[std::string(n)] = k; }));
  EXPECT_EQ(seen, (std::map<std::string, K>{{"file", K::File}, {"filelink", K::Link}, {"link", K::Link}, {"sub", K::Folder}}));
  EXPECT_FALSE(platform::ForEachDirEntry((dir / "none").string(), [](std::string_view, K) {}));

  using R = platform::ReadRefusal::Kind;
  auto d = platform::Dir::Open(dir.string());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->OpenChild("link").error().kind, R::Link);
  EXPECT_EQ(d->OpenChild("file").error().kind, R::NotRegular);
  EXPECT_EQ(d->OpenChild("none").error().kind, R::Missing);
  auto sub = d->OpenChild("sub");
  ASSERT_TRUE(sub);
  std::string buf;
  auto rel = sub->ReadFile("index.md", buf, 100);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, "hello");
  std::vector<std::string> names;
  for (int round = 0; round < 2; ++round) {  // a handle lists whole every time
    ASSERT_TRUE(sub->ForEach([&](std::string_view n, K) { names.emplace_back(n); }));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"index.md", "index.md"}));

#ifndef _WIN32
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
#endif
  struct Case {
    std::string path;
    size_t max;
    std::optional<R> refused;  // nullopt: read whole
    std::string reason;
  } cases[] = {
      {(dir / "file").string(), 100000, std::nullopt, ""},
      {(dir / "file").string(), 99999, R::TooLarge, "larger than 99999 bytes"},
      {(dir / "filelink").string(), 1 << 20, R::Link, "link"},
      {(dir / "sub").string(), 1 << 20, R::NotRegular, "not a regular file (directory)"},
      {(dir / "none").string(), 1 << 20, R::Missing, "missing"},
#ifndef _WIN32
      {(dir / "fifo").string(), 4 << 20, R::NotRegular, "not a regular file (fifo)"},
      {(dir / "zero").string(), 4 << 20, R::Link, "link"},
      {"/dev/zero", 4 << 20, R::NotRegular, "not a regular file (character device)"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = platform::ReadFile(c.path, buf, c.max);
    if (!c.refused) {
      ASSERT_TRUE(read);
      EXPECT_EQ(read->size(), 100000u);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, *c.refused);
    EXPECT_EQ(platform::DescribeRefusal(read.error(), c.max), c.reason);
  }
  EXPECT_EQ(platform::DescribeRefusal({R::TooLarge, ""}, 16u << 20), "larger than 16 MiB");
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
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  fs::create_symlink(dir / "elsewhere/index.md", dir / "post/link.md");
  using R = platform::ReadRefusal::Kind;
  auto d = platform::Dir::Open(dir.string());
  ASSERT_TRUE(d);
  std::string buf;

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
    EXPECT_EQ(stamp, *seen);
    EXPECT_EQ(stamp.kind, platform::EntryKind::File);
    EXPECT_EQ(stamp.size, 10u);
  }
  EXPECT_EQ(d->StampOf("post/link.md")->kind, platform::EntryKind::Link);
  EXPECT_EQ(d->StampOf("post/none.md").error().kind, R::Missing);
  EXPECT_EQ(d->ReadFileBelow("post/index.md", buf, 9).error().kind, R::TooLarge);
  EXPECT_EQ(d->ReadFileBelow("post/index.md", buf, 9, nullptr, 4).error().kind, R::TooLarge);
  ASSERT_TRUE(d->Stamp());
  EXPECT_EQ(d->Stamp()->kind, platform::EntryKind::Folder);

  // An hour old, so that the edit below cannot fall in the same clock step.
  fs::last_write_time(dir / "post/index.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
  const platform::FileStamp before = *d->StampOf("post/index.md");
  std::ofstream(dir / "post/index.md") << "abcdefghij";  // in place, same size
  const platform::FileStamp edited = *d->StampOf("post/index.md");
  EXPECT_EQ(edited.inode, before.inode);
  EXPECT_NE(edited, before);
  std::ofstream(dir / "post/new.md") << "abcdefghij";
  fs::rename(dir / "post/new.md", dir / "post/index.md");
  const platform::FileStamp replaced = *d->StampOf("post/index.md");
  EXPECT_NE(replaced.inode, edited.inode);
  fs::remove_all(dir);
}

// Folders below a root are made one element at a time and never through a
// link, while the root itself may be one.
TEST(Files, MakeDirsBelowNeverPassesALink) {
  fs::path dir = fs::temp_directory_path() / ("plat-mk-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "real");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "real", dir / "root");
  ASSERT_TRUE(platform::MakeDirsBelow((dir / "root").string(), "2024/a"));
  EXPECT_TRUE(fs::is_directory(dir / "real/2024/a"));
  fs::create_directory_symlink(dir / "elsewhere", dir / "real/2025");
  auto refused = platform::MakeDirsBelow((dir / "root").string(), "2025/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "mkdir " + (dir / "root/2025").string() + ": is a link");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  std::ofstream(dir / "real/file") << "x";
  EXPECT_FALSE(platform::MakeDirsBelow((dir / "root").string(), "file/c"));
  EXPECT_FALSE(platform::MakeDirsBelow((dir / "root").string(), "../escape"));
  EXPECT_FALSE(fs::exists(dir / "escape"));
  // A missing root is made as MakeDirs would.
  ASSERT_TRUE(platform::MakeDirsBelow((dir / "new").string(), "x"));
  EXPECT_TRUE(fs::is_directory(dir / "new/x"));

  EXPECT_EQ(platform::ResolvePath((dir / "root").string()), (dir / "real").string());
  EXPECT_EQ(platform::ResolvePath((dir / "root/missing/x").string()), (dir / "real/missing/x").string());
  fs::remove_all(dir);
}

TEST(Paths, WithinComparesWholeElements) {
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
  platform::SpawnOptions o;
  o.path = "sh";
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
  EXPECT_EQ(taken.error(), "listen tcp 127.0.0.1:" + std::to_string(*port) + ": Address already in use");

  bool failed = true;
  EXPECT_FALSE(platform::Accept(*listener, &failed)) << "nothing waits: no blocking, no connection";
  EXPECT_FALSE(failed);
  auto accept = [&] {
    std::vector<platform::WaitItem> items{{.handle = listener->handle(), .want_read = true}};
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
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    wake->Signal();
    wake->Signal();
  });
  ASSERT_TRUE(platform::WaitSockets(items, 5s));
  signaller.join();
  EXPECT_TRUE(items[0].readable);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  wake->Drain();
  ASSERT_TRUE(platform::WaitSockets(items, 0ms));
  EXPECT_FALSE(items[0].readable) << "drained";
}

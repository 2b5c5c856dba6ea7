#include "platform/platform.hpp"
#include "platform/sockets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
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

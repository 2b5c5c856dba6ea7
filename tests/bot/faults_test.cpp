// Faults from outside, with the real bot against the emulator: the Bot API
// gone for a while, flood control, and the bot killed in the middle of a
// burst of saves and deletions. What counts is that nothing is lost, nothing
// is handled twice and no post is ever half in one place.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>

#include "tests/bot/bot_fixture.hpp"
#include "tests/support/relay.hpp"
#include "text/text.hpp"

namespace bottest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

size_t Count(const std::string& haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Every file below root with its bytes, by path relative to root.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = ReadAll(it->path());
  }
  return files;
}

// File names and sizes: a failure message that does not print megabytes.
std::string Sizes(const std::map<std::string, std::string>& tree) {
  std::string out;
  for (const auto& [rel, bytes] : tree) out += " " + rel + "=" + std::to_string(bytes.size());
  return out.empty() ? " (nothing)" : out;
}

class Faults : public BotTest {
 protected:
  // Waits until the bot has asked for the updates after last, i.e. it has
  // handled everything up to last, in a poll recorded after after_seq.
  void WaitHandled(int64_t last, int64_t after_seq = 0, std::chrono::milliseconds timeout = 20s) {
    ASSERT_TRUE(emu_.WaitGetUpdates(last + 1, timeout, after_seq)) << "updates up to " << last << " not handled";
  }
  // Waits until the bot has asked past the last queued update, so it has
  // saved its offset and a kill now makes it handle nothing again.
  void Settle() {
    auto state = emu_.Control("GET", "state");
    ASSERT_TRUE(state);
    WaitHandled((*state)["next_update_id"].get<int64_t>() - 1);
  }
  int64_t LastSeq() const {
    auto state = emu_.Control("GET", "state");
    return state ? (*state)["last_seq"].get<int64_t>() : 0;
  }
  // The sendMessage calls recorded so far, with the emulator's arrival times.
  std::vector<json> SendCalls() const {
    auto calls = emu_.Control("GET", "calls?method=sendMessage");
    return calls ? (*calls)["calls"].get<std::vector<json>>() : std::vector<json>{};
  }
};

// The poller pauses after a failed poll (3 s; 300 ms here, by the hidden
// test setting) and then tries again, the same way every time: no back-off
// grows, no counter gives up. Five failed polls therefore test the same path
// as a minute of outage would, in a fraction of the time.
TEST_F(Faults, BotApiUnreachableAndBack) {
  auto relay = testsupport::Relay::Start(emu_.port());
  ASSERT_TRUE(relay) << relay.error();
  StartBot({{"TG_API_BASE", (*relay)->base_url()}, {"CORVEL_TEST_POLL_PAUSE_MS", "300"}});
  EXPECT_TRUE(emu_.SendText(kChat, "/new 断网"));
  ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
  Write("before");
  ASSERT_TRUE(emu_.WaitPolling(10s));

  // Down while a long poll is open: the poll is cut, later ones are refused.
  size_t from = bot_.Output().size();
  (*relay)->Down();
  const int64_t seq_down = LastSeq();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(emu_.SendText(kChat, "during " + std::to_string(i)));
  ASSERT_TRUE(emu_.SendText(kChat, "/tags 断, 网"));
  const auto deadline = Clock::now() + 30s;
  while (Count(bot_.Output().substr(from), "msg=\"tg poll error\"") < 5 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(Count(bot_.Output().substr(from), "msg=\"tg poll error\""), 5u) << "the bot did not notice the outage";
  EXPECT_TRUE(emu_.Calls("getUpdates", seq_down).empty()) << "a poll went through the closed relay";

  // Back, but the first two polls lose their reply on the way: the updates
  // they carried must come again, since only a later offset confirms them.
  ASSERT_TRUE(emu_.CloseConnection("getUpdates", 2));
  ASSERT_TRUE((*relay)->Up());
  auto tags = emu_.WaitReply(kChat, 20s);
  ASSERT_TRUE(tags) << "the bot did not come back";
  EXPECT_EQ((*tags)["text"], "✅ 标签：<b>断、网</b>");
  const std::string content = "before\n\nduring 1\n\nduring 2\n\nduring 3\n\nduring 4\n\nduring 5";
  EXPECT_EQ(Say("/preview"), "📝 <b>断网</b>  ·  🏷 断、网  ·  ✍ 11 行 " + std::to_string(text::RuneCount(content)) +
                                 " 字\n\n" + content);
  EXPECT_EQ(emu_.Calls("sendMessage", seq_down).size(), 2u) << "an update was handled twice";
  auto polls = emu_.Calls("getUpdates", seq_down);
  EXPECT_EQ(std::count_if(polls.begin(), polls.end(), [](const auto& c) { return c.dropped; }), 2);
  EXPECT_TRUE(bot_.Running());
}

// Flood control on a reply: the reply waits as long as the service asks and
// is sent then; the updates after it are handled after it, in order.
TEST_F(Faults, FloodControlDelaysRepliesWithoutDroppingThem) {
  StartBot();
  struct Case {
    const char* name;
    int refusals;
  } cases[] = {{"one refusal", 1}, {"two refusals in a row", 2}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string title = "限流 " + std::to_string(++n);
    ASSERT_TRUE(emu_.SetReply("sendMessage", 429,
                              R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 1",)"
                              R"("parameters":{"retry_after":1}})",
                              c.refusals));
    const size_t before = SendCalls().size();
    ASSERT_TRUE(emu_.SendText(kChat, "/new " + title));
    ASSERT_TRUE(emu_.SendText(kChat, "/tags later"));
    auto opened = emu_.WaitReply(kChat, 15s);
    ASSERT_TRUE(opened) << "the reply was dropped";
    EXPECT_EQ((*opened)["text"], "📝 <b>" + title + "</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
    auto tags = emu_.WaitReply(kChat, 10s);
    ASSERT_TRUE(tags);
    EXPECT_EQ((*tags)["text"], "✅ 标签：<b>later</b>");

    auto calls = SendCalls();
    ASSERT_EQ(calls.size(), before + c.refusals + 2);
    for (int i = 0; i < c.refusals; ++i) EXPECT_EQ(calls[before + i]["status"], 429);
    // Each retry came no sooner than the second the service asked for.
    for (int i = 1; i <= c.refusals; ++i) {
      EXPECT_GE(calls[before + i]["time_ms"].get<int64_t>() - calls[before + i - 1]["time_ms"].get<int64_t>(), 990);
    }
    EXPECT_EQ(Say("/cancel"), "🗑 已丢弃当前写作内容。");
  }
}

// Bursts of updates that the bot is killed in the middle of (SIGKILL, no
// chance to tidy up), then started again to finish them.
class KillBurst : public Faults {
 protected:
  // Kills the bot once it has sent k replies after seq (or earlier, if the
  // burst brings fewer).
  void KillAfterReplies(int k, int64_t seq) {
    for (int i = 0; i < k; ++i) {
      auto reply = emu_.WaitCall("sendMessage", nullptr, 10s, seq);
      if (!reply) break;
      seq = reply->seq;
    }
    ASSERT_TRUE(bot_.Kill());
    ASSERT_TRUE(bot_.WaitExit(10s));
  }
  // Restarts the bot and waits until it has handled everything up to last.
  void Finish(int64_t last, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    const int64_t seq = LastSeq();
    StartBot(env, true, /*wait_polling=*/false);
    WaitHandled(last, seq);
  }
  // Temporary or partial files of an interrupted write, anywhere below root.
  static std::vector<std::string> Leftovers(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& [rel, bytes] : Tree(root)) {
      std::string name = fs::path(rel).filename().string();
      if (name.starts_with(".") || name.find(".tmp") != std::string::npos || name.ends_with("~")) {
        found.push_back(rel);
      }
    }
    return found;
  }
};

TEST_F(KillBurst, PublishEveryPostOnceAndWhole) {
  constexpr int kRounds = 4, kPosts = 8;
  std::mt19937 rng(16);
  const std::string year = Today().substr(0, 4);
  StartBot();
  ASSERT_TRUE(bot_.Kill());
  ASSERT_TRUE(bot_.WaitExit(10s));
  int64_t last = 0;
  for (int r = 0; r < kRounds; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    // The whole burst waits in the queue, so the bot takes it in one poll.
    for (int i = 0; i < kPosts; ++i) {
      std::string id = std::to_string(r) + "-" + std::to_string(i);
      ASSERT_TRUE(emu_.SendText(kChat, "/new Burst " + id));
      ASSERT_TRUE(emu_.SendText(kChat, "body " + id + "\n" + std::string(2000, 'x')));
      auto sent = emu_.SendText(kChat, "/publish");
      ASSERT_TRUE(sent);
      last = *sent;
    }
    const int64_t seq = LastSeq();
    StartBot({}, true, /*wait_polling=*/false);
    ASSERT_TRUE(emu_.WaitCall("getUpdates", nullptr, 10s, seq));
    KillAfterReplies(std::uniform_int_distribution<int>(1, 2 * kPosts)(rng), seq);
  }
  Finish(last);

  // Every post once, whole, at its own slug; nothing left half-written.
  const fs::path posts = Site("content/posts/" + year);
  std::map<std::string, int> titles;
  for (const auto& [rel, text] : Tree(posts)) {
    if (fs::path(rel).filename() != "index.md") continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("^---\ntitle: (Burst \\d-\\d)\n"))) << rel << ":\n" << text;
    const std::string id = m[1].str().substr(6);
    ++titles[m[1].str()];
    EXPECT_EQ(fs::path(rel).parent_path().string(), Today() + "-burst-" + id) << "a second copy under another slug";
    EXPECT_NE(text.find("draft: false\n"), std::string::npos) << rel;
    EXPECT_TRUE(text.ends_with("\n---\nbody " + id + "\n" + std::string(2000, 'x') + "\n")) << rel << ":\n" << text;
  }
  for (int r = 0; r < kRounds; ++r) {
    for (int i = 0; i < kPosts; ++i) {
      EXPECT_EQ(titles["Burst " + std::to_string(r) + "-" + std::to_string(i)], 1) << r << "-" << i;
    }
  }
  EXPECT_EQ(titles.size(), static_cast<size_t>(kRounds * kPosts));
  EXPECT_EQ(Leftovers(Site("content")), std::vector<std::string>{});
  EXPECT_EQ(Leftovers(Site("botdesk/state")), std::vector<std::string>{});
  const int64_t seq = LastSeq();
  ASSERT_TRUE(emu_.SendText(kChat, "/preview"));
  auto none = emu_.WaitCall("sendMessage", nullptr, 10s, seq);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body["text"], "❌ 请先 /new 标题 开始写作。");  // no session left open
}

// A bin on the site's own file system is filled by renames; one on another
// file system (the machine's RAM disk) by copies, which a kill can cut in
// the middle.
TEST_F(KillBurst, DeleteEveryPostIntoExactlyOnePlace) {
  struct stat site_st {}, shm_st {};
  const bool other_fs =
      ::stat(site_.path().c_str(), &site_st) == 0 && ::stat("/dev/shm", &shm_st) == 0 && site_st.st_dev != shm_st.st_dev;
  struct Case {
    const char* name;
    bool cross;
  } cases[] = {{"bin on the same file system", false}, {"bin on another file system", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cross && !other_fs) {
      std::cerr << "skipped: /dev/shm is not another file system here\n";
      continue;
    }
    // The RAM disk is no temp folder of ours: the bin there goes at the end.
    struct RemoveAtEnd {
      fs::path path;
      ~RemoveAtEnd() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
      }
    } shm;
    fs::path bin = Site("recycle");
    if (c.cross) {
      shm.path = bin = fs::path("/dev/shm") / ("corvel-bin-" + std::to_string(::getpid()));
      fs::remove_all(bin);
    }
    fs::remove_all(bin);
    constexpr int kPosts = 24;
    const fs::path content = Site("content/posts/2024");
    fs::remove_all(Site("content"));
    std::map<std::string, std::map<std::string, std::string>> original;  // slug -> its files
    for (int i = 0; i < kPosts; ++i) {
      const std::string slug = "old-" + std::to_string(i);
      WriteAll(content / slug / "index.md", "---\ntitle: Old " + std::to_string(i) + "\ndate: 2024-01-01\nslug: " +
                                                 slug + "\ndraft: false\n---\ntext " + std::to_string(i) + "\n");
      for (int p = 0; p < 3; ++p) {
        WriteAll(content / slug / ("p" + std::to_string(p) + ".jpg"), std::string(256 * 1024, static_cast<char>('a' + p)));
      }
      original[slug] = Tree(content / slug);
    }
    std::vector<std::pair<std::string, std::string>> env = {{"RECYCLE_DIR", bin.string()}};
    std::mt19937 rng(c.cross ? 10 : 9);
    int64_t last = 0;
    int next = 0;
    // Three kills, each somewhere in a burst of the remaining deletions.
    for (int round = 0; round < 3 && next < kPosts; ++round) {
      for (int i = next; i < kPosts; ++i) {
        auto sent = emu_.SendText(kChat, "/delete old-" + std::to_string(i));
        ASSERT_TRUE(sent);
        last = *sent;
      }
      const int64_t seq = LastSeq();
      StartBot(env, true, /*wait_polling=*/false);
      ASSERT_TRUE(emu_.WaitCall("getUpdates", nullptr, 10s, seq));
      const int k = std::uniform_int_distribution<int>(1, 8)(rng);
      KillAfterReplies(k, seq);
      next += k;
    }
    Finish(last, env);

    // Each post whole in exactly one place: its folder in the content tree,
    // or one bin entry (a folder with its record). Every deletion was asked
    // for, so by now that place is the bin.
    std::map<std::string, int> entries;
    for (const auto& e : fs::directory_iterator(bin / "meta")) {
      const std::string name = e.path().stem().string();
      json record = json::parse(ReadAll(e.path()), nullptr, false);
      ASSERT_TRUE(record.is_object()) << e.path();
      const std::string slug = record.value("slug", "");
      ++entries[slug];
      EXPECT_TRUE(original.contains(slug)) << name;
      if (original.contains(slug)) {
        const auto copy = Tree(bin / "posts" / name);
        EXPECT_TRUE(copy == original[slug]) << name << " is not whole:" << Sizes(copy);
      }
    }
    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(bin / "posts")) folders.insert(e.path().filename().string());
    for (const auto& name : folders) {
      EXPECT_TRUE(fs::exists(bin / "meta" / (name + ".json"))) << "bin folder " << name << " has no record";
    }
    for (const auto& [slug, files] : original) {
      EXPECT_FALSE(fs::exists(content / slug)) << slug << " is still in the content tree";
      EXPECT_EQ(entries[slug], 1) << slug;
    }
    EXPECT_EQ(Leftovers(Site("content")), std::vector<std::string>{});
    EXPECT_EQ(Leftovers(bin), std::vector<std::string>{});
    Settle();
    ASSERT_TRUE(bot_.Kill());
    ASSERT_TRUE(bot_.WaitExit(10s));
  }
}

// More clients at once than the panel has workers, each keeping its
// connection open after its answer as a polling page does: every request,
// and the user's Stop after them, must be answered at once, not after the
// keep-alive time of the connections ahead of it.
TEST_F(Faults, PanelAnswersWhileManyClientsKeepConnectionsOpen) {
  const int panel = testsupport::FreePort();
  StartBot({{"TG_BOT_TOKEN", ""}, {"BOT_PORT", std::to_string(panel)}}, false);
  ASSERT_TRUE(bot_.WaitForLine("[control] http://127.0.0.1:" + std::to_string(panel), 10s));
  // The line comes when the server is made; it listens a moment later.
  const auto listen_deadline = Clock::now() + 10s;
  while (!platform::TcpConnect("127.0.0.1", panel, 200ms) && Clock::now() < listen_deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Well above the HTTP library's pool of max(8, cores - 1) workers.
  const int clients = static_cast<int>(std::max(8u, std::thread::hardware_concurrency())) + 16;
  std::vector<std::unique_ptr<httplib::Client>> open;
  for (int i = 0; i < clients; ++i) {
    open.push_back(std::make_unique<httplib::Client>("127.0.0.1", panel));
    open.back()->set_keep_alive(true);
    open.back()->set_read_timeout(20, 0);
  }
  std::vector<std::chrono::milliseconds> took(clients, 0ms);
  std::vector<std::string> errors(clients);
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      const auto t0 = Clock::now();
      auto res = open[i]->Get("/status");
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      if (res && res->status == 200) {
        ++answered;
      } else {
        errors[i] = res ? "HTTP " + std::to_string(res->status) : httplib::to_string(res.error());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), clients) << [&] {
    std::string all;
    for (const auto& e : errors) all += e.empty() ? "" : e + "; ";
    return all;
  }();
  EXPECT_LT(*std::max_element(took.begin(), took.end()), 2s) << "a /status waited for a worker";
  httplib::Client user("127.0.0.1", panel);
  user.set_read_timeout(20, 0);
  const auto t0 = Clock::now();
  auto stopped = user.Post("/stop");
  const auto stop_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  EXPECT_LT(stop_took, 2s) << stop_took.count() << " ms for /stop";
}

// A small tmpfs mounted over a folder of the site, for a disk that really is
// full; only root may mount, so Mounted() may be false. Unmounted at the end.
class SmallDisk {
 public:
  SmallDisk(const fs::path& dir, const std::string& size) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = Run("mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir.string()});
  }
  ~SmallDisk() {
    if (mounted_ && !Run("umount", {"-l", dir_.string()})) ADD_FAILURE() << "umount " << dir_;
  }
  bool Mounted() const { return mounted_; }
  // Takes every free byte with one file; returns its path.
  fs::path Fill() const {
    fs::path filler = dir_ / "filler";
    std::ofstream out(filler, std::ios::binary);
    std::string block(64 * 1024, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    return filler;
  }

 private:
  static bool Run(const std::string& program, std::vector<std::string> args) {
    auto proc = testsupport::ChildProgram::Start({.path = "/usr/bin/env", .args = [&] {
      args.insert(args.begin(), program);
      return args;
    }()});
    if (!proc) return false;
    auto st = proc->WaitExit(10s);
    return st && st->exited && st->code == 0;
  }
  fs::path dir_;
  bool mounted_ = false;
};

// A full content folder, then a full bin: the chat gets a clear error, the
// session or the post stays as it was, and the same command works once
// there is room again.
TEST_F(Faults, FullContentFolderAndFullBin) {
  const std::string year = Today().substr(0, 4);
  const std::string body = std::string(30000, 'b');  // more than any scrap of room left
  {
    SCOPED_TRACE("content folder full");
    SmallDisk disk(Site("content"), "256k");
    if (!disk.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): the full-disk test did not run";
    StartBot();
    const fs::path filler = disk.Fill();
    const auto before = Tree(Site("content"));
    EXPECT_TRUE(emu_.SendText(kChat, "/new 满盘"));
    ASSERT_TRUE(emu_.WaitReply(kChat, 10s));
    Write(body);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string err = Say("/publish");
      EXPECT_TRUE(err.starts_with("❌ ")) << err;
      EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
      EXPECT_EQ(Tree(Site("content")), before) << "a half-written post stayed";
    }
    // Kept: the preview shows it whole, over several messages, the keyboard on the last.
    ASSERT_TRUE(emu_.SendText(kChat, "/preview"));
    std::string shown;
    for (std::optional<json> part; (part = emu_.WaitReply(kChat, 10s));) {
      shown += (*part)["text"].get<std::string>();
      if (part->contains("reply_markup")) break;
    }
    EXPECT_TRUE(shown.starts_with("📝 <b>满盘</b>")) << shown.substr(0, 100);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 'b'), 30000 + 2);
    fs::remove(filler);
    EXPECT_EQ(Say("/publish"), "🚀 <b>满盘</b> 已发布！");
    std::string text = ReadAll(Site("content/posts/" + year + "/" + Today() + "-满盘/index.md"));
    EXPECT_TRUE(text.ends_with("\n---\n" + body + "\n")) << text.size();
    EXPECT_EQ(Say("/preview"), "❌ 请先 /new 标题 开始写作。");
    Settle();
    ASSERT_TRUE(bot_.Kill());
    ASSERT_TRUE(bot_.WaitExit(10s));
  }
  {
    SCOPED_TRACE("bin full");
    SmallDisk disk(Site("recycle"), "256k");  // another file system: the bin is filled by copying
    ASSERT_TRUE(disk.Mounted());
    const fs::path post = Site("content/posts/2024/big-one");
    WriteAll(post / "index.md", "---\ntitle: Big One\ndate: 2024-02-02\nslug: big-one\n---\ntext\n");
    WriteAll(post / "photo.jpg", std::string(200 * 1024, 'p'));
    const auto original = Tree(post);
    StartBot();
    const fs::path filler = disk.Fill();
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string err = Say("/delete big-one");
      EXPECT_TRUE(err.starts_with("❌ ")) << err;
      EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
      EXPECT_EQ(Tree(post), original) << "the post was touched";
      std::map<std::string, std::string> bin = Tree(Site("recycle"));
      bin.erase("filler");
      EXPECT_EQ(bin, (std::map<std::string, std::string>{})) << "a partial copy stayed in the bin";
    }
    fs::remove(filler);
    EXPECT_EQ(Say("/delete big-one"), "🗑 <b>Big One</b> 已移入回收站（30天后自动清除）。");
    EXPECT_FALSE(fs::exists(post));
    EXPECT_EQ(Tree(Site("recycle/posts/big-one")), original);
    EXPECT_TRUE(fs::exists(Site("recycle/meta/big-one.json")));
    ASSERT_TRUE(bot_.Kill());
    ASSERT_TRUE(bot_.WaitExit(10s));
  }
}

}  // namespace
}  // namespace bottest

// Load on the real bot, driven through the Bot API emulator on loopback:
//
//   bot_load [queue|chats|list|panel|idle|all] [--updates=N] [--chats=N] [--lines=N] [--posts=N] [--clients=N]
//          [--runs=N] [--mappings=1] [--settle=S]
//
//   queue  N updates (default 10,000) waiting while the bot is down, handled
//          after its start: time, order, and the bot's peak memory (VmHWM)
//          against that of an idle bot; the rate against the disk's limit
//          for one durable write per update (write + fsync + rename of a
//          small file in the state folder, measured before and after), and
//          the time per update late in the session against early on.
//   chats  N chats (default 50) writing at once, each from a thread of its
//          own: every post whole and in its chat's order, time to the last reply.
//   list   /list over N posts (default 20,000) while photos arrive: the
//          reply times of /list alone and amid the photos.
//   panel  N clients (default 200) polling the control panel's /status, each
//          on a keep-alive connection of its own, while /stop ends the
//          backend: answers, failures, latencies, the time /stop took.
//   idle   the bot at rest, N runs each (default 3): with a token against the
//          emulator over http, over https (nginx with a certificate of a CA
//          made for the run, trusted in a private mount namespace: needs
//          root), and without a token (HTTP-only): its threads (name and
//          what each waits in), VmRSS and VmHWM, min-max over the runs;
//          --mappings=1 adds each first run's resident memory by mapping;
//          --settle=S waits S seconds (default 5) after the start before
//          the figures are taken (over 30 s: after a long poll came back).
//
// Prints one block of figures per run; never fails on a slow machine. Each
// run has its own temp site, emulator and bot, and stops them at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <unistd.h>

#include "corveldesk/internal/posts/posts.hpp"
#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testsupport::ChildProgram;
using testsupport::TempDir;
using testsupport::TgEmu;
using testsupport::Today;

// Keeps the fraction, so the panel latencies can be printed with a decimal.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A field of /proc/PID/status in KiB ("VmHWM", "VmRSS"); 0 when unreadable.
long StatusKiB(int64_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The match is anchored at the start of the line, and the colon keeps a key from matching a
    // longer name. stol skips the blanks and stops at the unit, so "VmHWM:   5120 kB" gives 5120.
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// CPU time (user and system) the process has used so far, from /proc/PID/stat.
double CpuMs(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses, which may itself hold blanks or a ")".
  // Cutting after the last ")" leaves fields that blanks separate reliably. An unreadable file
  // ends here with 0.
  if (stat.rfind(')') == std::string::npos) return 0;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // The cut removed fields 1 and 2, so the first word read is field 3, the process state. User
  // time is field 14 and system time field 15, both in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  // Ticks become milliseconds through the system's tick rate: at 100 ticks per second, 250 ticks
  // are 2500 ms.
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Being [[noreturn]], it lets callers such as Must go on to use a value after the check without
// another branch.
[[noreturn]] void Die(const std::string& why) {
  std::cerr << "bot_load: " << why << "\n";
  std::exit(1);
}

// Unwraps a set-up result or ends the program with the error text, so the runs read as
// straight-line code. The value is moved out, not copied.
template <class T>
T Must(std::expected<T, std::string> v, const std::string& what) {
  if (!v) Die(what + ": " + v.error());
  return std::move(*v);
}

// The overload for calls that yield no value, since the template above would have nothing to
// dereference. Being a non-template, it wins overload resolution for expected<void>.
void Must(std::expected<void, std::string> v, const std::string& what) {
  if (!v) Die(what + ": " + v.error());
}

// The bot in a temp site against emu, with chats allowed.
// wrap: a program (and its arguments) that runs the bot as its last argument.
ChildProgram StartBot(const TempDir& site, const TgEmu& emu, const std::vector<int64_t>& chats,
                      std::vector<std::pair<std::string, std::string>> extra = {},
                      std::vector<std::string> wrap = {}) {
  std::string allowed;
  for (int64_t c : chats) allowed += (allowed.empty() ? "" : ",") + std::to_string(c);
  std::vector<std::pair<std::string, std::string>> env = {
      {"TG_BOT_TOKEN", emu.token()},
      {"TG_API_BASE", emu.base_url()},
      {"TG_ALLOWED_CHAT_IDS", allowed},
      {"CORVEL_PORT", std::to_string(testsupport::FreePort())},
      {"BOT_PORT", std::to_string(testsupport::FreePort())},
      {"CONTENT_DIR", site.Join("content/posts")},
      {"RECYCLE_DIR", site.Join("recycle")},
      {"MEDIA_DIR", site.Join("static/uploads")},
      {"STATE_DIR", site.Join("botdesk/state")},  // else the build tree's, shared by every run
      {"TZ", "UTC"},
  };
  for (auto& kv : extra) {
    std::erase_if(env, [&](const auto& e) { return e.first == kv.first; });
    env.push_back(kv);
  }
  fs::create_directories(site.Join("botdesk"));
  testsupport::ChildOptions opts{.path = CORVELBOT_BIN, .work_dir = site.Join("botdesk"), .env_set = env};
  if (!wrap.empty()) {
    opts.path = wrap.front();
    opts.args.assign(wrap.begin() + 1, wrap.end());
    opts.args.push_back(CORVELBOT_BIN);
  }
  return Must(ChildProgram::Start(std::move(opts)), "start the bot");
}

// The first sendMessage after seq whose text starts with prefix, waiting up to timeout.
std::optional<testsupport::Call> WaitText(const TgEmu& emu, const std::string& prefix, int64_t seq,
                                         std::chrono::milliseconds timeout) {
  // The is_object test comes first because json::value throws on anything that is not an object. A
  // missing text counts as "", which matches no non-empty prefix.
  return emu.WaitCall(
      "sendMessage",
      [&](const testsupport::Call& c) {
        return c.body.is_object() && c.body.value("text", "").rfind(prefix, 0) == 0;
      },
      timeout, seq);
}

// The runs take this number before the message whose reply they want and pass it to WaitText, so
// that an earlier reply with the same prefix is not taken for the new one.
int64_t LastSeq(const TgEmu& emu) { return Must(emu.Control("GET", "state"), "state")["last_seq"].get<int64_t>(); }

struct Stats {
  double median = 0, p95 = 0, max = 0;
};
Stats Summarise(std::vector<double> v) {
  // Without samples the figures are all zero; the indexing below needs at least one value.
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // Picks actual samples without interpolating. Of 10 values the median is index 5, the sixth
  // smallest, and p95 is index 9, the same as the maximum; of 200 values they are indexes 100 and
  // 190.
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)], v.back()};
}

// ---- queue --------------------------------------------------------------------

// Durable writes per second of a small file in dir, the way a program makes
// one change durable on its own: write a temporary, fsync it, rename it
// over the file. For about a second.
double DurableWritesPerSecond(const fs::path& dir) {
  const std::string tmp = (dir / ".probe.tmp").string(), file = (dir / "probe").string();
  const std::string data = "123456 78901\n";
  int done = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < 1s) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Die("probe: open " + tmp);
    if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0) {
      Die("probe: write " + tmp);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), file.c_str()) != 0) Die("probe: rename " + tmp);
    ++done;
  }
  const double rate = done / std::chrono::duration<double>(Clock::now() - t0).count();
  fs::remove(file);
  return rate;
}

void Queue(int n) {
  auto site = Must(TempDir::Create("load"), "temp site");
  auto emu = Must(testsupport::StartTgEmu(), "start tgemu");
  const int64_t chat = 111;

  // An idle bot first, for the memory it needs anyway.
  long idle_hwm = 0;
  {
    ChildProgram bot = StartBot(site, emu, {chat});
    if (!emu.WaitPolling(20s)) Die("the bot never polled");
    idle_hwm = StatusKiB(bot.pid(), "VmHWM");
    bot.Terminate();
    bot.WaitExit(10s);
  }

  const auto q0 = Clock::now();
  const int64_t first = Must(emu.SendText(chat, "/new 队列"), "queue");
  for (int i = 1; i <= n - 2; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "line %05d", i);
    Must(emu.SendText(chat, line), "queue");
  }
  Must(emu.SendText(chat, "/draft"), "queue");
  const double queue_ms = Ms(Clock::now() - q0);

  const fs::path state = site.Join("botdesk/state");
  const double disk_before = DurableWritesPerSecond(state);

  const int64_t seq = LastSeq(emu);
  const auto t0 = Clock::now();
  ChildProgram bot = StartBot(site, emu, {chat});
  // VmHWM is read while it works, every 20 ms, and once more at the end.
  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), StatusKiB(bot.pid(), "VmHWM"));
      std::this_thread::sleep_for(20ms);
    }
  });
  // The bot takes 100 updates a poll: the time per update over 1,000 lines
  // early (after the first poll's) and late (the last whole polls before the
  // one that saves), from the moments it asks past them.
  const int late_end = (n - 1) / 100 * 100;  // the poll holding /draft is not in it
  const bool windows = late_end - 1000 >= 1100;
  auto asked = [&](int64_t offset) {
    if (!emu.WaitGetUpdates(offset, 600s, seq)) Die("the bot never asked for update " + std::to_string(offset));
    return Clock::now();
  };
  double early_ms = 0, late_ms = 0;
  if (windows) {
    const auto e0 = asked(first + 100), e1 = asked(first + 1100);
    const auto l0 = asked(first + late_end - 1000), l1 = asked(first + late_end);
    early_ms = Ms(e1 - e0) / 1000, late_ms = Ms(l1 - l0) / 1000;
  }
  auto saved = WaitText(emu, "📄", seq, 600s);
  const double took = Ms(Clock::now() - t0);
  peak = std::max(peak.load(), StatusKiB(bot.pid(), "VmHWM"));
  const double bot_cpu = CpuMs(bot.pid()), emu_cpu = CpuMs(emu.process().pid());
  done = true;
  sampler.join();
  if (!saved) Die("the draft was never saved");
  auto polls = emu.Calls("getUpdates", seq);

  // The draft's body: every line once, in the order sent.
  std::string file;
  for (const auto& e : fs::recursive_directory_iterator(site.Join("content/posts"))) {
    if (e.path().filename() == "index.md") file = testsupport::ReadAll(e.path());
  }
  std::istringstream body(file.substr(file.find("\n---\n", 4) + 5));
  int expect = 1, bad = 0;
  for (std::string line; std::getline(body, line);) {
    if (line.empty()) continue;  // each message is a paragraph of its own
    char want[32];
    std::snprintf(want, sizeof want, "line %05d", expect++);
    if (line != want) ++bad;
  }
  const bool in_order = bad == 0 && expect - 1 == n - 2;
  bot.Terminate();
  bot.WaitExit(10s);
  const double disk_after = DurableWritesPerSecond(state);
  const double disk = std::max(disk_before, disk_after);
  const double rate = n * 1000.0 / took;

  std::printf("queue: %d updates queued in %.0f ms while the bot was down\n", n, queue_ms);
  std::printf("queue: handled in %.0f ms from the bot's start (%.0f updates/s), %zu polls\n", took, n * 1000.0 / took,
              polls.size());
  std::printf("queue: CPU time of the bot %.0f ms, of the emulator %.0f ms (queueing included)\n", bot_cpu, emu_cpu);
  std::printf("queue: every line once and in order: %s (%d lines)\n", in_order ? "yes" : "NO", expect - 1);
  std::printf("queue: VmHWM idle %ld KiB, after %d updates %ld KiB\n", idle_hwm, n, peak.load());
  std::printf("queue: write+fsync+rename of a small file in the state folder: %.0f/s before, %.0f/s after\n",
              disk_before, disk_after);
  std::printf("queue: updates/s against the faster of those: %.2fx\n", rate / disk);
  if (windows) {
    std::printf("queue: per update at lines 100-1,100 %.3f ms, at lines %d-%d %.3f ms: late/early %.2fx\n", early_ms,
                late_end - 1000, late_end, late_ms, late_ms / early_ms);
  } else {
    std::printf("queue: too few updates for the early and late windows (needs 2,200)\n");
  }
}

// ---- chats --------------------------------------------------------------------

void Chats(int chats, int lines) {
  auto site = Must(TempDir::Create("load"), "temp site");
  auto emu = Must(testsupport::StartTgEmu(), "start tgemu");
  std::vector<int64_t> ids;
  for (int c = 0; c < chats; ++c) ids.push_back(1000 + c);
  ChildProgram bot = StartBot(site, emu, ids);
  if (!emu.WaitPolling(20s)) Die("the bot never polled");

  const int64_t seq = LastSeq(emu);
  const auto t0 = Clock::now();
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int c = 0; c < chats; ++c) {
    writers.emplace_back([&, c] {
      const int64_t chat = ids[c];
      // Each chat's own driver, so the emulator sees 50 clients at once.
      auto send = [&](const std::string& text) {
        auto sent = emu.SendText(chat, text);
        if (!sent && failures++ < 3) std::fprintf(stderr, "chats: send failed: %s\n", sent.error().c_str());
      };
      send("/new Chat " + std::to_string(c));
      for (int i = 1; i <= lines; ++i) send("chat " + std::to_string(c) + " line " + std::to_string(i));
      send("/publish");
    });
  }
  for (auto& t : writers) t.join();
  const double sent_ms = Ms(Clock::now() - t0);
  int published = 0;
  int64_t cursor = seq;
  const auto deadline = Clock::now() + 600s;
  while (published < chats && Clock::now() < deadline) {
    auto c = WaitText(emu, "🚀", cursor,
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!c) break;
    cursor = c->seq;
    ++published;
  }
  const double took = Ms(Clock::now() - t0);
  const long hwm = StatusKiB(bot.pid(), "VmHWM");
  const double bot_cpu = CpuMs(bot.pid());

  int whole = 0;
  for (int c = 0; c < chats; ++c) {
    std::string name = Today() + "-chat-" + std::to_string(c);
    std::string text = testsupport::ReadAll(fs::path(site.Join("content/posts")) / Today().substr(0, 4) / name / "index.md");
    std::string want;
    // Each message a paragraph of its own.
    for (int i = 1; i <= lines; ++i) want += (i > 1 ? "\n\n" : "") + ("chat " + std::to_string(c) + " line " + std::to_string(i));
    want += "\n";
    if (text.size() > want.size() && text.ends_with("\n---\n" + want)) ++whole;
  }
  bot.Terminate();
  bot.WaitExit(10s);
  const int updates = chats * (lines + 2);
  std::printf("chats: %d chats x %d lines (%d updates) sent by %d threads in %.0f ms, %d send failures\n", chats,
              lines, updates, chats, sent_ms, failures.load());
  std::printf("chats: last of %d publish replies %.0f ms after the first send (%.0f updates/s)\n", published, took,
              updates * 1000.0 / took);
  std::printf("chats: posts whole and in order: %d of %d; VmHWM %ld KiB; CPU time of the bot %.0f ms\n", whole, chats,
              hwm, bot_cpu);
}

// ---- list ---------------------------------------------------------------------

void BuildPosts(const fs::path& root, int count) {
  // The fixed seed gives the same body sizes in each run, which keeps runs comparable.
  std::mt19937 rng(42);
  for (int i = 0; i < count; ++i) {
    const int year = 2019 + i % 6;
    char date[16], name[64];
    // The year changes with each post, the month every 6 and the day every 72: post 100 gets
    // 2023-05-02. Days stop at 28, so each date exists in February too. Dates repeat after 2016
    // posts, and the index in the folder name keeps the folders apart.
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, 1 + (i / 6) % 12, 1 + (i / 72) % 28);
    std::snprintf(name, sizeof name, "%s-post-%05d", date, i);
    corveldesk::posts::FrontMatter fm;
    fm.Title = i % 3 == 0 ? "周末随笔：第 " + std::to_string(i) + " 篇" : "Weekly notes #" + std::to_string(i);
    fm.Date = date;
    fm.Draft = i % 10 == 0;
    fm.Categories = {"生活", "Tech"};
    fm.Tags = {"blog", "笔记", "tag-" + std::to_string(i % 50)};
    fm.Author = "Corvel";
    // Between 2048 and 4095 bytes of filler.
    std::string body(2048 + rng() % 2048, 'x');
    testsupport::WriteAll(root / std::to_string(year) / name / "index.md", corveldesk::posts::buildMarkdown(fm, body));
  }
}

void List(int posts) {
  auto site = Must(TempDir::Create("load"), "temp site");
  const auto b0 = Clock::now();
  // The tree is complete before the bot starts, so the /list times do not include writing it.
  BuildPosts(site.Join("content/posts"), posts);
  const double build_ms = Ms(Clock::now() - b0);
  auto emu = Must(testsupport::StartTgEmu(), "start tgemu");
  const int64_t chat = 111;
  ChildProgram bot = StartBot(site, emu, {chat});
  if (!emu.WaitPolling(20s)) Die("the bot never polled");

  // One /list at a time: the time from queueing it to its reply.
  auto list_once = [&] {
    // Fetched before the clock starts, so this extra request to the emulator is not part of the
    // measured time.
    const int64_t seq = LastSeq(emu);
    const auto t = Clock::now();
    Must(emu.SendText(chat, "/list"), "send /list");
    if (!WaitText(emu, "📋", seq, 60s)) Die("no /list reply:\n" + bot.Output());
    return Ms(Clock::now() - t);
  };
  std::vector<double> alone;
  // Each call returns only after its reply, so the ten lists never overlap.
  for (int i = 0; i < 10; ++i) alone.push_back(list_once());

  // Photos into an open session from another client, as fast as the
  // emulator takes them, while the lists go on.
  const int64_t seq0 = LastSeq(emu);
  Must(emu.SendText(chat, "/new 图片"), "send /new");
  // The photos need an open session to go into, so none is sent before the bot confirms /new.
  if (!WaitText(emu, "📝", seq0, 30s)) Die("no session");
  std::string jpeg(200 * 1024, '\x5a');
  // Twenty file ids share the same bytes. The sender cycles through them with p % 20, so photo 23
  // is PH3 again; this is why sent, downloaded and stored are reported as separate figures.
  for (int p = 0; p < 20; ++p) {
    Must(emu.AddFile("PH" + std::to_string(p), "U" + std::to_string(p), "photos/file_" + std::to_string(p) + ".jpg",
                     jpeg),
         "add file");
  }
  std::atomic<bool> stop{false};
  std::atomic<int> photos{0};
  const auto p0 = Clock::now();
  std::thread sender([&] {
    // Ends when the lists are done or after 400 photos, whichever comes first. The pauses alone
    // make 400 photos last at least 2 s.
    for (int p = 0; !stop && p < 400; ++p) {
      // Only accepted photos are counted; a failed send is passed over and the stream goes on.
      if (emu.SendPhoto(chat, "PH" + std::to_string(p % 20))) ++photos;
      std::this_thread::sleep_for(5ms);  // a steady stream, not one block
    }
  });
  std::vector<double> amid;
  for (int i = 0; i < 10; ++i) amid.push_back(list_once());
  stop = true;
  // After the join no more photos can arrive, so /preview below is the last message of the run and
  // its reply marks the end of the photo work.
  sender.join();
  const int64_t seq1 = LastSeq(emu);
  Must(emu.SendText(chat, "/preview"), "send /preview");
  WaitText(emu, "📝", seq1, 120s);
  const double photo_ms = Ms(Clock::now() - p0);
  int stored = 0;
  // is_regular_file adds 1 for a file and 0 for a folder, so the folders met on the way do not
  // count.
  for (const auto& e : fs::recursive_directory_iterator(site.Join("static/uploads"))) stored += e.is_regular_file();
  auto downloads = emu.Calls("download", seq0);
  const long hwm = StatusKiB(bot.pid(), "VmHWM");
  bot.Terminate();
  bot.WaitExit(10s);

  Stats a = Summarise(alone), b = Summarise(amid);
  std::printf("list: %d posts written in %.0f ms\n", posts, build_ms);
  std::printf("list: /list alone       median %.0f ms, p95 %.0f ms, max %.0f ms (10 runs)\n", a.median, a.p95, a.max);
  std::printf("list: /list amid photos median %.0f ms, p95 %.0f ms, max %.0f ms (10 runs)\n", b.median, b.p95, b.max);
  std::printf("list: %d photos of 200 KiB sent, %zu downloaded, %d distinct files stored, all handled after %.0f ms; "
              "VmHWM %ld KiB\n",
              photos.load(), downloads.size(), stored, photo_ms, hwm);
}

// ---- panel --------------------------------------------------------------------

void Panel(int clients) {
  auto site = Must(TempDir::Create("load"), "temp site");
  // The backend where the bot looks for it: SITE/corveldesk beside SITE/botdesk.
  fs::create_directories(site.Join("corveldesk"));
  fs::copy_file(CORVELSERVER_BIN, site.Join("corveldesk/corvelserver"));
  auto emu = Must(testsupport::StartTgEmu(), "start tgemu");
  const int panel = testsupport::FreePort();
  ChildProgram bot = StartBot(site, emu, {111},
                              {{"TG_BOT_TOKEN", ""},
                               {"BOT_PORT", std::to_string(panel)},
                               {"CORVELBOT_TEST_AUTOSTART_DELAY_MS", "3600000"},
                               {"CORVELBOT_TEST_HEALTH_INTERVAL_MS", "3600000"}});
  if (!bot.WaitForLine("[control] http://127.0.0.1:" + std::to_string(panel), 20s)) {
    Die("no control panel:\n" + bot.Output());
  }
  auto post = [&](const char* path) {
    httplib::Client cli("127.0.0.1", panel);
    cli.set_read_timeout(60, 0);
    return cli.Post(path);
  };
  // The line comes before the panel binds: wait for its first answer.
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    httplib::Client cli("127.0.0.1", panel);
    if (auto res = cli.Get("/health"); res && res->status == 200) break;
  }
  auto started = post("/start");
  if (!started) Die("POST /start failed: " + httplib::to_string(started.error()) + "\n" + bot.Output());
  if (started->status != 200) Die("POST /start answered " + std::to_string(started->status) + ": " + started->body);
  std::printf("panel: /start answered %s\n", started->body.c_str());

  using Sample = std::pair<double, double>;  // (ms since t0, latency ms)
  std::vector<std::vector<Sample>> samples(clients);
  std::vector<int> failures(clients, 0), running_seen(clients, 0), stopped_seen(clients, 0);
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      httplib::Client cli("127.0.0.1", panel);
      cli.set_keep_alive(true);
      cli.set_connection_timeout(5, 0);
      cli.set_read_timeout(30, 0);
      ++ready;
      while (!stop) {
        const auto a = Clock::now();
        auto res = cli.Get("/status");
        const auto b = Clock::now();
        if (!res || res->status != 200) {
          ++failures[c];
          std::this_thread::sleep_for(100ms);
          continue;
        }
        samples[c].emplace_back(Ms(a - t0), Ms(b - a));
        json st = json::parse(res->body, nullptr, false);
        (st.value("running", false) ? running_seen : stopped_seen)[c]++;
        std::this_thread::sleep_for(100ms);  // a page polls now and then, not in a tight loop
      }
    });
  }
  while (ready < clients) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(3s);  // the clients settle into their polling
  const double stop_at = Ms(Clock::now() - t0);
  const auto s0 = Clock::now();
  auto stopped = post("/stop");
  const double stop_ms = Ms(Clock::now() - s0);
  std::this_thread::sleep_for(3s);
  stop = true;
  for (auto& t : threads) t.join();
  const long hwm = StatusKiB(bot.pid(), "VmHWM");
  bot.Terminate();
  bot.WaitExit(10s);

  std::vector<double> before, during, after;
  int answered_clients = 0, total = 0, failed = 0, saw_stop = 0;
  for (int c = 0; c < clients; ++c) {
    answered_clients += samples[c].empty() ? 0 : 1;
    failed += failures[c];
    saw_stop += stopped_seen[c] > 0 ? 1 : 0;
    for (auto [at, ms] : samples[c]) {
      ++total;
      if (at + ms < stop_at) {
        before.push_back(ms);
      } else if (at < stop_at + stop_ms) {
        during.push_back(ms);
      } else {
        after.push_back(ms);
      }
    }
  }
  Stats b = Summarise(before), d = Summarise(during), a = Summarise(after);
  std::printf("panel: POST /stop took %.0f ms: %s\n", stop_ms, stopped ? stopped->body.c_str() : "no answer");
  std::printf("panel: %d clients, %d /status answers, %d failed requests, %d clients answered at least once, "
              "%d saw the backend stopped\n",
              clients, total, failed, answered_clients, saw_stop);
  std::printf("panel: /status before /stop: %zu answers, median %.1f ms, p95 %.1f ms, max %.1f ms\n", before.size(),
              b.median, b.p95, b.max);
  std::printf("panel: /status during /stop: %zu answers, median %.1f ms, p95 %.1f ms, max %.1f ms\n", during.size(),
              d.median, d.p95, d.max);
  std::printf("panel: /status after /stop:  %zu answers, median %.1f ms, p95 %.1f ms, max %.1f ms; VmHWM %ld KiB\n",
              after.size(), a.median, a.p95, a.max, hwm);
}

// ---- idle ---------------------------------------------------------------------

// The threads of pid, each as "name (kernel wait)", and their count.
std::vector<std::string> Threads(int64_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = testsupport::ReadAll(e.path() / "comm");
    std::string wchan = testsupport::ReadAll(e.path() / "wchan");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out.push_back(name + " (" + (wchan.empty() || wchan == "0" ? "running" : wchan) + ")");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The resident KiB of pid by what is mapped (a library's or program's file
// name, [heap], [stack], [anon]), largest first, with the anonymous (private,
// written) part of each: where the memory is.
void PrintMappings(int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::pair<long, long>> by_name;  // rss, anonymous
  std::string name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string first;
    f >> first;
    if (first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, offset, dev, inode, file;
      f >> perms >> offset >> dev >> inode;
      std::getline(f >> std::ws, file);
      name = file.empty() ? "[anon]" : fs::path(file).filename().string();
    } else if (first == "Rss:" || first == "Anonymous:") {
      long kib = 0;
      f >> kib;
      (first == "Rss:" ? by_name[name].first : by_name[name].second) += kib;
    }
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> rows(by_name.begin(), by_name.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  for (const auto& [n, v] : rows) {
    if (v.first > 0) std::printf("  %6ld KiB (%ld anonymous) %s\n", v.first, v.second, n.c_str());
  }
}

struct IdleFigures {
  size_t threads = 0;
  long rss = 0, hwm = 0;
};

// How the idle bot meets the Bot API: with a token over plain HTTP (the
// emulator as the tests use it), with a token over HTTPS (as a real user
// reaches the real one), or with no token at all (HTTP-only).
enum class IdleMode { Http, Https, NoToken };

const char* IdleName(IdleMode m) {
  switch (m) {
    case IdleMode::Http:
      return "with token, http";
    case IdleMode::Https:
      return "with token, https";
    case IdleMode::NoToken:
      return "HTTP-only";
  }
  return "?";
}

// An HTTPS front for the emulator: nginx terminating TLS on a loopback port
// with an RSA certificate for 127.0.0.1 from a CA made for the run, passing
// every call on to the emulator. The bot trusts that CA the way it trusts the
// real Bot API's: run through `wrap`, it sees in a private mount namespace a
// /etc/ssl/certs that is the system's trust folder with the CA added (so it
// verifies the peer in full, chain and name). Needs root (for the namespace),
// nginx and openssl; otherwise the error says why.
struct TlsFront {
  TempDir dir;
  ChildProgram nginx;
  int port = 0;
  std::vector<std::string> wrap;
};

bool PortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::expected<TlsFront, std::string> StartTlsFront(const TgEmu& emu) {
  if (::geteuid() != 0) return std::unexpected("needs root for a private mount namespace");
  for (const char* tool : {"/usr/sbin/nginx", "/usr/bin/openssl", "/usr/bin/unshare"}) {
    if (!fs::exists(tool)) return std::unexpected(std::string("no ") + tool);
  }
  auto dir = TempDir::Create("tls");
  if (!dir) return std::unexpected(dir.error());
  const std::string d = dir->path();
  const std::string setup =
      "set -e; cd '" + d + "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=bot_load CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; "
      "openssl req -newkey rsa:2048 -nodes -keyout peer.key -out peer.csr -subj /CN=127.0.0.1; "
      "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' >peer.ext; "
      "openssl x509 -req -in peer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile peer.ext "
      "-out peer.pem; "
      "mkdir tmp; cp -a /etc/ssl/certs trust; rm -f trust/ca-certificates.crt; "
      "cat /etc/ssl/certs/ca-certificates.crt ca.pem >trust/ca-certificates.crt; cp ca.pem trust/bot-load-ca.pem; "
      "openssl rehash trust || true; "
      "openssl verify -CApath trust -purpose sslserver peer.pem; "
      "unshare -m --propagation private true";
  if (std::system(("(" + setup + ") >'" + d + "/setup.log' 2>&1").c_str()) != 0) {
    return std::unexpected("setup failed: " + testsupport::ReadAll(d + "/setup.log"));
  }
  TlsFront f{.dir = std::move(*dir)};
  f.port = testsupport::FreePort();
  std::ofstream(d + "/nginx.conf") << "worker_processes 1;\npid " << d << "/nginx.pid;\nerror_log " << d
                                   << "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
                                   << "  access_log off;\n"
                                   << "  client_body_temp_path " << d << "/tmp/body;\n"
                                   << "  proxy_temp_path " << d << "/tmp/proxy;\n"
                                   << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
                                   << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
                                   << "  scgi_temp_path " << d << "/tmp/scgi;\n"
                                   << "  server {\n    listen 127.0.0.1:" << f.port << " ssl;\n"
                                   << "    ssl_certificate " << d << "/peer.pem;\n"
                                   << "    ssl_certificate_key " << d << "/peer.key;\n"
                                   << "    location / {\n      proxy_pass http://127.0.0.1:" << emu.port() << ";\n"
                                   << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
                                   << "      proxy_buffering off;\n      proxy_read_timeout 300s;\n    }\n  }\n}\n";
  auto ng = ChildProgram::Start(
      {.path = "/usr/sbin/nginx", .args = {"-p", d, "-c", d + "/nginx.conf", "-g", "daemon off;"}});
  if (!ng) return std::unexpected("nginx: " + ng.error());
  f.nginx = std::move(*ng);
  const auto until = Clock::now() + 10s;
  while (!PortOpen(f.port)) {
    if (Clock::now() > until) return std::unexpected("nginx never listened: " + f.nginx.Output());
    std::this_thread::sleep_for(20ms);
  }
  f.wrap = {"/usr/bin/unshare", "-m",      "--propagation", "private",
            "/bin/sh",          "-c",      "mount --bind \"$0\" /etc/ssl/certs && exec \"$1\"",
            d + "/trust"};
  return f;
}

// One bot at rest: started, serving, then left alone for settle so that the
// start-up tasks (the auto-start's first check) are over. nullopt when the
// mode cannot be set up here (the reason printed once).
std::optional<IdleFigures> IdleOnce(IdleMode mode, bool print, bool mappings, std::chrono::milliseconds settle) {
  auto site = Must(TempDir::Create("load"), "temp site");
  auto emu = Must(testsupport::StartTgEmu(), "start tgemu");
  const int panel = testsupport::FreePort();
  std::vector<std::pair<std::string, std::string>> extra = {{"BOT_PORT", std::to_string(panel)}};
  std::vector<std::string> wrap;
  std::optional<TlsFront> front;
  if (mode == IdleMode::NoToken) extra.emplace_back("TG_BOT_TOKEN", "");
  if (mode == IdleMode::Https) {
    auto f = StartTlsFront(emu);
    if (!f) {
      if (print) std::printf("idle %s: skipped: %s\n", IdleName(mode), f.error().c_str());
      return std::nullopt;
    }
    front = std::move(*f);
    extra.emplace_back("TG_API_BASE", "https://127.0.0.1:" + std::to_string(front->port));
    wrap = front->wrap;
  }
  ChildProgram bot = StartBot(site, emu, {111}, extra, wrap);
  if (!bot.WaitForLine("[control] http://127.0.0.1:" + std::to_string(panel), 20s)) {
    Die("no control panel:\n" + bot.Output());
  }
  // Over https a poll that reaches the emulator has passed nginx's TLS
  // handshake and the bot's verification of it.
  if (mode != IdleMode::NoToken && !emu.WaitPolling(20s)) Die("the bot never polled:\n" + bot.Output());
  if (!bot.WaitForLine("admin panel listening", 20s)) Die("the panel never listened:\n" + bot.Output());
  std::this_thread::sleep_for(settle);
  IdleFigures f;
  auto threads = Threads(bot.pid());
  f.threads = threads.size();
  f.rss = StatusKiB(bot.pid(), "VmRSS");
  f.hwm = StatusKiB(bot.pid(), "VmHWM");
  if (print) {
    std::printf("idle %s: %zu threads:", IdleName(mode), threads.size());
    for (const auto& t : threads) std::printf(" %s;", t.c_str());
    std::printf("\n");
  }
  if (print && mappings) PrintMappings(bot.pid());
  bot.Terminate();
  bot.WaitExit(10s);
  return f;
}

void Idle(int runs, bool mappings, std::chrono::seconds settle) {
  for (IdleMode mode : {IdleMode::Http, IdleMode::Https, IdleMode::NoToken}) {
    std::vector<IdleFigures> all;
    for (int r = 0; r < runs; ++r) {
      auto f = IdleOnce(mode, r == 0, mappings, settle);
      if (!f) break;
      all.push_back(*f);
    }
    if (all.empty()) continue;
    auto range = [&](auto field) {
      auto [lo, hi] = std::minmax_element(all.begin(), all.end(),
                                          [&](const auto& a, const auto& b) { return field(a) < field(b); });
      return std::to_string(field(*lo)) + "-" + std::to_string(field(*hi));
    };
    std::printf("idle %s: %zu runs: threads %s, VmRSS %s KiB, VmHWM %s KiB\n", IdleName(mode), all.size(),
                range([](const IdleFigures& f) { return static_cast<long>(f.threads); }).c_str(),
                range([](const IdleFigures& f) { return f.rss; }).c_str(),
                range([](const IdleFigures& f) { return f.hwm; }).c_str());
  }
}

// The first matching argument wins, and def stands in when there is none. The 3 covers "--" and
// "=": for "posts" the value of "--posts=500" starts at index 8.
int Flag(int argc, char** argv, const std::string& name, int def) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--" + name + "=", 0) == 0) return std::stoi(a.substr(name.size() + 3));
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  std::string what = argc > 1 && argv[1][0] != '-' ? argv[1] : "all";
  if (what != "queue" && what != "chats" && what != "list" && what != "panel" && what != "idle" &&
      what != "all") {
    std::cerr << "usage: bot_load [queue|chats|list|panel|idle|all] [--updates=N] [--chats=N] [--lines=N] "
                 "[--posts=N] [--clients=N] [--runs=N] [--mappings=1] [--settle=S]\n";
    return 2;
  }
  if (what == "queue" || what == "all") Queue(Flag(argc, argv, "updates", 10000));
  if (what == "chats" || what == "all") Chats(Flag(argc, argv, "chats", 50), Flag(argc, argv, "lines", 100));
  if (what == "list" || what == "all") List(Flag(argc, argv, "posts", 20000));
  if (what == "panel" || what == "all") Panel(Flag(argc, argv, "clients", 200));
  if (what == "idle" || what == "all") Idle(Flag(argc, argv, "runs", 3), Flag(argc, argv, "mappings", 0) != 0,
                                                   std::chrono::seconds(Flag(argc, argv, "settle", 5)));
  return 0;
}

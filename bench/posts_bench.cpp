// Post store cost on a realistic tree, against the floor of merely reading
// every post file once: the first listing (nothing in memory, every file
// read and parsed), a second one (once the watches a listing leaves behind
// are in place; ListSecondStamps: without them, one stat per post, as on a
// system without change notification), a search of the listing fields and
// the count that /stats shows, both after a listing.
//
//   posts_bench [--posts=N] [--tree=PATH] [--tasks=N] [benchmark flags]
//
// Prints Google Benchmark's table and then each one's ratio to the read.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "platform/platform.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/internal/posts/posts.hpp"

namespace fs = std::filesystem;
namespace posts = corveldesk::posts;

namespace {

std::vector<std::string> g_files;  // every index.md, in walk order
std::string g_lastSlug;            // slug of the last post in walk order

// A body of 2-4 KiB of mixed Chinese and English Markdown.
std::string MakeBody(std::mt19937& rng) {
  static const char* kParas[] = {
      "今天在 Telegram 里写了一段笔记，记录一下博客迁移的过程和遇到的问题。",
      "The quick brown fox jumps over the lazy dog, then writes a blog post about it.",
      "![photo](/uploads/2024/05/photo-1234.jpg)",
      "```cpp\nint main() { return 0; }\n```",
      "- 第一点：备份\n- 第二点：迁移\n- 第三点：验证",
      "> 引用一段话：学而时习之，不亦说乎。",
      "Some **bold** text, some _italic_ text and a [link](https://example.com/page).",
  };
  const size_t target = 2048 + rng() % 2048;
  std::string body = "\n## 小标题\n\n";
  while (body.size() < target) {
    body += kParas[rng() % std::size(kParas)];
    body += "\n\n";
  }
  return body;
}

void BuildTree(const fs::path& root, int count) {
  std::mt19937 rng(42);
  const int years = 6;
  for (int i = 0; i < count; ++i) {
    const int year = 2019 + i % years;
    const int month = 1 + (i / years) % 12;
    const int day = 1 + (i / (years * 12)) % 28;
    posts::FrontMatter fm;
    char date[32];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
    fm.Date = date;
    fm.Title = (i % 3 == 0) ? "周末随笔：第 " + std::to_string(i) + " 篇" : "Weekly notes #" + std::to_string(i);
    if (i % 5 == 0) fm.Slug = "custom-slug-" + std::to_string(i);
    fm.Draft = i % 10 == 0;
    fm.Categories = {"生活", "Tech"};
    fm.Tags = {"blog", "笔记", "c++", "tag-" + std::to_string(i % 50)};
    fm.Author = "Corvel";
    if (i % 4 == 0) fm.AiComment = "一段自动生成的评论，说明这篇文章的要点。";
    fm.Pid = i + 1;
    char name[64];
    std::snprintf(name, sizeof name, "%s-post-%05d", date, i);
    const fs::path dir = root / std::to_string(year) / name;
    fs::create_directories(dir);
    std::string text = posts::buildMarkdown(fm, MakeBody(rng));
    // A couple of keys the store does not know, as hand-edited files have.
    text.insert(4, "weight: 10\nsummary: 摘要\n");
    std::FILE* f = std::fopen((dir / "index.md").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const std::vector<std::string> dirs = posts::detail::findPostDirs();
  for (const auto& dir : dirs) g_files.push_back(dir + "/index.md");
  // The last post's slug: its front matter's, else its folder's.
  std::FILE* f = std::fopen(g_files.back().c_str(), "rb");
  std::string raw(64 * 1024, '\0');
  raw.resize(std::fread(raw.data(), 1, raw.size(), f));
  std::fclose(f);
  g_lastSlug = posts::ParseFrontMatter(raw).first.Slug;
  if (g_lastSlug.empty()) g_lastSlug = posts::detail::slugFromDir(fs::path(dirs.back()).filename().string());
}

// The floor: open and read every file once into a reused buffer, nothing else.
void BM_ReadBaseline(benchmark::State& state) {
  std::string buf(64 * 1024, '\0');
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string& path : g_files) {
      if (auto bytes = platform::ReadFile(path, buf, 64u << 20)) total += bytes->size();
    }
    benchmark::DoNotOptimize(total);
  }
}

// A listing leaves a task adding watches behind; it is let finish (and
// its watches dropped) outside the timed part.
void Forget() {
  if (!posts::detail::waitForWatches(std::chrono::seconds(60))) std::fprintf(stderr, "watches still being added\n");
  posts::detail::forgetIndex();
}

// A listing, then the watches it starts: what a second /list a moment later meets.
void ListAndWatch() {
  Forget();
  (void)posts::ListPosts("", 1, 9999, true);
  posts::detail::waitForWatches(std::chrono::seconds(60));
}

// Nothing in memory: every post file is read and parsed.
void BM_ListFirst(benchmark::State& state, unsigned tasks) {
  posts::detail::listThreads = tasks;
  for (auto _ : state) {
    state.PauseTiming();
    Forget();
    state.ResumeTiming();
    auto page = posts::ListPosts("", 1, 9999, true);
    benchmark::DoNotOptimize(page);
  }
}

// What every /list page after the first costs: the events drained, no
// stat for a post whose watch reported nothing.
void BM_ListSecond(benchmark::State& state, unsigned tasks) {
  posts::detail::listThreads = tasks;
  ListAndWatch();
  for (auto _ : state) {
    auto page = posts::ListPosts("", 1, 9999, true);
    benchmark::DoNotOptimize(page);
  }
}

// The same without watches: a stat per post (Windows, a system out of
// watches, and any post whose watch is not in place yet).
void BM_ListSecondStamps(benchmark::State& state, unsigned tasks) {
  posts::detail::listThreads = tasks;
  Forget();
  posts::detail::maxWatches = 0;
  (void)posts::ListPosts("", 1, 9999, true);
  for (auto _ : state) {
    auto page = posts::ListPosts("", 1, 9999, true);
    benchmark::DoNotOptimize(page);
  }
  posts::detail::maxWatches = SIZE_MAX;
  Forget();
}

// A search of the listing fields (/search's first part) after a listing.
void BM_SearchFields(benchmark::State& state, unsigned tasks) {
  posts::detail::listThreads = tasks;
  ListAndWatch();
  for (auto _ : state) {
    auto page = posts::ListPosts("tag-7", 1, 9999, true);
    benchmark::DoNotOptimize(page);
  }
}

// The whole /search: the fields, then the bodies of the posts they missed.
void BM_SearchPosts(benchmark::State& state) {
  posts::detail::listThreads = 1;
  for (auto _ : state) {
    auto hits = posts::SearchPosts("tag-7", 10, true);
    benchmark::DoNotOptimize(hits);
  }
}

void BM_GetPostLast(benchmark::State& state) {
  posts::detail::listThreads = 1;
  for (auto _ : state) {
    auto post = posts::GetPost(g_lastSlug);
    if (!post) state.SkipWithError("last post not found");
    benchmark::DoNotOptimize(post);
  }
}

void BM_GetPostCount(benchmark::State& state, unsigned tasks) {
  posts::detail::listThreads = tasks;
  ListAndWatch();
  for (auto _ : state) benchmark::DoNotOptimize(posts::GetPostCount());
}

// Resident memory in KiB (Linux), 0 where it cannot be read.
long RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Keeps the console table and remembers each benchmark's time per
// iteration: the median over repetitions when there are several, since
// other work on the machine makes single runs jitter.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && !medians_.count(name)) ms[name] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        ms[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;  // per-iteration real time, milliseconds

 private:
  std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  std::string tree;
  // Five repetitions by default; the ratio uses their medians.
  std::string reps = "--benchmark_repetitions=5";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--posts=", 0) == 0) {
      count = std::stoi(a.substr(8));
    } else if (a.rfind("--tree=", 0) == 0) {
      tree = a.substr(7);
    } else if (a.rfind("--tasks=", 0) == 0) {
      // The store's tasks for the "many" rows (default its own setting).
      posts::detail::listThreads = static_cast<unsigned>(std::stoi(a.substr(8)));
    } else {
      args.push_back(argv[i]);
    }
  }
  if (std::none_of(args.begin(), args.end(),
                   [](const char* a) { return std::string_view(a).starts_with("--benchmark_repetitions"); })) {
    args.push_back(reps.data());
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());

  // --tree=PATH: an existing content folder instead of a fresh one (kept).
  const bool own = tree.empty();
  const fs::path root =
      own ? fs::temp_directory_path() / ("posts-bench-" + std::to_string(std::random_device{}())) : fs::path(tree);
  corveldesk::config::CONTENT_DIR = root.string();
  BuildTree(root, own ? count : 0);
  std::cout << "posts: " << g_files.size() << " in " << root << "\n";

  // A real blog's files are older than the settle time; freshly made ones
  // would be read at every call until they are.
  std::this_thread::sleep_for(posts::detail::settleTime + std::chrono::milliseconds(100));

  // What the index holds: resident memory before and after one listing
  // whose result is dropped at once.
  posts::detail::forgetIndex();  // BuildTree's walk began one
  malloc_trim(0);
  const long before = RssKiB();
  (void)posts::ListPosts("", 1, 1, true);
  std::printf("index memory: %.1f MiB (resident growth over one listing)\n", (RssKiB() - before) / 1024.0);
  // The watches the listing left a task adding: how long until all are in
  // place (a listing meanwhile stats the posts still without one).
  const auto t0 = std::chrono::steady_clock::now();
  const bool done = posts::detail::waitForWatches(std::chrono::seconds(60));
  const double watchMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  std::printf("watches: %d of %zu posts in %.0f ms after the listing%s\n", posts::detail::watchedPosts(),
              g_files.size(), watchMs, done ? "" : " (not done)");
  posts::detail::forgetIndex();

  benchmark::RegisterBenchmark("ReadBaseline", BM_ReadBaseline)->Unit(benchmark::kMillisecond);
  // Each with one task, and with the store's default for many posts.
  const unsigned tasks = posts::detail::listThreads;
  const std::string many = "/" + std::to_string(tasks) + "tasks";
  using Fn = void (*)(benchmark::State&, unsigned);
  const std::pair<const char*, Fn> perTasks[] = {
      {"ListFirst", BM_ListFirst}, {"ListSecond", BM_ListSecond}, {"ListSecondStamps", BM_ListSecondStamps},
      {"SearchFields", BM_SearchFields}, {"GetPostCount", BM_GetPostCount}};
  for (const auto& [name, fn] : perTasks) {
    benchmark::RegisterBenchmark((std::string(name) + "/1task").c_str(), fn, 1u)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string(name) + many).c_str(), fn, tasks)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("SearchPosts", BM_SearchPosts)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("GetPostLast", BM_GetPostLast)->Unit(benchmark::kMillisecond);

  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Forget();
  if (own) fs::remove_all(root);

  auto read = reporter.ms.find("ReadBaseline");
  if (read == reporter.ms.end() || read->second <= 0) {
    std::cout << "ratios: n/a (ReadBaseline must run)\n";
    return 1;
  }
  std::printf("read baseline: %.2f ms\n", read->second);
  for (const auto& [name, ms] : reporter.ms) {
    if (name == "ReadBaseline") continue;
    std::printf("%s/read ratio: %.3f (%.2f ms)\n", name.c_str(), ms / read->second, ms);
  }
  return 0;
}

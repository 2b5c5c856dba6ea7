#include "pathecho/textlog/textlog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace pathecho::textlog {
namespace {

TEST(pathecho_Logger, LinesFromManyThreadsStayWholeAndAreStamped) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 8, kLines = 500;
  {
    Logger lg(f, "[TEST] ");
    lg.Print("ends with its own line end\n");
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&lg, t] {
        // Long enough to span several stdio buffer flushes if unguarded.
        std::string pad(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) lg.Print("GOT t" + std::to_string(t) + " i" + std::to_string(i) + " " + pad);
      });
    for (auto& th : ts) th.join();
  }
  std::rewind(f);
  std::string all;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
  std::fclose(f);

  const std::regex stamp(R"(\[TEST\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const std::regex head_re(R"(GOT t(\d) i(\d+) )");
  std::set<std::string> seen;
  size_t pos = 0, lines = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "last line has no line end";
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    // The prefix takes 7 characters and the stamp with its trailing space 20, hence 27.
    ASSERT_GE(line.size(), 27u);
    ASSERT_TRUE(std::regex_match(line.substr(0, 27), stamp)) << line.substr(0, 40);
    std::string msg = line.substr(27);
    if (lines++ == 0) {
      EXPECT_EQ(msg, "ends with its own line end");
      continue;
    }
    // In "GOT t3 i42 ddd" the " i" is at 6 and the next space at 10, so the padding starts at 11.
    size_t pad_at = msg.find(' ', msg.find(" i") + 1) + 1;
    std::smatch m;
    std::string head = msg.substr(0, pad_at);
    ASSERT_TRUE(std::regex_match(head, m, head_re)) << msg.substr(0, 60);
    EXPECT_EQ(msg.substr(pad_at), std::string(3000, static_cast<char>('a' + std::stoi(m[1].str()))));
    // The line count and the size of this set together catch both lost and doubled lines.
    seen.insert(m[1].str() + ":" + m[2].str());
  }
  EXPECT_EQ(lines, 1u + kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Queued lines wait for a batch or for their time, then go out whole and in
// order; the caller is told how long it may wait before calling again.
TEST(pathecho_Logger, QueuedLinesGoOutByTheBatchOrWhenDue) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  auto written = [f] {
    std::fflush(f);
    std::rewind(f);
    std::string all;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
    std::fseek(f, 0, SEEK_END);
    return all;
  };
  auto queue = [](Logger& lg, const std::string& msg) {
    lg.BeginQueued() += msg;
    lg.EndQueued();
  };
  using std::chrono::milliseconds;
  {
    Logger lg(f, "[T] ");
    EXPECT_LT(lg.FlushQueuedWhenDue(100, milliseconds(50)).count(), 0) << "nothing queued";

    // Below the batch and fresh: held, and told to come back within the delay.
    queue(lg, "one");
    auto left = lg.FlushQueuedWhenDue(100, milliseconds(50));
    EXPECT_GE(left.count(), 0);
    EXPECT_LE(left.count(), 50);
    EXPECT_EQ(written(), "");

    // Its time is up: written, though still below the batch.
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_LT(lg.FlushQueuedWhenDue(100, milliseconds(50)).count(), 0);
    std::string all = written();
    EXPECT_TRUE(all.ends_with("one\n")) << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1);

    // A full batch goes out at once, however fresh.
    queue(lg, "two " + std::string(100, 'x'));
    queue(lg, "three");
    EXPECT_LT(lg.FlushQueuedWhenDue(100, milliseconds(10'000)).count(), 0);
    all = written();
    EXPECT_NE(all.find("one\n[T] "), std::string::npos) << all;
    EXPECT_TRUE(all.ends_with("three\n")) << all;
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 3);

    // The clock starts with the first line after a write, not before it.
    std::this_thread::sleep_for(milliseconds(30));
    queue(lg, "four");
    EXPECT_GE(lg.FlushQueuedWhenDue(100, milliseconds(25)).count(), 0);
    lg.FlushQueued();
    EXPECT_TRUE(written().ends_with("four\n"));
  }
  std::fclose(f);
}

TEST(pathecho_Logger, ControlCharactersAreEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/api/posts/plain", "/api/posts/plain"},
      {"/a\nforged line", "/a\\nforged line"},
      {std::string("/nul\0x", 6), "/nul\\x00x"},
      {"/t\tr\r", "/t\\tr\\r"},
      {"\x01\x1b[31m\x7f", "\\x01\\x1b[31m\\x7f"},
      {"/nel\u0085end", "/nel\\u0085end"},
      {"/a \"q\" 标题\u00A0\u2027\u202A", "/a \"q\" 标题\u00A0\u2027\u202A"},  // no control: unchanged
      // A literal backslash is doubled, so "%5Cn" never reads like a line break.
      {"/a\\nb\\", "/a\\\\nb\\\\"},
      {"/a\nb", "/a\\nb"},
      {"/ls\u2028ps\u2029", "/ls\\u2028ps\\u2029"},
      {"\xe2\x80", "\xe2\x80"},  // a cut sequence at the end stays as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(EscapeControls(c.in), c.out);
  }
}

}  // namespace
}  // namespace pathecho::textlog

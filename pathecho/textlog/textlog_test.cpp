#include "pathecho/textlog/textlog.hpp"

#include <gtest/gtest.h>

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
    ASSERT_GE(line.size(), 27u);
    ASSERT_TRUE(std::regex_match(line.substr(0, 27), stamp)) << line.substr(0, 40);
    std::string msg = line.substr(27);
    if (lines++ == 0) {
      EXPECT_EQ(msg, "ends with its own line end");
      continue;
    }
    size_t pad_at = msg.find(' ', msg.find(" i") + 1) + 1;
    std::smatch m;
    std::string head = msg.substr(0, pad_at);
    ASSERT_TRUE(std::regex_match(head, m, head_re)) << msg.substr(0, 60);
    EXPECT_EQ(msg.substr(pad_at), std::string(3000, static_cast<char>('a' + std::stoi(m[1].str()))));
    seen.insert(m[1].str() + ":" + m[2].str());
  }
  EXPECT_EQ(lines, 1u + kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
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

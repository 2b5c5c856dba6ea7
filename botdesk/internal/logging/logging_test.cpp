/*
 * Pins the exact text of log records and how a Logger treats them on the way out. The first two
 * tests call the formatting functions with fixed inputs and compare whole strings, switching the
 * time zone to show one moment under several offsets. The other two go through a Logger whose sink
 * copies each line into a local vector, which the checks read once the logging is done.
 */
#include "botdesk/internal/logging/logging.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/platform.hpp"

using namespace botdesk::logging;

TEST(Logging, QuotingTable) {
  // The NUL row gives its length, 5, because a string built from the bare literal would end at the
  // NUL and lose the x.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"it's", "it's"},                       // a single quote alone does not quote
      {"back\\slash", "back\\slash"},         // nor does a backslash
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"bell\a", "\"bell\\a\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"标题😀", "标题😀"},                   // printable non-ASCII stays unquoted
      {"全角\u3000空格", "\"全角\\u3000空格\""},
      {"nb\u00A0sp", "\"nb\\u00a0sp\""},
      {"zw\u200Bj", "\"zw\\u200bj\""},        // format character does not print
      {"/api/x?y=1", "\"/api/x?y=1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(QuoteIfNeeded(c.in), c.out);
  }
}

TEST(Logging, RecordLinesExactly) {
  platform::SetTimeZone("Asia/Shanghai");
  auto t = platform::FromLocal({2025, 3, 9, 14, 5, 7, 0}) + std::chrono::milliseconds(42);
  std::vector<Attr> base = {{"svc", "corvelbot"}};
  EXPECT_EQ(FormatRecord(t, Level::Info, "CorvelBot starting", base,
                         {{"corvelPort", 8016}, {"controlPort", 8017}, {"corvelDir", "/srv/site/corveldesk"}}),
            "time=2025-03-09T14:05:07.042+08:00 level=INFO msg=\"CorvelBot starting\" svc=corvelbot corvelPort=8016 "
            "controlPort=8017 corvelDir=/srv/site/corveldesk\n");
  EXPECT_EQ(FormatRecord(t, Level::Warn, "tg blocked user", base, {{"chatID", int64_t{-222}}, {"ok", false}}),
            "time=2025-03-09T14:05:07.042+08:00 level=WARN msg=\"tg blocked user\" svc=corvelbot chatID=-222 ok=false\n");
  // Keys follow the same quoting rule as values, so an empty key becomes "" and one with a space
  // gets quotes.
  EXPECT_EQ(FormatRecord(t, Level::Error, "x", {}, {{"", ""}, {"k v", "a"}}),
            "time=2025-03-09T14:05:07.042+08:00 level=ERROR msg=x \"\"=\"\" \"k v\"=a\n");
  platform::SetTimeZone("UTC");
  EXPECT_EQ(FormatTime(t), "2025-03-09T06:05:07.042Z");
  // A zone with a half-hour offset (Windows can pin only a few fixed zones).
  if (platform::SetTimeZone("America/St_Johns")) {
    // 06:05 UTC less 2:30 is 03:35; summer time began there earlier that same morning, hence
    // -02:30 and not -03:30.
    EXPECT_EQ(FormatTime(t), "2025-03-09T03:35:07.042-02:30");
  } else {
    ASSERT_TRUE(platform::SetTimeZone("Asia/Kolkata"));
    EXPECT_EQ(FormatTime(t), "2025-03-09T11:35:07.042+05:30");
  }
  platform::SetTimeZone("UTC");
}

TEST(Logging, DropsDebugAndWritesWholeLinesFromManyThreads) {
  Logger log(std::vector<Attr>{{"svc", "corvelbot"}});
  std::vector<std::string> lines;
  // The vector has no lock, so this relies on the logger calling the sink for one record at a
  // time.
  log.SetSink([&](std::string_view l) { lines.emplace_back(l); });
  log.Debug("hidden");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info("tg command", {{"chat", t}, {"cmd", "new"}, {"arg", std::string(50, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  // Four threads of 200 records make 800; the Debug record, below the default Info minimum, must
  // not add one.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    ASSERT_EQ(l.back(), '\n');
    // The first line end must also be the last character, so two records run together in one call
    // would fail.
    ASSERT_EQ(l.find('\n'), l.size() - 1);
    ASSERT_NE(l.find(" level=INFO msg=\"tg command\" svc=corvelbot chat="), std::string::npos);
  }
}

// The bot masks its token this way: no record can carry it, whichever
// attribute a caller forgot.
TEST(Logging, RedactReachesMessageAndEveryTextValue) {
  // The base attribute holds the secret too, so attributes fixed at construction are covered as
  // well.
  Logger log(std::vector<Attr>{{"svc", "x:SECRET"}});
  std::vector<std::string> lines;
  log.SetSink([&](std::string_view line) { lines.emplace_back(line); });
  log.SetRedact([](std::string_view s) {
    std::string out(s);
    // Ends because each pass removes one match and the stars put in its place cannot form a new
    // one.
    for (size_t p; (p = out.find("SECRET")) != std::string::npos;) out.replace(p, 6, "***");
    return out;
  });
  log.Warn("msg SECRET", {{"url", "/var/lib/x:SECRET/photos/1.jpg"}, {"description", "Not Found: /botx:SECRET/getMe"},
                          {"n", int64_t{7}}});
  log.SetRedact(nullptr);
  log.Info("after", {{"v", "SECRET"}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"msg ***\" svc=x:*** url=/var/lib/x:***/photos/1.jpg "
                          "description=\"Not Found: /botx:***/getMe\" n=7\n"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find("SECRET"), std::string::npos);
  EXPECT_NE(lines[1].find("v=SECRET"), std::string::npos);
}

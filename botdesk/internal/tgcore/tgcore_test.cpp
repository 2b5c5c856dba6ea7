#include "botdesk/internal/tgcore/tgcore.hpp"

#include <gtest/gtest.h>

using namespace botdesk::tgcore;

TEST(TgReaders, GetInt64GetStringAllowed) {
  Json m = Json::parse(R"({"f":123.9,"neg":-5.5,"s":"123","big":9007199254740993,"id":-1001234567890123,"n":5})");
  struct Case {
    const char* key;
    int64_t want;
  } ints[] = {{"f", 123}, {"neg", -5}, {"s", 0}, {"missing", 0}, {"big", 9007199254740993}, {"id", -1001234567890123}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(GetInt64(m, c.key), c.want);
  }
  EXPECT_EQ(GetInt64(Json(), "f"), 0);  // no object at all
  EXPECT_EQ(GetString(m, "n"), "");
  EXPECT_EQ(GetString(m, "s"), "123");
  EXPECT_EQ(GetString(Json::array(), "s"), "");
  EXPECT_TRUE(Allowed(42, {}));
  EXPECT_FALSE(Allowed(5, {1, 2}));
  EXPECT_TRUE(Allowed(-2, {1, -2}));
}

TEST(TgText, EscapeAndMask) {
  EXPECT_EQ(EscapeHTML("<b>Tom & \"Jerry\"</b>"), "&lt;b&gt;Tom &amp; \"Jerry\"&lt;/b&gt;");
  Init("42:SECRET", "http://127.0.0.1:1");
  EXPECT_EQ(MaskToken("Post \"http://h/bot42:SECRET/getMe\" and bot42%3ASECRET"), "Post \"http://h/bot***/getMe\" and bot***");
}

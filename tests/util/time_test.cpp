#include "util/time.hpp"

#include <gtest/gtest.h>

namespace pm::util {
namespace {

using namespace std::chrono;

TEST(TimeTest, FormatsAndParsesRFC3339) {
  struct Case {
    const char* in;
    const char* nano;
    const char* millis;
  };
  const Case cases[] = {
      {"2026-12-15T07:12:00Z",
       "2026-12-15T07:12:00Z",
       "2026-12-15T07:12:00.000Z"},
      {"2026-12-15T07:12:00.123456789+01:00",
       "2026-12-15T07:12:00.123456789+01:00",
       "2026-12-15T07:12:00.123+01:00"},
      {"2026-12-15T07:12:00.500-05:30",
       "2026-12-15T07:12:00.5-05:30",
       "2026-12-15T07:12:00.500-05:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(*t), c.millis);
  }
  auto t = ParseRFC3339("2026-12-15T23:30:00Z");
  ASSERT_TRUE(t);
  t->offset_seconds = 3600;
  EXPECT_EQ(FormatDateMinute(*t), "2026-12-16 00:30");
}

TEST(TimeTest, RejectsWhatIsNotRFC3339) {
  for (const char* s : {"",
                        "yesterday",
                        "2026-12-15 07:12:00Z",
                        "2026-12-15T07:12:00",
                        "2026-13-01T00:00:00Z",
                        "2026-12-15T07:12:00.Z",
                        "2026-12-15T07:12:00+0100"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(ParseRFC3339(s));
  }
}

// Every year RFC 3339 can write parses without overflow; what nanoseconds
// since 1970 cannot hold is an error.
TEST(TimeTest, InstantsAtTheEdgesOfTheRange) {
  struct Case {
    const char* in;
    const char* want;  // FormatRFC3339Nano; nullptr: an error
  };
  const Case cases[] = {
      {"1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43.145224192Z"},
      {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775807Z"},
      {"2262-04-12T00:47:16.854775807+01:00",
       "2262-04-12T00:47:16.854775807+01:00"},
      {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"1677-09-21T00:12:43.145224191Z", nullptr},
      {"2262-04-11T23:47:16.854775808Z", nullptr},
      {"2262-04-11T23:47:17Z", nullptr},
      {"2262-04-11T23:00:00-01:00", nullptr},
      {"1677-09-21T01:00:00+01:00", nullptr},
      {"2300-01-01T00:00:00Z", nullptr},
      {"1600-01-01T00:00:00Z", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
      {"9999-12-31T23:59:59.999999999-23:59", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    if (c.want == nullptr) {
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().Message().find("outside the range"),
                std::string::npos)
          << t.error().Message();
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(FormatRFC3339Nano(*t), c.want);
  }
}

TEST(TimeTest, DurationsReadLikeTheLog) {
  struct Case {
    nanoseconds in;
    const char* want;
  };
  const Case cases[] = {{minutes(5), "5m0s"},
                        {hours(1), "1h0m0s"},
                        {seconds(0), "0s"},
                        {milliseconds(1500), "1.5s"},
                        {milliseconds(300), "300ms"},
                        {minutes(90) + seconds(3), "1h30m3s"},
                        {nanoseconds(2500), "2.5\xC2\xB5s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

}  // namespace
}  // namespace pm::util

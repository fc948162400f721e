/*
 * Checks the local UTC offset under several TZ settings within one process. The tests change TZ
 * before asking for an offset, and the fixture puts the old value back, because the environment is
 * shared by the whole process.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace pm::platform {
namespace {

using namespace std::chrono;

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) {
      // A copy, since a later setenv may overwrite what getenv points to.
      old_ = tz;
    }
  }
  void TearDown() override {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  // Empty if TZ was unset, so that TearDown removes it and does not set it to an empty value.
  std::optional<std::string> old_;
};

TEST_F(ClockTest, OffsetFollowsTZAndDaylightSaving) {
  const util::SysNanos winter = sys_days{2026y / January / 15} + 12h;
  const util::SysNanos summer = sys_days{2026y / July / 15} + 12h;
  struct Case {
    const char* tz;
    util::SysNanos at;
    // Seconds east of UTC, the opposite sign to POSIX TZ: CET-1 gives 3600, and EST5EDT in winter
    // -18000.
    std::int32_t want;
  };
  // POSIX zone rules need no zone database.
  const Case cases[] = {
      {"UTC0", winter, 0},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 7200},
      {"EST5EDT,M3.2.0,M11.1.0", winter, -5 * 3600},
      {"IST-5:30", summer, 5 * 3600 + 1800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(LocalOffset(c.at), c.want);
    const util::Time t = InLocal(c.at);
    EXPECT_EQ(t.utc, c.at);
    EXPECT_EQ(t.offset_seconds, c.want);
  }
}

TEST_F(ClockTest, LocalNowIsNow) {
  ::setenv("TZ", "CET-1", 1);
  const auto before = system_clock::now();
  const util::Time t = LocalNow();
  const auto after = system_clock::now();
  EXPECT_EQ(t.offset_seconds, 3600);
  EXPECT_GE(t.utc, time_point_cast<nanoseconds>(before));
  EXPECT_LE(t.utc, time_point_cast<nanoseconds>(after));
}

}  // namespace
}  // namespace pm::platform

#include "util/assert.hpp"

#include "util/error.hpp"
#include "util/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pm::util {
namespace {

// The checks stay in every build: these tests run in the release-built
// Windows suite as well, where <cassert> would have compiled them away.
class AssertDeathTest : public ::testing::Test {
 protected:
  // Forks from a process that may already run threads (the sanitizer's).
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(AssertDeathTest, FailureNamesThePlaceAndTheCondition) {
  const int one = 1;
  const int two = 2;
  const std::string where = "assert_test.cpp:" + std::to_string(__LINE__ + 1);
  EXPECT_DEATH(PM_ASSERT(one == two), where + ": assertion failed: one == two");
}

TEST(AssertTest, HoldingConditionIsEvaluatedOnce) {
  int evaluations = 0;
  PM_ASSERT(++evaluations == 1);
  EXPECT_EQ(evaluations, 1);
}

TEST_F(AssertDeathTest, MisusedErrorfStops) {
  EXPECT_DEATH((void)Errorf("%s and %s", "one"), "Errorf: missing argument");
  EXPECT_DEATH((void)Errorf("%s", "one", "two"), "Errorf: too many arguments");
  EXPECT_DEATH((void)Errorf("wrap %w", "not an error"),
               "Errorf: %w needs an error");
}

TEST_F(AssertDeathTest, ReadingTheWrongSideOfAResultStops) {
  const Result<int> failed = Error::New("no value");
  EXPECT_DEATH((void)failed.value(), "assertion failed: has_value");
  const Result<int> value = 7;
  EXPECT_DEATH((void)value.error(), "assertion failed: !has_value");
  EXPECT_DEATH((void)Status().error(), "assertion failed: !has_value");
}

}  // namespace
}  // namespace pm::util

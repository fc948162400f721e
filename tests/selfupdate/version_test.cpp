/*
 * Tables for reading a version text into its numeric parts and for ordering two such texts. Both
 * work on the numeric core alone, so suffixes such as "-prod" neither show up in the parts nor
 * affect the order.
 */
#include "selfupdate/version.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace pm::selfupdate {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> want;
  };
  // Surrounding white space and one lower-case "v" are dropped, then numbers are read up to the
  // first thing that does not fit: "1..2" stops at the empty part and gives {1}. Parts too large
  // for int64 are held at kMax, and reading goes on after them.
  const std::vector<Case> cases = {
      {"0.13.0-prod", {0, 13, 0}},
      {"v1.2.3", {1, 2, 3}},
      {"1.2.3.4", {1, 2, 3, 4}},
      {"1.2.", {1, 2}},
      {"1..2", {1}},
      {".5", {}},
      {"V1.2", {}},
      {"dev", {}},
      {"", {}},
      {"v", {}},
      {"vv1", {}},
      {"  v0.14.0\n", {0, 14, 0}},
      {"\t2.0\r\n", {2, 0}},
      {"1.2.3+build.7", {1, 2, 3}},
      {"1.2a.3", {1, 2}},
      {"007.010", {7, 10}},
      {"1.2 3", {1, 2}},
      {"1.\xd9\xa3", {1}},  // a non-ASCII digit ends the numeric core
      {"9223372036854775807", {kMax}},
      {"9223372036854775808", {kMax}},
      {"1.99999999999999999999999.3", {1, kMax, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseVersion(c.text), c.want);
  }
}

TEST(Compare, Table) {
  struct Case {
    std::string a;
    std::string b;
    int want;
  };
  // Missing parts count as zero, so "1.2" equals "1.2.0" and "dev", with no parts, equals "0".
  // "V2" has no parts either and therefore sorts below "1.9".
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", 0},
      {"0.13.0-prod", "0.13.0", 0},
      {"0.13.0-prod", "v0.13.0-rc", 0},
      {"dev", "0", 0},
      {"dev", "", 0},
      {"dev", "0.0.1", -1},
      {"0.14.0", "0.13.9", 1},
      {"0.13.9", "0.14.0", -1},
      {"0.13.10", "0.13.9", 1},
      {"1.0", "0.99.99", 1},
      {"1.2.3.1", "1.2.3", 1},
      {"1.2.3", "1.2.3.1", -1},
      {"v2", "1.9", 1},
      {"V2", "1.9", -1},  // an upper-case V is not a prefix
      {"1..9", "1.0", 0},
      // Parts beyond int64 saturate: larger than any ordinary part, equal to
      // each other.
      {"1.99999999999999999999", "1.9223372036854775806", 1},
      {"1.99999999999999999999", "1.88888888888888888888", 0},
      {"1.2.99999999999999999999", "1.3", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(Compare(c.a, c.b), c.want);
    // The swapped pair must give the opposite sign; a tie stays 0 both ways.
    EXPECT_EQ(Compare(c.b, c.a), -c.want) << "antisymmetric";
  }
}

}  // namespace
}  // namespace pm::selfupdate

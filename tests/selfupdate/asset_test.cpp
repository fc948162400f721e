/*
 * Pins how a system and an architecture are joined into a binary's file name, first for literal
 * pairs and then for the platform the test was built for.
 */
#include "selfupdate/asset.hpp"

#include "platform/build_target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pm::selfupdate {
namespace {

TEST(AssetFor, Table) {
  struct Case {
    std::string system;
    std::string arch;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"windows", "amd64", "pm-client-windows-amd64.exe"},
      {"windows", "arm64", "pm-client-windows-arm64.exe"},
      {"linux", "amd64", "pm-client-linux-amd64"},
      {"linux", "arm64", "pm-client-linux-arm64"},
      {"darwin", "arm64", "pm-client-darwin-arm64"},
      {"Windows", "amd64", "pm-client-Windows-amd64"},  // names are exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.system + "/" + c.arch);
    EXPECT_EQ(AssetFor(c.system, c.arch), c.want);
  }
}

TEST(AssetName, NamesThisBuild) {
  const std::string_view system = platform::BuildSystem();
  const std::string_view arch = platform::BuildArch();
  // The last check compares two computed names, so a wrong spelling could slip through it; these
  // two pin the lowercase words themselves.
  EXPECT_TRUE(system == "linux" || system == "windows") << system;
  EXPECT_TRUE(arch == "amd64" || arch == "arm64") << arch;
  EXPECT_EQ(AssetName(), AssetFor(system, arch));
}

}  // namespace
}  // namespace pm::selfupdate

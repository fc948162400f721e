/*
 * Checks FreeSpace against std::filesystem::space, and that the error for a missing folder names
 * that folder.
 */
#include "platform/files.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pm::platform {
namespace {

TEST(FreeSpaceTest, AgreesWithTheStandardLibrary) {
  test::TempDir dir;
  auto free = FreeSpace(dir.path().string());
  ASSERT_TRUE(free) << free.error().Message();
  const auto space = std::filesystem::space(dir.path());
  // Others write to the same disk meanwhile.
  constexpr std::uint64_t kSlack = std::uint64_t{256} << 20;
  // The slack of 256 MiB is added on either side and never subtracted, because the values are
  // unsigned and would wrap around on a nearly full disk.
  EXPECT_LT(*free, space.available + kSlack);
  EXPECT_GT(*free + kSlack, space.available);
}

TEST(FreeSpaceTest, AMissingFolderIsNamed) {
  test::TempDir dir;
  const std::string missing = dir.File("gone");
  auto free = FreeSpace(missing);
  ASSERT_FALSE(free);
  EXPECT_TRUE(util::Is(free.error(), kErrNotExist)) << free.error().Message();
  // Only the prefix is compared; the wording after it is left open.
  EXPECT_EQ(free.error().Message().rfind("free space of " + missing + ": ", 0),
            0U)
      << free.error().Message();
}

}  // namespace
}  // namespace pm::platform

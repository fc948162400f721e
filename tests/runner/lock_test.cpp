#include "runner/lock.hpp"

#include "platform/paths.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace pm::runner {
namespace {

namespace fs = std::filesystem;

TEST(LockTest, HoldsPidAndReleaseDeletes) {
  test::TempDir dir;
  auto release = lock(dir.path().string());
  ASSERT_TRUE(release) << release.error().Message();
  const std::string path = dir.File(".pm-client.lock");
  EXPECT_EQ(dir.Read(".pm-client.lock"),
            std::to_string(platform::ProcessID()) + "\n");
  (*release)();
  EXPECT_FALSE(fs::exists(path));
  (*release)();  // a second release ignores the missing file
}

TEST(LockTest, StalenessDecidesBetweenRefusingAndReplacing) {
  struct Case {
    const char* name;
    std::chrono::minutes age;
    bool taken;
  };
  const Case cases[] = {
      {"fresh", std::chrono::minutes(0), false},
      {"11 hours", std::chrono::hours(11), false},
      {"just under 12 hours",
       std::chrono::hours(12) - std::chrono::minutes(1),
       false},
      {"13 hours", std::chrono::hours(13), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.Write(".pm-client.lock", "4242\n");
    fs::last_write_time(path, fs::file_time_type::clock::now() - c.age);
    auto release = lock(dir.path().string());
    if (c.taken) {
      ASSERT_TRUE(release) << release.error().Message();
      EXPECT_EQ(dir.Read(".pm-client.lock"),
                std::to_string(platform::ProcessID()) + "\n");
      (*release)();
    } else {
      ASSERT_FALSE(release);
      EXPECT_EQ(
          release.error().Message(),
          "another pm-client holds " + path + " — is a run already active?");
      EXPECT_EQ(dir.Read(".pm-client.lock"), "4242\n") << "left untouched";
    }
  }
}

TEST(LockTest, SecondLockInSameWorkspaceIsRefused) {
  test::TempDir dir;
  auto first = lock(dir.path().string());
  ASSERT_TRUE(first);
  auto second = lock(dir.path().string());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("another pm-client holds"),
            std::string::npos);
  (*first)();
  auto third = lock(dir.path().string());
  EXPECT_TRUE(third);
  (*third)();
}

TEST(LockTest, MissingWorkspaceIsATakeLockError) {
  test::TempDir dir;
  const std::string ws = dir.File("absent");
  const std::string path = platform::JoinPath(ws, ".pm-client.lock");
  auto release = lock(ws);
  ASSERT_FALSE(release);
  EXPECT_EQ(
      release.error().Message(),
      "take lock " + path + ": open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace pm::runner

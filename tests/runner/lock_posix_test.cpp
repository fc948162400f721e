// The lock file's POSIX permission bits, and a stale lock that is a folder.
#include "runner/lock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace pm::runner {
namespace {

namespace fs = std::filesystem;

TEST(LockPosixTest, OthersMayReadTheLock) {
  test::TempDir dir;
  auto release = lock(dir.path().string());
  ASSERT_TRUE(release) << release.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(dir.File(".pm-client.lock").c_str(), &st), 0);
  const mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(st.st_mode & 0777, 0644U & ~static_cast<unsigned>(umask));
  (*release)();
}

TEST(LockPosixTest, StaleLockThatCannotBeDeletedGivesUp) {
  // A folder named like the lock file: creation fails with "exists", it is
  // old, and deleting it fails because it is not empty. (std::filesystem
  // cannot date a folder back on Windows.)
  test::TempDir dir;
  const std::string path = dir.File(".pm-client.lock");
  dir.Write(".pm-client.lock/keep", "x");
  fs::last_write_time(
      path, fs::file_time_type::clock::now() - std::chrono::hours(20));
  auto release = lock(dir.path().string());
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().Message(), "could not take lock " + path);
}

}  // namespace
}  // namespace pm::runner

// The lock file's POSIX permission bits, and a stale lock that is a folder.
#include "runner/lock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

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

TEST(LockPosixTest, OneOfManyWorkersRacingForAStaleLockWins) {
  // Workers are separate processes (the lock holds a process id); each
  // reports whether it took the lock and keeps what it took until all have
  // tried. Repeated, so the racers meet at different steps of the takeover.
  constexpr int kWorkers = 6;
  constexpr int kRounds = 15;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    test::TempDir dir;
    const std::string path = dir.Write(".pm-client.lock", "999999999\n");
    int go[2];
    int results[2];
    int done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(results), 0);
    ASSERT_EQ(::pipe(done), 0);
    std::vector<pid_t> workers;
    for (int w = 0; w < kWorkers; ++w) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        ::close(done[1]);
        char b = 0;
        (void)!::read(go[0], &b, 1);  // all start together
        auto release = lock(dir.path().string());
        const char won = release ? 'W' : 'L';
        (void)!::write(results[1], &won, 1);
        (void)!::read(done[0], &b, 1);
        ::_exit(0);
      }
      workers.push_back(pid);
    }
    ::close(go[0]);
    ::close(done[0]);
    ::close(results[1]);
    ::close(go[1]);  // end of input: every worker starts
    int winners = 0;
    for (int w = 0; w < kWorkers; ++w) {
      char r = 0;
      ASSERT_EQ(::read(results[0], &r, 1), 1);
      winners += r == 'W' ? 1 : 0;
    }
    const std::string holder = test::ReadFile(path);
    ::close(done[1]);
    for (pid_t pid : workers) {
      ::waitpid(pid, nullptr, 0);
    }
    ::close(results[0]);
    EXPECT_EQ(winners, 1);
    EXPECT_NE(holder, "999999999\n");
  }
}

}  // namespace
}  // namespace pm::runner

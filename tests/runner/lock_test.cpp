/*
 * Runs the real lock() on temporary workspaces and checks when it grants, refuses, refreshes or
 * takes over the lock file. A successful call hands back a release function, and a failed one an
 * error whose text is compared. To stage other holders, the tests write the file themselves and
 * set its modification time back, so both the stored process id and the file's age steer the
 * outcome. Two tests pass a refresh interval of milliseconds so that the background refresh can be
 * seen within the test's run.
 */
#include "runner/lock.hpp"

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/fake_harness.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <thread>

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

// A process that runs for the test's length, and the id of one that has
// ended.
struct Holders {
  // Starts two fake harness processes from the same folder. The second one's id is read while its
  // object is at hand, then Wait() lets it finish, so dead_pid names a process that has ended
  // before a case uses it.
  Holders() {
    platform::ProcessOptions opts;
    opts.argv = {test::InstallFakeHarness(live_dir, "holder", "hang\n")};
    live = std::move(*platform::Process::Start(util::Context(), opts));
    opts.argv = {test::InstallFakeHarness(live_dir, "ended", "exit 0\n")};
    auto ended = platform::Process::Start(util::Context(), opts);
    dead_pid = (*ended)->Pid();
    (void)(*ended)->Wait();
  }
  // Declared before live, so it is destroyed after it: the folder holding the harness outlasts the
  // process object.
  test::TempDir live_dir;
  std::unique_ptr<platform::Process> live;
  long dead_pid = 0;
};

TEST(LockTest, StalenessDecidesBetweenRefusingAndReplacing) {
  Holders holders;
  const std::string live = std::to_string(holders.live->Pid()) + "\n";
  const std::string dead = std::to_string(holders.dead_pid) + "\n";
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    const char* name;
    std::string text;
    std::chrono::minutes age;
    bool taken;
  };
  // A running id is not enough to refuse. The holder starts moments before the cases run, so with
  // age 0 the file is younger than the process and the lock stands. With age 1 hour the process is
  // younger than the file, so the id must have been reused and the lock is taken. Without a
  // readable id, age decides: 11:59 is refused and 13:00 is taken.
  const Case cases[] = {
      {"running holder", live, minutes(0), false},
      {"running holder, not refreshed for 13 hours", live, hours(13), true},
      {"ended holder", dead, minutes(0), true},
      // The id now names a process started after the file was written.
      {"recycled id", live, hours(1), true},
      {"no id, 11 hours", "", hours(11), false},
      {"no id, just under 12 hours", "x\n", hours(12) - minutes(1), false},
      {"no id, 13 hours", "", hours(13), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.Write(".pm-client.lock", c.text);
    // Must follow the write, which would set the time to now again.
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
      EXPECT_EQ(dir.Read(".pm-client.lock"), c.text) << "left untouched";
    }
    // Nothing of the takeover stays beside the lock.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                            fs::directory_iterator()),
              c.taken ? 0 : 1);
  }
}

TEST(LockTest, HolderKeepsItsLockFresh) {
  // A holder's lock never reaches the age at which others take it.
  test::TempDir dir;
  auto release = lock(dir.path().string(), std::chrono::milliseconds(20));
  ASSERT_TRUE(release) << release.error().Message();
  const std::string path = dir.File(".pm-client.lock");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(13);
  fs::last_write_time(path, old);
  bool refreshed = false;
  // Polls for at least 10 seconds (1000 times 10 ms) and stops at the first refresh. The file
  // starts 13 hours old and the bar is 12 hours later, one hour ago, so a refresh to the current
  // time clears it.
  for (int i = 0; i < 1000 && !refreshed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    refreshed = fs::last_write_time(path) > old + std::chrono::hours(12);
  }
  EXPECT_TRUE(refreshed) << "the lock's time was not refreshed";
  EXPECT_FALSE(lock(dir.path().string()).has_value());
  (*release)();
  EXPECT_FALSE(fs::exists(path));
}

TEST(LockTest, ReleaseLeavesALockThatIsNoLongerOurs) {
  // Another worker's lock in our place is neither refreshed nor deleted.
  test::TempDir dir;
  auto release = lock(dir.path().string(), std::chrono::milliseconds(10));
  ASSERT_TRUE(release) << release.error().Message();
  // Replaces the content while our refresher is still running, so the file now carries a different
  // id.
  const std::string path = dir.Write(".pm-client.lock", "4242\n");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(path, old);
  // About ten refresh intervals, enough for a wrong refresh to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  (*release)();
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(dir.Read(".pm-client.lock"), "4242\n");
  // Not refreshed (some file systems keep only whole seconds).
  EXPECT_LT(fs::last_write_time(path),
            fs::file_time_type::clock::now() - std::chrono::hours(1));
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
  // Succeeds because the first release removed the file; the refused second attempt left nothing
  // behind that blocks it.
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

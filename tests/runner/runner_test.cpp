/*
 * Tests the runner's outer shell: building its clients, holding the workspace lock, triggering
 * updates and ending the loop. MakeRunner() joins a config whose server address is on the local
 * machine, a fake inventory and a LogCapture, and leaves the updater unset; tests that need one
 * assign a FakeUpdater afterwards. Results are read from the returned status, the lock file, the
 * updater's call count and the captured log lines. Where time matters, a manual clock replaces the
 * system clock.
 */
#include "runner/runner.hpp"

#include "platform/paths.hpp"
#include "runner/runner_fakes.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace pm::runner {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives the same answer on each call and counts the calls. The answer selects the path in the
// runner: a version means an update was installed, an empty string means nothing newer, and an
// error means the check failed.
class FakeUpdater : public Updater {
 public:
  explicit FakeUpdater(util::Result<std::string> answer)
      : answer_(std::move(answer)) {}
  util::Result<std::string> Update(const util::Context& /*ctx*/) override {
    ++calls;
    return answer_;
  }
  int calls = 0;

 private:
  util::Result<std::string> answer_;
};

// Collects log lines; can run a callback on each one.
class LogCapture {
 public:
  std::shared_ptr<util::Logger> logger() {
    // The line handler keeps a pointer to this object, so the LogCapture must outlive the logger
    // and the runner that uses it. The tests declare it before the runner for that reason.
    return std::make_shared<util::Logger>(
        [] {
          return util::Time{
              std::chrono::time_point_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now()),
              0};
        },
        [this](std::string_view line) {
          std::function<void(std::string_view)> cb;
          {
            // The callback is copied under the mutex and called after it is released. A callback
            // may then call lines() or OnLine() without locking the same mutex twice, which
            // std::mutex does not permit. The line is stored first, so the callback already finds
            // it in lines().
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
            cb = on_line_;
          }
          if (cb) {
            cb(line);
          }
        });
  }
  void OnLine(std::function<void(std::string_view)> cb) {
    std::lock_guard lock(mu_);
    on_line_ = std::move(cb);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The loop's own records (start, update trigger, iteration failure)
  // without their time field; records of the iteration's work are left out.
  std::vector<std::string> loopRecords() {
    // Picks records by their message, in the order they were logged. A new kind of loop record has
    // to be added to this list, or the tests that compare loopRecords() will not notice it.
    std::vector<std::string> out;
    for (const auto& b : bodies()) {
      for (const char* msg : {"msg=\"run loop started\"",
                              "msg=\"updated pm-client — restarting\"",
                              "msg=\"no newer release\"",
                              "msg=\"update check failed\"",
                              "msg=\"iteration failed\""}) {
        if (b.find(msg) != std::string::npos) {
          out.push_back(b);
        }
      }
    }
    return out;
  }
  // The lines without their time field.
  std::vector<std::string> bodies() {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      // The time is the first field and ends at the first space, so "time=... level=INFO ..."
      // becomes "level=INFO ...". In a line without a space, npos + 1 wraps to 0 and the whole
      // line is kept.
      out.push_back(l.substr(l.find(' ') + 1));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> on_line_;
};

// The slashes at the end of the address let a test check that the runner keeps the configured
// value as written. ApplyDefaults() supplies the rest; the expected log lines rely on its interval
// of five minutes and on automatic updates being on.
config::Config TestConfig(const std::string& workspace) {
  config::Config c;
  c.ServerURL = "http://127.0.0.1:9/base//";
  c.Token = "tok";
  c.Workspace = workspace;
  c.ApplyDefaults();
  return c;
}

// The log is taken by reference and has to outlive the returned runner. The clock can be replaced
// so that tests of the hourly limit need not wait.
std::unique_ptr<Runner> MakeRunner(
    LogCapture& log,
    const config::Config& cfg,
    std::shared_ptr<const util::Clock> clock = util::SystemClock()) {
  auto h = harness::ByName("claude-code");
  EXPECT_TRUE(h);
  return New(*h,
             log.logger(),
             cfg,
             std::make_shared<FakeInventory>(),
             std::move(clock));
}

TEST(RunnerTest, NewKeepsConfigAndBuildsClients) {
  test::TempDir dir;
  LogCapture log;
  auto r = MakeRunner(log, TestConfig(dir.path().string()));
  EXPECT_EQ(r->Cfg.ServerURL, "http://127.0.0.1:9/base//");
  ASSERT_NE(r->API, nullptr);
  ASSERT_NE(r->MCP, nullptr);
  EXPECT_EQ(r->API->Token, "tok");
  EXPECT_EQ(r->MCP->Token, "tok");
  EXPECT_EQ(r->Harness->Name(), "claude-code");
  // No updater unless a test sets one, so the loop does not try to update by default.
  EXPECT_EQ(r->Updater, nullptr);
}

TEST(RunnerTest, LoopWithoutUpdaterLogsStartAndEndsOnCancel) {
  test::TempDir dir;
  LogCapture log;
  auto cfg = TestConfig(dir.path().string());
  auto r = MakeRunner(log, cfg);
  auto ctx = util::WithCancel(util::Context());
  const std::string lock_path = dir.File(".pm-client.lock");
  bool lock_seen = false;
  // Runs inside the logging call, at a moment when the loop has started and has not returned. That
  // makes it the place to look for the lock file and to cancel without guessing at a delay.
  log.OnLine([&](std::string_view line) {
    if (line.find("run loop started") != std::string_view::npos) {
      lock_seen = fs::exists(lock_path);
      ctx.cancel();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto st = r->Loop(ctx.ctx);
  EXPECT_TRUE(st) << st.error().Message();
  // Far below the interval of five minutes, so a loop that slept through its pause in spite of the
  // cancel would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(lock_seen) << "the lock is held while the loop runs";
  EXPECT_FALSE(fs::exists(lock_path)) << "the lock is released on cancel";
  // auto_update is false although the config allows updates, because no updater is set; the next
  // test logs true with the same settings.
  EXPECT_EQ(log.loopRecords(),
            std::vector<std::string>{
                "level=INFO msg=\"run loop started\" interval=5m0s "
                "workspace=" +
                dir.path().string() + " auto_update=false\n"});
}

TEST(RunnerTest, LoopEndsWithErrUpdatedBeforeFirstIteration) {
  test::TempDir dir;
  LogCapture log;
  auto r = MakeRunner(log, TestConfig(dir.path().string()));
  auto updater = std::make_shared<FakeUpdater>(std::string("0.14.0-prod"));
  r->Updater = updater;
  auto st = r->Loop(util::Context());
  ASSERT_FALSE(st);
  // Compares addresses, not texts, so another error with the same message would not pass.
  EXPECT_EQ(&*st.error().node().kind, &ErrUpdated) << "returned unwrapped";
  EXPECT_EQ(st.error().Message(),
            "pm-client was updated — restart to run the new version");
  EXPECT_EQ(updater->calls, 1);
  // The lock must be gone on this way out too, or the restarted program would find it in its
  // place.
  EXPECT_FALSE(fs::exists(dir.File(".pm-client.lock")));
  // The full list shows that the update ended the loop without a failed iteration being recorded.
  EXPECT_EQ(log.loopRecords(),
            (std::vector<std::string>{
                "level=INFO msg=\"run loop started\" interval=5m0s workspace=" +
                    dir.path().string() + " auto_update=true\n",
                "level=INFO msg=\"updated pm-client — restarting\" "
                "version=0.14.0-prod\n"}));
}

TEST(RunnerTest, AutoUpdateOffNeverCallsUpdater) {
  test::TempDir dir;
  LogCapture log;
  auto cfg = TestConfig(dir.path().string());
  // Set before the runner is built from this config. The updater below would report a new version,
  // so a call that slipped through would change the result as well as the count.
  cfg.AutoUpdate = false;
  auto r = MakeRunner(log, cfg);
  auto updater = std::make_shared<FakeUpdater>(std::string("9.9.9"));
  r->Updater = updater;
  EXPECT_FALSE(RunnerTestPeer::maybeUpdate(*r, util::Context()));
  EXPECT_EQ(updater->calls, 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(RunnerTest, UpdateChecksAtMostHourlyEvenAfterFailure) {
  test::TempDir dir;
  LogCapture log;
  auto clock = std::make_shared<test::ManualClock>();
  auto r = MakeRunner(log, TestConfig(dir.path().string()), clock);
  auto updater =
      std::make_shared<FakeUpdater>(util::Error::New("download area offline"));
  r->Updater = updater;

  // The first check is due at once; the hour counts from the previous check. False means that no
  // update was installed, whether the check failed or was skipped.
  EXPECT_FALSE(RunnerTestPeer::maybeUpdate(*r, util::Context()));
  EXPECT_EQ(updater->calls, 1);
  clock->Advance(59min);
  EXPECT_FALSE(RunnerTestPeer::maybeUpdate(*r, util::Context()));
  EXPECT_EQ(updater->calls, 1) << "a failed check also waits an hour";
  // 59 and 1 minutes make exactly one hour, which is already enough for the next check.
  clock->Advance(1min);
  EXPECT_FALSE(RunnerTestPeer::maybeUpdate(*r, util::Context()));
  EXPECT_EQ(updater->calls, 2);
  // Two records for three calls: the skipped one logs nothing.
  EXPECT_EQ(log.bodies(),
            (std::vector<std::string>{"level=WARN msg=\"update check failed\" "
                                      "error=\"download area offline\"\n",
                                      "level=WARN msg=\"update check failed\" "
                                      "error=\"download area offline\"\n"}));
}

TEST(RunnerTest, NoNewerReleaseIsLoggedWithoutAttributes) {
  test::TempDir dir;
  LogCapture log;
  auto r = MakeRunner(log, TestConfig(dir.path().string()));
  // An empty version stands for "nothing newer", which is not an error and does not end the loop.
  r->Updater = std::make_shared<FakeUpdater>(std::string());
  EXPECT_FALSE(RunnerTestPeer::maybeUpdate(*r, util::Context()));
  EXPECT_EQ(log.bodies(),
            std::vector<std::string>{"level=INFO msg=\"no newer release\"\n"});
}

TEST(RunnerTest, OnceTakesAndReleasesLockWithoutLoopRecords) {
  test::TempDir dir;
  LogCapture log;
  auto r = MakeRunner(log, TestConfig(dir.path().string()));
  // Would report an update if asked, so the count of 0 below shows that Once() does not ask.
  auto updater = std::make_shared<FakeUpdater>(std::string("9.9.9"));
  r->Updater = updater;
  // The server is unreachable: whatever the iteration returns is handed on.
  (void)r->Once(util::Context(), "42");
  EXPECT_FALSE(fs::exists(dir.File(".pm-client.lock")));
  EXPECT_EQ(updater->calls, 0) << "no update check in once mode";
  EXPECT_TRUE(log.loopRecords().empty());
}

TEST(RunnerTest, LockErrorsComeBackUnchanged) {
  test::TempDir dir;
  // Held by a process that runs: this one, as another worker would be.
  const std::string holder = std::to_string(platform::ProcessID()) + "\n";
  // The id belongs to a running process and the file has just been written, so the lock counts as
  // held and not as stale.
  const std::string held = dir.Write(".pm-client.lock", holder);
  LogCapture log;
  auto r = MakeRunner(log, TestConfig(dir.path().string()));
  // Both entry points meet the same file, so the refusal in the first round must leave it intact
  // for the second.
  for (bool loop : {true, false}) {
    SCOPED_TRACE(loop ? "Loop" : "Once");
    auto st = loop ? r->Loop(util::Context()) : r->Once(util::Context(), "");
    ASSERT_FALSE(st);
    EXPECT_EQ(
        st.error().Message(),
        "another pm-client holds " + held + " — is a run already active?");
    EXPECT_EQ(dir.Read(".pm-client.lock"), holder);
  }
  EXPECT_TRUE(log.lines().empty()) << "nothing is logged before the lock";
}

}  // namespace
}  // namespace pm::runner

#include "runner/supervisor.hpp"

#include "runner/progress_watch.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

RunLimits Limits(std::chrono::nanoseconds timeout,
                 std::chrono::nanoseconds stall) {
  // The durations do the ending, while the minute counts only fill the reason text, so a 500 ms
  // stall still reads "no output for 30 minutes".
  RunLimits l;
  l.runTimeout = timeout;
  l.stall = stall;
  l.runTimeoutMinutes = 360;
  l.stallMinutes = 30;
  return l;
}

TEST(SupervisorTest, SteadyOutputKeepsTheRunSilenceEndsIt) {
  Supervisor s(util::Context(), Limits(0s, 500ms));
  const auto start = Clock::now();
  // Lines every 20 ms for well past the stall time: the run goes on.
  Clock::time_point silent_from;
  while (Clock::now() - start < 1200ms) {
    // Taken before Output(), so the span measured from it cannot be shorter than the silence the
    // supervisor saw.
    silent_from = Clock::now();
    s.Output();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(s.Context().Done());
  s.Context().Wait();
  EXPECT_GE(Clock::now() - silent_from, 490ms);
  EXPECT_EQ(s.Ended(), RunEnd::kStall);
  EXPECT_EQ(s.Reason(), "no output for 30 minutes");
  EXPECT_TRUE(util::Is(*s.Context().Err(), util::kErrCanceled));
}

TEST(SupervisorTest, TimeLimitEndsAPrintingRun) {
  const auto start = Clock::now();
  // The stall time is the shorter one, so the time limit can win only if each Output() restarts
  // the stall watch.
  Supervisor s(util::Context(), Limits(200ms, 150ms));
  while (!s.Context().Done() && Clock::now() - start < 5s) {
    s.Output();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(Clock::now() - start, 190ms);
  EXPECT_EQ(s.Ended(), RunEnd::kTimeLimit);
  EXPECT_EQ(s.Reason(), "time limit of 360 minutes reached");
  EXPECT_EQ(RunEndedLine(s.Reason()),
            "[pm-client] run ended: time limit of 360 minutes reached\n");
}

// The silence and the time limit read on a clock moved by hand: exact to
// the nanosecond, with no waiting.
TEST(SupervisorTest, OnAManualClockTheStallAndTheTimeLimitEndAtTheirTime) {
  {
    auto clock = std::make_shared<test::ManualClock>();
    Supervisor s(util::Context(), Limits(0s, 30min), clock);
    clock->AwaitWaiters(1);
    clock->Advance(20min);
    s.Output();  // the silence starts over at 20 minutes
    EXPECT_EQ(s.SinceOutput(), 0s);
    clock->AwaitWaiters(1);
    clock->Advance(30min - 1ns);  // the first wait's end: not silent enough
    clock->AwaitWaiters(1);
    EXPECT_FALSE(s.Context().Done());
    EXPECT_EQ(s.SinceOutput(), 30min - 1ns);
    clock->Advance(1ns);
    s.Context().Wait();
    EXPECT_EQ(s.Ended(), RunEnd::kStall);
    EXPECT_EQ(s.Reason(), "no output for 30 minutes");
  }
  {
    auto clock = std::make_shared<test::ManualClock>();
    Supervisor s(util::Context(), Limits(360min, 0s), clock);
    clock->Advance(360min - 1ns);
    EXPECT_FALSE(s.Context().Done());
    clock->Advance(1ns);
    EXPECT_TRUE(s.Context().Done());
    EXPECT_EQ(s.Ended(), RunEnd::kTimeLimit);
    EXPECT_TRUE(util::Is(*s.Context().Err(), util::kErrDeadlineExceeded));
  }
}

TEST(SupervisorTest, WorkerStoppingIsNoEndOfTheSupervisors) {
  auto worker = util::WithCancel(util::Context());
  Supervisor s(worker.ctx, Limits(10s, 10s));
  // The cancel comes down from the parent context, so the supervisor's own context is done but no
  // cause is recorded.
  worker.cancel();
  EXPECT_TRUE(s.Context().Done());
  EXPECT_EQ(s.Ended(), RunEnd::kNone);
  EXPECT_EQ(s.Reason(), "");
}

TEST(SupervisorTest, NoLimitsNeverEndTheRun) {
  Supervisor s(util::Context(), Limits(0s, 0s));
  EXPECT_TRUE(s.Context().WaitFor(100ms)) << "ended without a limit";
  EXPECT_EQ(s.Ended(), RunEnd::kNone);
}

TEST(StartGateTest, StartsAreSpacedEvenWhenAllArriveAtOnce) {
  StartGate gate(100ms);
  std::vector<Clock::time_point> starts(4);
  std::vector<std::thread> runs;
  for (auto& at : starts) {
    runs.emplace_back([&gate, &at] {
      ASSERT_TRUE(gate.Wait(util::Context()));
      at = Clock::now();
    });
  }
  for (auto& t : runs) {
    t.join();
  }
  std::sort(starts.begin(), starts.end());
  // Each start is timed from the previous one's own moment; what is
  // measured here comes a little after it.
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 90ms) << i;
  }
  auto cancelled = util::WithCancel(util::Context());
  cancelled.cancel();
  EXPECT_FALSE(gate.Wait(cancelled.ctx)) << "a cancelled wait reports it";
}

// The spacing read on a clock moved by hand: the second start waits for its
// last nanosecond.
TEST(StartGateTest, OnAManualClockTheNextStartWaitsTheWholeSpacing) {
  auto clock = std::make_shared<test::ManualClock>();
  StartGate gate(30s, clock);
  ASSERT_TRUE(gate.Wait(util::Context())) << "the first start waits for none";
  std::atomic<bool> started{false};
  std::thread second([&] {
    EXPECT_TRUE(gate.Wait(util::Context()));
    started = true;
  });
  clock->AwaitWaiters(1);
  clock->Advance(30s - 1ns);
  EXPECT_FALSE(started.load());
  clock->Advance(1ns);
  second.join();
  EXPECT_TRUE(started.load());
}

// The "run still working" beat on a clock moved by hand: one report per
// whole period, none once stopped.
TEST(ProgressWatchTest, ReportsEveryPeriodOfItsClockUntilStopped) {
  auto clock = std::make_shared<test::ManualClock>();
  std::mutex mu;
  std::condition_variable reported;
  int reports = 0;
  const auto await_reports = [&](int n) {
    std::unique_lock lock(mu);
    reported.wait(lock, [&] { return reports >= n; });
  };
  ProgressWatch watch(
      util::Context(),
      10min,
      [&] {
        std::lock_guard lock(mu);
        ++reports;
        reported.notify_all();
      },
      clock);
  clock->AwaitWaiters(1);
  clock->Advance(10min);
  await_reports(1);
  clock->Advance(10min - 1ns);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(reports, 1);
  }
  clock->Advance(1ns);
  await_reports(2);
  watch.Stop();
  clock->Advance(1h);
  std::lock_guard lock(mu);
  EXPECT_EQ(reports, 2);
}

}  // namespace
}  // namespace pm::runner

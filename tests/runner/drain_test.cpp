/*
 * Checks how a worker winds down: a first stop starts a drain in which running work goes on, and a
 * second stop, the end of the drain time or the drain's destruction ends that work. A Stops
 * fixture holds the two contexts, the run count and the captured log, and builds a Drain over
 * them; the tests cancel a context or advance a clock, then look at Work(), Draining() and the
 * log. Stopping turns the same state into words, but only while a Scope ties it to a drain. The
 * fixture must outlive the drain it makes, since the drain calls back into it.
 */
#include "runner/drain.hpp"

#include "runner/stopping.hpp"
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

// The two stop contexts of a worker, and its log.
struct Stops {
  util::CancelableContext now = util::WithCancel(util::Context());
  // Derived from now, so cancelling now ends this context too, while cancelling this one leaves
  // now alive. It must stay declared after now, which its initializer reads.
  util::CancelableContext stop = util::WithCancel(now.ctx);
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback locks mu and appends to lines, so both are declared before the logger.
  std::shared_ptr<util::Logger> log =
      std::make_shared<util::Logger>([] { return util::Time{}; },
                                     [this](std::string_view line) {
                                       std::lock_guard lock(mu);
                                       lines.emplace_back(line);
                                     });
  // One run by default, so that a stop has something to wait for; a test that needs another count
  // sets it before the stop.
  std::atomic<std::size_t> running{1};

  // The drain gets a callback, not a number, so it sees the run count as it stands when it asks.
  // The callback holds this fixture's address.
  std::unique_ptr<Drain> Make(
      std::chrono::nanoseconds limit,
      std::shared_ptr<const util::Clock> clock = util::SystemClock()) {
    return std::make_unique<Drain>(
        now.ctx,
        stop.ctx,
        limit,
        [this] { return running.load(); },
        log,
        std::move(clock));
  }
  std::string Log() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& l : lines) {
      all += l;
    }
    return all;
  }
};

TEST(DrainTest, TheFirstStopLetsRunsGoOnTheSecondEndsThem) {
  Stops s;
  auto drain = s.Make(1h);
  s.stop.cancel();
  EXPECT_TRUE(drain->Stop().Done());
  EXPECT_TRUE(drain->Draining());
  // WaitFor gives true when the whole wait passes with the context still alive, and false once the
  // context ends.
  EXPECT_TRUE(drain->Work().WaitFor(200ms)) << "the runs were stopped";
  EXPECT_NE(s.Log().find("level=WARN msg=\"draining — finishing 1 running "
                         "runs; send the signal again to stop them now\" "
                         "count=1 drain=1h0m0s"),
            std::string::npos)
      << s.Log();
  s.now.cancel();
  EXPECT_FALSE(drain->Work().WaitFor(5s));
  EXPECT_NE(s.Log().find("msg=\"stopping running runs now\" count=1"),
            std::string::npos)
      << s.Log();
}

TEST(DrainTest, TheRunsAreStoppedWhenTheDrainTimeIsUp) {
  Stops s;
  auto drain = s.Make(300ms);
  s.stop.cancel();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(drain->Work().WaitFor(10s));
  // The bound is 50ms under the limit because began is taken after the cancel, when the drain time
  // is already running.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  // Running out of time ends Work() alone; the outer context stays alive, which tells this ending
  // apart from a second stop.
  EXPECT_FALSE(s.now.ctx.Done());
  // The log is read as soon as Work() ends, so the message has to be written before the work is
  // cancelled.
  EXPECT_NE(s.Log().find("msg=\"drain time is up — stopping running runs\" "
                         "count=1"),
            std::string::npos)
      << s.Log();
}

// The drain time read on a clock moved by hand: the runs go on until its
// last nanosecond, and the stop's words then say the time was up.
TEST(DrainTest, OnAManualClockTheRunsEndExactlyAtTheDrainTime) {
  Stops s;
  auto clock = std::make_shared<test::ManualClock>();
  auto drain = s.Make(5min, clock);
  Stopping stopping;
  const Stopping::Scope scope(stopping, *drain, [] { return "SIGTERM"; });
  EXPECT_FALSE(stopping.Requested());
  s.stop.cancel();
  EXPECT_TRUE(stopping.Requested());
  // One nanosecond short of the limit the cause is still the signal alone; the next advance
  // reaches exactly 5min and changes it.
  clock->Advance(5min - 1ns);
  EXPECT_FALSE(drain->Work().Done());
  EXPECT_EQ(stopping.Cause(), "interrupted by SIGTERM");
  clock->Advance(1ns);
  EXPECT_TRUE(drain->Work().Done());
  EXPECT_TRUE(drain->TimeUp());
  EXPECT_FALSE(s.now.ctx.Done());
  EXPECT_EQ(stopping.Cause(), "drain time up after SIGTERM");
}

// What the runs, their todos' notes and the worker's error say of a stop.
TEST(StoppingTest, TheStopIsToldInTheWordsOfItsCause) {
  struct Case {
    const char* name;
    const char* signal;
    bool time_up;
    const char* reason;
    const char* run_stopped;
  };
  const Case cases[] = {
      {"a signal",
       "SIGTERM",
       false,
       "stopped: interrupted by SIGTERM",
       "the worker was stopped (interrupted by SIGTERM)"},
      {"the drain time after a signal",
       "SIGINT",
       true,
       "stopped: drain time up after SIGINT",
       "the worker was stopped (drain time up after SIGINT)"},
      {"the drain time alone",
       "",
       true,
       "stopped: drain time up",
       "the worker was stopped (drain time up)"},
      {"nothing known",
       "",
       false,
       "stopped: the worker is stopping",
       "the worker was stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stops s;
    auto clock = std::make_shared<test::ManualClock>();
    auto drain = s.Make(1min, clock);
    Stopping stopping;
    {
      const Stopping::Scope scope(
          stopping, *drain, [&c] { return std::string(c.signal); });
      s.stop.cancel();
      // Without this step the drain is still running when the words are read, so the cause has
      // only the signal name, or nothing, to go on.
      if (c.time_up) {
        clock->Advance(1min);
      }
      EXPECT_EQ(stopping.Reason(), c.reason);
      EXPECT_EQ(stopping.RunStoppedReason(), c.run_stopped);
    }
    // The drain still exists and its stop context is still cancelled here; leaving the Scope is
    // what makes Stopping forget them.
    EXPECT_FALSE(stopping.Requested()) << "no stop outside a Loop or Once";
    EXPECT_EQ(stopping.Cause(), "");
  }
}

TEST(DrainTest, NothingToWaitForEndsTheWorkAtOnce) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds limit;
    std::size_t running;
  };
  // Each case rules out a drain by one value alone: two runs but a limit of 0ns, or a limit of 1h
  // but no runs.
  for (const Case& c : {Case{"no drain time", 0ns, 2}, Case{"idle", 1h, 0}}) {
    SCOPED_TRACE(c.name);
    Stops s;
    s.running = c.running;
    auto drain = s.Make(c.limit);
    s.stop.cancel();
    EXPECT_TRUE(drain->Work().Done());
    EXPECT_FALSE(drain->Draining());
    EXPECT_EQ(s.Log(), "") << "a stop without a drain says nothing new";
  }
}

TEST(DrainTest, AStopNowWithoutADrainFirstIsNoDrain) {
  Stops s;
  auto drain = s.Make(1h);
  s.now.cancel();  // SIGQUIT, or a stop that ends both at once
  // One run and a 1h limit would allow a drain, yet cancelling the outer context first must skip
  // it.
  EXPECT_TRUE(drain->Work().Done());
  EXPECT_FALSE(drain->Draining());
  EXPECT_EQ(s.Log().find("draining"), std::string::npos) << s.Log();
}

TEST(DrainTest, EndsTheWorkWhenGoneWithoutAStop) {
  Stops s;
  util::Context work;
  {
    auto drain = s.Make(1h);
    // This copy outlives the drain, so the test can see that destruction ends the context for
    // whoever still holds it.
    work = drain->Work();
    EXPECT_FALSE(work.Done());
  }
  EXPECT_TRUE(work.Done());
  EXPECT_EQ(s.Log(), "");
}

}  // namespace
}  // namespace pm::runner

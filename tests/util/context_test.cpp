#include "util/context.hpp"

#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace pm::util {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  std::atomic<int> calls = 0;
  auto reg = child.OnDone([&] { ++calls; });
  EXPECT_FALSE(child.Done());

  cancel();
  cancel();

  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), kErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // A callback registered after the end runs at once.
  auto late = child.OnDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(ContextTest, DeadlineEndsWaitsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  const auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), kErrDeadlineExceeded));
}

// A deadline read on a clock moved by hand ends the context, and its
// children, exactly when the clock reaches it.
TEST(ContextTest, DeadlineOnAManualClockEndsWhenTheClockReachesIt) {
  test::ManualClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), 10min, clock);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(ctx.Deadline(), clock.Monotonic() + 10min);
  clock.Advance(10min - 1ns);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(child.Done());
  clock.Advance(1ns);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));
  // Past its time already: ended at once.
  auto [late, cancel_late] = WithTimeout(Context(), 0s, clock);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, WaitForReturnsTrueWhenTheDurationPasses) {
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_TRUE(ctx.WaitFor(5ms));
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, CancelFromAnotherThreadWakesAWaiterPromptly) {
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  const auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.WaitFor(10s));
  EXPECT_LT(Context::Clock::now() - start, 5s);
  t.join();
}

// The waiter leaves its wait while the cancelling thread may still be inside
// the wake-up call; the waiter must then wait for that call to finish, never
// for ever. A standard library whose semaphores can miss a wake-up hangs here
// within a few hundred rounds.
TEST(ContextTest, EveryCancelledWaitEndsEvenWhileTheWakeUpIsStillRunning) {
  constexpr int kRounds = 2000;
  for (int round = 0; round < kRounds; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    std::thread waiter([c = ctx, ended, round] {
      (void)c.WaitFor(std::chrono::microseconds(round % 50));
      c.Wait();
      ended->set_value();
    });
    cancel();
    if (ended_future.wait_for(10s) != std::future_status::ready) {
      waiter.detach();  // hung for good; the process ends it
      FAIL() << "a cancelled wait never ended (round " << round << ")";
    }
    waiter.join();
  }
}

TEST(ContextTest, WithoutCancelSurvivesTheParentAndTakesItsOwnDeadline) {
  auto [parent, cancel] = WithCancel(Context());
  const Context detached = WithoutCancel(parent);
  auto [closing, cancel_closing] = WithTimeout(detached, 20ms);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(closing.Done());
  closing.Wait();
  EXPECT_TRUE(Is(*closing.Err(), kErrDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineNeverOutlivesTheParents) {
  auto [parent, cancel] = WithTimeout(Context(), 50ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  child.Wait();
  EXPECT_TRUE(Is(*child.Err(), kErrDeadlineExceeded));
}

}  // namespace
}  // namespace pm::util

#include "runner/batcher.hpp"

#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

// Also the unit for the waits that show nothing happens: 5 * kPeriod is 100 ms, long enough for
// several ticks.
constexpr auto kPeriod = 20ms;
// Generous bound for "happens promptly" on a loaded machine.
constexpr auto kPatience = 10s;

// Collects batches; safe for concurrent flushes.
class Sink {
 public:
  // The returned function keeps a pointer to this Sink, so the Sink must outlive the Batcher. The
  // tests declare it first, which makes it the last to be destroyed.
  Batcher::FlushFn Fn() {
    return [this](std::string batch) {
      {
        std::lock_guard lock(mu_);
        batches_.push_back(std::move(batch));
        threads_.push_back(std::this_thread::get_id());
      }
      // Notified after the lock is released, so a woken waiter can take the mutex at once.
      cv_.notify_all();
    };
  }
  // Waits until at least `n` batches arrived; false after kPatience.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return batches_.size() >= n; });
  }
  // Returns a copy, since a timed flush may still be appending to the original.
  std::vector<std::string> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  // Guards both vectors, which grow together: threads_[i] is the thread that delivered
  // batches_[i].
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> batches_;
  std::vector<std::thread::id> threads_;
};

TEST(Batcher, NothingAddedNeverFlushes) {
  Sink sink;
  {
    // The inner scope ends before the check, so a batch handed on by the destructor would be
    // noticed too.
    Batcher b(sink.Fn());
    b.flush();
    auto stop = b.autoFlush(kPeriod);
    std::this_thread::sleep_for(5 * kPeriod);
    stop();
    b.flush();
  }
  EXPECT_TRUE(sink.Batches().empty());
}

TEST(Batcher, FlushHandsOnLinesJoinedInOrderOnce) {
  Sink sink;
  Batcher b(sink.Fn());
  b.add("first\n");
  b.add("second\n");
  b.add("third\n");
  EXPECT_TRUE(sink.Batches().empty()) << "small text stays buffered";
  b.flush();
  // The buffer is empty by now, so this second flush must not hand on an empty or repeated batch.
  b.flush();
  EXPECT_EQ(sink.Batches(), std::vector<std::string>{"first\nsecond\nthird\n"});
}

// The threshold is 32,768 bytes and counts as reached when met exactly: 32,000 + 767 = 32,767
// stays, one more byte flushes. In the last case 10 + 32,758 meets it again, which works only if
// the count restarted after the first batch.
TEST(Batcher, SizeThreshold) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> want_batches;  // sizes handed on during add
  };
  const std::vector<Case> cases = {
      {"one byte short stays", {32'000, 767}, {}},
      {"reaching 32 KiB flushes", {32'000, 767, 1}, {32'768}},
      {"exactly 32 KiB at once", {32'768}, {32'768}},
      {"one line of 1 MiB is one batch", {1 << 20}, {1 << 20}},
      {"buffer starts empty again", {32'768, 10, 32'758}, {32'768, 32'768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    Batcher b(sink.Fn());
    for (std::size_t n : c.sizes) {
      b.add(std::string(n, 'x'));
    }
    // Read while the Batcher is still alive, so only batches handed on during add are counted.
    std::vector<std::size_t> got;
    for (const auto& batch : sink.Batches()) {
      got.push_back(batch.size());
    }
    EXPECT_EQ(got, c.want_batches);
    for (auto id : sink.Threads()) {
      EXPECT_EQ(id, std::this_thread::get_id()) << "flushed on the adder";
    }
  }
}

TEST(Batcher, TimedFlushHandsOnWhatWasAddedAsOneBatch) {
  Sink sink;
  Batcher b(sink.Fn());
  b.add("a\n");
  b.add("b\n");
  auto stop = b.autoFlush(kPeriod);
  // Waiting here before adding more keeps "c\n" out of the first batch.
  ASSERT_TRUE(sink.WaitFor(1));
  b.add("c\n");
  ASSERT_TRUE(sink.WaitFor(2)) << "flushing continues on later ticks";
  stop();
  EXPECT_EQ(sink.Batches(), (std::vector<std::string>{"a\nb\n", "c\n"}));
  EXPECT_NE(sink.Threads()[0], std::this_thread::get_id());
}

TEST(Batcher, TimedFlushKeepsTheTicksOfItsClock) {
  auto clock = std::make_shared<test::ManualClock>();
  Sink sink;
  Batcher b(sink.Fn(), clock);
  b.add("a\n");
  auto stop = b.autoFlush(2s);
  clock->AwaitWaiters(1);
  clock->Advance(1999ms);
  clock->AwaitWaiters(1);
  EXPECT_TRUE(sink.Batches().empty()) << "flushed before the tick";
  clock->Advance(1ms);
  ASSERT_TRUE(sink.WaitFor(1));
  // A flush that ends past a tick drops it: from 7 s, the tick at 6 s is
  // gone and the next flush comes at 8 s, on the original grid.
  b.add("b\n");
  clock->AwaitWaiters(1);
  clock->Advance(5s);
  ASSERT_TRUE(sink.WaitFor(2));
  b.add("c\n");
  clock->AwaitWaiters(1);
  clock->Advance(999ms);
  clock->AwaitWaiters(1);
  EXPECT_EQ(sink.Batches().size(), 2U);
  clock->Advance(1ms);
  ASSERT_TRUE(sink.WaitFor(3));
  stop();
  EXPECT_EQ(sink.Batches(), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

TEST(Batcher, StopTwiceIsHarmlessAndLaterTextWaitsForFlush) {
  Sink sink;
  Batcher b(sink.Fn());
  auto stop = b.autoFlush(kPeriod);
  stop();
  stop();
  // A tick flush already begun when stop was called may still take one batch;
  // a stopped timer takes no more than that.
  b.add("late 1\n");
  std::this_thread::sleep_for(5 * kPeriod);
  b.add("late 2\n");
  std::this_thread::sleep_for(5 * kPeriod);
  const std::size_t by_timer = sink.Batches().size();
  EXPECT_LE(by_timer, 1u);
  b.flush();
  std::string all;
  for (const auto& batch : sink.Batches()) {
    all += batch;
  }
  // Holds whether the timer took a batch or not, because the pieces are joined before comparing.
  EXPECT_EQ(all, "late 1\nlate 2\n");
}

TEST(Batcher, StopDoesNotWaitForARunningFlushAndDestructorDoes) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> flush_done{false};
  std::atomic<int> calls{0};
  // Only the first call blocks. A second set_value on the same promise would throw, so later calls
  // must skip that branch.
  auto b = std::make_unique<Batcher>([&](std::string) {
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
      flush_done = true;
    }
  });
  b->add("x");
  auto stop = b->autoFlush(kPeriod);
  ASSERT_EQ(entered.get_future().wait_for(kPatience),
            std::future_status::ready);

  stop();  // must return although the flush is blocked
  // Still false, which proves that stop returned while the flush was waiting for release.
  EXPECT_FALSE(flush_done);

  // Runs on another thread because reset blocks until the flush ends, and this thread has to
  // release that flush.
  auto destroyed = std::async(std::launch::async, [&] { b.reset(); });
  EXPECT_EQ(destroyed.wait_for(5 * kPeriod), std::future_status::timeout)
      << "destruction waits for the flush the timed task began";
  release.set_value();
  ASSERT_EQ(destroyed.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(flush_done);
  stop();  // the stop operation outlives the batcher safely
}

TEST(Batcher, DestroyingWithTimerRunningStopsIt) {
  Sink sink;
  {
    Batcher b(sink.Fn());
    auto stop = b.autoFlush(1ms);
    b.add("y");
    // The batch must arrive before the scope ends, so that it is known to come from the timer. The
    // Batcher is then destroyed without a call to stop.
    ASSERT_TRUE(sink.WaitFor(1));
  }
  EXPECT_EQ(sink.Batches(), std::vector<std::string>{"y"});
}

TEST(Batcher, NonPositivePeriodStartsNothing) {
  Sink sink;
  Batcher b(sink.Fn());
  auto stop = b.autoFlush(0ms);
  b.add("z");
  std::this_thread::sleep_for(3 * kPeriod);
  // A period of zero gives no timer, so the text stays buffered; the returned stop must still be
  // callable.
  EXPECT_TRUE(sink.Batches().empty());
  stop();
}

// A timed flush and size-triggered ones racing each other: the batches still
// reach the flush function one at a time and in the order they were taken.
TEST(Batcher, BatchesArriveOneAtATimeInOrder) {
  std::string got;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::string want;
  {
    Batcher b([&](std::string batch) {
      if (++inside > 1) {
        overlapped = true;
      }
      // Holding each call open for a while makes an overlap likely to show if calls were not
      // serialised.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      got += batch;  // safe only because calls never overlap
      --inside;
    });
    auto stop = b.autoFlush(1ms);
    for (int i = 0; i < 3000; ++i) {
      // Every 50th record carries 20,000 dots, so two of them in the buffer pass the size
      // threshold; the others carry 0 to 12. This mixes size-triggered flushes with the 1 ms
      // timer.
      const std::string rec = "<" + std::to_string(i) + ":" +
                              std::string(i % 50 == 0 ? 20000 : i % 13, '.') +
                              ">\n";
      want += rec;
      b.add(rec);
    }
    stop();
    b.flush();
  }
  // Checked after the Batcher is gone, when no flush can still be writing to got.
  EXPECT_FALSE(overlapped);
  EXPECT_TRUE(got == want) << "batches were handed on out of order";
}

// Several writers, timed flushes and explicit flushes at once: every byte is
// handed on exactly once and each add's text stays in one piece. Run under
// ThreadSanitizer too.
TEST(Batcher, ConcurrentAddsAndFlushesLoseAndSplitNothing) {
  constexpr int kWriters = 4;
  constexpr int kAddsPerWriter = 1500;
  Sink sink;
  {
    Batcher b(sink.Fn());
    auto stop = b.autoFlush(1ms);
    std::atomic<bool> writing{true};
    std::thread flusher([&] {
      while (writing) {
        b.flush();
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&b, w] {
        for (int i = 0; i < kAddsPerWriter; ++i) {
          // Every 100th record is large enough to cross the size threshold.
          const std::size_t pad = i % 100 == 0 ? 9000 : i % 17;
          b.add("<" + std::to_string(w) + ":" + std::to_string(i) + ":" +
                std::string(pad, '.') + ">\n");
        }
      });
    }
    for (auto& t : writers) {
      t.join();
    }
    // The writers are joined first, so the final flush below comes after the last add and leaves
    // nothing in the buffer.
    writing = false;
    flusher.join();
    stop();
    b.flush();
  }

  std::map<std::pair<int, int>, int> seen;
  for (const std::string& batch : sink.Batches()) {
    ASSERT_FALSE(batch.empty());
    // A batch holds whole records only.
    std::size_t pos = 0;
    // Records are cut at ">\n", which cannot occur inside one. For "<2:18:.>\n" rec is "2:18:.",
    // c1 is 1 and c2 is 4, giving writer 2, record 18 and 6 - 4 - 1 = 1 dot, as 18 % 17 requires.
    while (pos < batch.size()) {
      ASSERT_EQ(batch[pos], '<') << "record cut at batch offset " << pos;
      const auto end = batch.find(">\n", pos);
      ASSERT_NE(end, std::string::npos) << "record cut at the batch end";
      const std::string rec = batch.substr(pos + 1, end - pos - 1);
      const auto c1 = rec.find(':');
      const auto c2 = rec.find(':', c1 + 1);
      ASSERT_NE(c2, std::string::npos);
      const int w = std::stoi(rec.substr(0, c1));
      const int i = std::stoi(rec.substr(c1 + 1, c2 - c1 - 1));
      const std::size_t pad = i % 100 == 0 ? 9000 : i % 17;
      ASSERT_EQ(rec.size() - c2 - 1, pad);
      ++seen[{w, i}];
      pos = end + 2;
    }
  }
  // 4 * 1500 = 6000 distinct keys mean no record is lost; a count of 1 for each means none came
  // twice.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kAddsPerWriter));
  for (const auto& [key, count] : seen) {
    ASSERT_EQ(count, 1) << "record " << key.first << ":" << key.second;
  }
}

}  // namespace
}  // namespace pm::runner

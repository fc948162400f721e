#pragma once

#include "util/clock.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pm::runner {

// Collects a run's output and hands it on in batches: as soon as 32 KiB have
// gathered, on every tick of timed flushing, and whenever flush() is called.
// A batch is everything added since the previous flush, joined in the order
// added; each byte is handed on exactly once and then dropped, whatever the
// flush function does with it. Batches reach the flush function one at a
// time, in the order they were taken. All methods are thread-safe.
class Batcher {
 public:
  // Receives each batch. Calls never overlap: a flush that finds another
  // one running waits for it, so batches arrive in order. The buffer's lock
  // is not held, so add() goes on while a batch is handed on.
  using FlushFn = std::function<void(std::string)>;
  // The stop operation of autoFlush.
  using StopFn = std::function<void()>;

  // Buffered text of this many bytes or more is handed on at once.
  static constexpr std::size_t kFlushBytes = std::size_t{32} * 1024;

  // Timed flushing keeps the `ticks` of that clock (not null).
  explicit Batcher(
      FlushFn flush_fn,
      std::shared_ptr<const util::Clock> ticks = util::SystemClock());
  // Stops every timed flushing and waits for its task, including a flush it
  // has begun; after that no call of the flush function is running.
  ~Batcher();
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // Appends `text`. When the buffer then holds kFlushBytes or more, flushes on
  // the caller's thread, so the caller waits for the flush function.
  void add(std::string_view text);
  // Hands all buffered text, if any, to the flush function as one batch.
  void flush();
  // Starts a task that flushes on every tick of `period` until the returned
  // operation is called. Ticks falling due while a flush runs are dropped, not
  // queued. The stop operation may be called any number of times, also after
  // the batcher is gone; it neither waits for the task nor for a flush the
  // task has begun. A period that is not positive starts nothing.
  [[nodiscard]] StopFn autoFlush(std::chrono::nanoseconds period);

 private:
  struct TimedTask;

  // Held while a batch is taken and handed on, so batches keep their order.
  // Taken before mu, never by add() itself.
  std::mutex handOverMu;
  std::mutex mu;  // guards buf only; never held while flushFn runs
  std::string buf;
  const FlushFn flushFn;
  const std::shared_ptr<const util::Clock> clock;

  std::mutex tasksMu;  // guards tasks
  std::vector<std::unique_ptr<TimedTask>> tasks;
};

}  // namespace pm::runner

#include "runner/batcher.hpp"

#include "util/context.hpp"

#include <thread>
#include <utility>

namespace pm::runner {

struct Batcher::TimedTask {
  // Ends the task's wait; a copy lives on in the stop operation, which stays
  // safe to call after the batcher (and the task) are gone.
  util::CancelFunc stop;
  std::thread thread;
};

Batcher::Batcher(FlushFn flush_fn, std::shared_ptr<const util::Clock> ticks)
    : flushFn(std::move(flush_fn)), clock(std::move(ticks)) {}

Batcher::~Batcher() {
  std::vector<std::unique_ptr<TimedTask>> running;
  {
    std::lock_guard lock(tasksMu);
    running.swap(tasks);
  }
  for (auto& task : running) {
    task->stop();
  }
  for (auto& task : running) {
    task->thread.join();
  }
}

void Batcher::add(std::string_view text) {
  std::size_t size = 0;
  {
    std::lock_guard lock(mu);
    buf.append(text);
    size = buf.size();
  }
  if (size >= kFlushBytes) {
    flush();
  }
}

void Batcher::flush() {
  const std::lock_guard order(handOverMu);
  std::string batch;
  {
    std::lock_guard lock(mu);
    batch.swap(buf);
  }
  if (!batch.empty()) {
    flushFn(std::move(batch));
  }
}

Batcher::StopFn Batcher::autoFlush(std::chrono::nanoseconds period) {
  auto [ctx, stop] = util::WithCancel(util::Context());
  if (period <= std::chrono::nanoseconds::zero()) {
    return stop;
  }
  auto task = std::make_unique<TimedTask>(TimedTask{stop, {}});
  task->thread = std::thread([this, ctx = ctx, period] {
    auto next = clock->Monotonic() + period;
    while (clock->WaitUntil(ctx, next)) {
      flush();
      // Ticks that fell due during the flush are dropped: the next flush
      // follows the first tick after it, on the original tick grid.
      next += period;
      const auto now = clock->Monotonic();
      if (next <= now) {
        next += period * ((now - next) / period + 1);
      }
    }
  });
  {
    std::lock_guard lock(tasksMu);
    tasks.push_back(std::move(task));
  }
  return stop;
}

}  // namespace pm::runner

#include "runner/batcher.hpp"

#include <condition_variable>
#include <thread>
#include <utility>

namespace pm::runner {
namespace {

// The stop signal of one timed task, shared with its stop operation so that
// the operation stays safe to call after the batcher (and the task) are gone.
struct stopSignal {
  std::mutex m;
  std::condition_variable cv;
  bool raised = false;

  void raise() {
    {
      std::lock_guard lock(m);
      raised = true;
    }
    cv.notify_all();
  }
};

}  // namespace

struct Batcher::timedTask {
  std::shared_ptr<stopSignal> stop;
  std::thread thread;
};

Batcher::Batcher(FlushFn flush_fn) : flushFn(std::move(flush_fn)) {}

Batcher::~Batcher() {
  std::vector<std::unique_ptr<timedTask>> running;
  {
    std::lock_guard lock(tasksMu);
    running.swap(tasks);
  }
  for (auto& task : running) {
    task->stop->raise();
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
  auto stop = std::make_shared<stopSignal>();
  if (period <= std::chrono::nanoseconds::zero()) {
    return [stop] { stop->raise(); };
  }
  auto task = std::make_unique<timedTask>();
  task->stop = stop;
  task->thread = std::thread([this, stop, period] {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period;
    for (;;) {
      {
        std::unique_lock lock(stop->m);
        if (stop->cv.wait_until(lock, next, [&] { return stop->raised; })) {
          return;
        }
      }
      flush();
      // Ticks that fell due during the flush are dropped: the next flush
      // follows the first tick after it, on the original tick grid.
      next += period;
      const auto now = Clock::now();
      if (next <= now) {
        next += period * ((now - next) / period + 1);
      }
    }
  });
  {
    std::lock_guard lock(tasksMu);
    tasks.push_back(std::move(task));
  }
  return [stop] { stop->raise(); };
}

}  // namespace pm::runner

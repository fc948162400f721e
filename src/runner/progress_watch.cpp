#include "runner/progress_watch.hpp"

#include <utility>

namespace pm::runner {

ProgressWatch::ProgressWatch(const util::Context& run,
                             std::chrono::nanoseconds every,
                             std::function<void()> report,
                             std::shared_ptr<const util::Clock> clock)
    : life(util::WithCancel(run)) {
  if (every.count() <= 0) {
    return;
  }
  watch = std::thread(
      [this, every, fn = std::move(report), clk = std::move(clock)] {
        // Each report falls a whole period after the one before, however
        // long the report itself took.
        for (auto next = clk->Monotonic() + every;
             clk->WaitUntil(life.ctx, next);
             next += every) {
          fn();
        }
      });
}

ProgressWatch::~ProgressWatch() { Stop(); }

void ProgressWatch::Stop() {
  life.cancel();
  if (watch.joinable()) {
    watch.join();
  }
}

}  // namespace pm::runner

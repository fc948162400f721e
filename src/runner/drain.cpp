#include "runner/drain.hpp"

#include <utility>

namespace pm::runner {

Drain::Drain(util::Context now_ctx,
             util::Context stop_ctx,
             std::chrono::nanoseconds drain_limit,
             std::function<std::size_t()> running_fn,
             std::shared_ptr<util::Logger> logger,
             std::shared_ptr<const util::Clock> limit_clock)
    : now(std::move(now_ctx)),
      stop(std::move(stop_ctx)),
      limit(drain_limit),
      running(std::move(running_fn)),
      log(std::move(logger)),
      clock(std::move(limit_clock)),
      work(util::WithCancel(now)) {
  nowDone = now.OnDone([this] { cutShort(false); });
  stopDone = stop.OnDone([this] { begin(); });
}

Drain::~Drain() {
  // The registrations go first (members in reverse order), waiting for a
  // callback under way; then the work's context ends with the object.
  stopDone = {};
  nowDone = {};
  {
    std::lock_guard lock(mu);
    timerDone = {};
  }
  work.cancel();
}

void Drain::begin() {
  if (now.Done()) {
    return;  // stopped at once: no drain
  }
  const std::size_t n = running();
  if (limit.count() <= 0 || n == 0) {
    // Nothing to wait for (idle), or no drain wanted: what is under way,
    // a request say, ends now.
    cutShort(false);
    return;
  }
  draining.store(true);
  {
    log->Warn(
        "draining — finishing " + std::to_string(n) +
            " running runs; send the signal again to stop them now",
        {{"count", n},
         {"drain", std::chrono::duration_cast<std::chrono::seconds>(limit)}});
  }
  std::lock_guard lock(mu);
  timer = util::WithTimeout(work.ctx, limit, *clock);
  timerDone = timer->ctx.OnDone([this] {
    if (!work.ctx.Done()) {
      cutShort(true);
    }
  });
}

void Drain::cutShort(bool drain_over) {
  if (cut.exchange(true)) {
    return;
  }
  timeUp.store(drain_over);
  // Without a drain the stop is as it always was, and says nothing more.
  const std::size_t n = draining.load() ? running() : 0;
  if (n > 0) {
    log->Warn(drain_over ? "drain time is up — stopping running runs"
                         : "stopping running runs now",
              {{"count", n}});
  }
  work.cancel();
}

}  // namespace pm::runner

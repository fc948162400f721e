/*
 * Decides before a launch whether a usage limit holds a harness back, and after a run whether a
 * pause begins or is dropped. Paused trusts a recorded pause first and asks the inventory for
 * usage only when none is in force. After pauses on a refused run and otherwise clears the record.
 * Both create pauses through the private pause, which stores and logs them. Where both mutexes are
 * needed, checkMu is taken before mu, which guards the two maps.
 */
#include "runner/usage_gate.hpp"

#include "platform/clock.hpp"
#include "util/assert.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

// A window used up this far refuses new work until it resets.
constexpr std::int16_t kExhaustedPct = 100;
// The usage endpoint is asked before a launch at most this often per
// harness: parallel runs of one iteration share one answer.
constexpr auto kUsageCheckPeriod = 1min;

// The latest reset after `now` of a window that `usage` shows used up.
std::optional<util::SysNanos> ExhaustedReset(const harness::Usage& usage,
                                             util::SysNanos now) {
  // Every used-up window blocks work, so the later reset wins: a session at 100 resetting at 14:00
  // and a week at 100 resetting at 18:00 give 18:00, while a week at 99 leaves 14:00. A window
  // without a percentage or a reset time, or with its reset already past, is passed over.
  std::optional<util::SysNanos> reset;
  const auto consider = [&](const std::optional<std::int16_t>& pct,
                            const std::optional<util::Time>& at) {
    if (pct && *pct >= kExhaustedPct && at && at->utc > now &&
        (!reset || at->utc > *reset)) {
      reset = at->utc;
    }
  };
  consider(usage.SessionUsedPct, usage.SessionResetsAt);
  consider(usage.WeekUsedPct, usage.WeekResetsAt);
  return reset;
}

// The instant as the log shows it: local time, RFC 3339.
std::string LogTime(const util::Time& t) {
  return util::FormatRFC3339Millis(platform::InLocal(t.utc));
}

}  // namespace

UsageGate::UsageGate(std::shared_ptr<UsagePauses> kept,
                     std::shared_ptr<const Inventory> inv,
                     std::shared_ptr<util::Logger> logger,
                     std::shared_ptr<const util::Clock> clk)
    : pauses(std::move(kept)),
      inventory(std::move(inv)),
      log(std::move(logger)),
      clock(std::move(clk)) {
  PM_ASSERT(pauses != nullptr && inventory != nullptr && log != nullptr &&
            clock != nullptr);
}

std::vector<HarnessPause> UsageGate::All() { return pauses->All(); }

util::Time UsageGate::pause(const std::string& name,
                            std::optional<util::SysNanos> reset,
                            util::SysNanos now) {
  std::optional<util::Error> write_error;
  // The end returned can be later than `reset`, because a later end already recorded is kept; that
  // one is logged and handed on.
  const util::Time until = pauses->Pause(name, reset, now, write_error);
  log->Warn("usage limit reached — pausing harness",
            {{"harness", name}, {"until", LogTime(until)}});
  if (write_error) {
    log->Warn("usage limit pause not saved", {{"error", *write_error}});
  }
  return until;
}

std::optional<util::Time> UsageGate::Paused(const util::Context& ctx,
                                            const harness::Harness& h) {
  const std::string name = h.Name();
  const std::lock_guard<std::mutex> checking(checkMu);
  if (auto until = pauses->Until(name, clock->Wall())) {
    std::lock_guard<std::mutex> lock(mu);
    auto& last = logged[name];
    // A harness new to the map starts with a zero time, so its first pause is logged; a prolonged
    // pause has another end and is logged again.
    if (last != until->utc) {
      last = until->utc;
      log->Info("harness paused by its usage limit",
                {{"harness", name}, {"until", LogTime(*until)}});
    }
    return until;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto now = clock->Monotonic();
    const auto it = checkedAt.find(name);
    if (it != checkedAt.end() && now - it->second < kUsageCheckPeriod) {
      return std::nullopt;
    }
    // Stamped before the lookup, so one that fails or finds nothing also uses up the period: after
    // a check at 10:00:00, a launch at 10:00:59 goes ahead unasked and one at 10:01:00 asks again.
    checkedAt[name] = now;
  }
  const auto usage = inventory->CollectUsage(ctx, name);
  if (!usage) {
    return std::nullopt;
  }
  const util::SysNanos now = clock->Wall();
  const auto reset = ExhaustedReset(*usage, now);
  if (!reset) {
    return std::nullopt;
  }
  const util::Time until = pause(name, reset, now);
  return until;
}

std::string UsageGate::After(const util::Context& ctx,
                             const harness::Harness& h,
                             const harness::RunResult& result,
                             bool failed) {
  const std::string name = h.Name();
  // A run that failed for some other reason clears the pause too, since the limit did not refuse
  // it.
  if (!failed || !result.UsageLimit) {
    if (auto st = pauses->Clear(name); !st) {
      log->Warn("usage limit pause not saved", {{"error", st.error()}});
    }
    return "";
  }
  const util::SysNanos now = clock->Wall();
  // The tool's own word on the reset first, then the usage endpoint's.
  std::optional<util::SysNanos> reset;
  if (result.UsageLimit->ResetsAt) {
    reset = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        *result.UsageLimit->ResetsAt);
  }
  // Usage is asked only when the tool gave no reset or one already past. If that brings nothing
  // either, `reset` stays empty or past, and Pause takes the back-off instead.
  if (!reset || *reset <= now) {
    if (const auto usage = inventory->CollectUsage(ctx, name)) {
      reset = ExhaustedReset(*usage, now);
    }
  }
  const util::Time until = pause(name, reset, now);
  return "[pm-client] usage limit reached — work resumes after " +
         ResumeTimeText(until.utc) + "\n";
}

}  // namespace pm::runner

#pragma once

#include "util/result.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::runner {

// The name of the file, beside the workspace lock, that keeps each
// harness's pause across restarts.
inline constexpr const char* kPauseFileName = ".pm-client-pause.json";

// How long a harness pauses when its usage limit was hit and no reset time
// is known: 5 minutes at the first consecutive hit, doubling with each
// further one, at most an hour (a short burst limit must not idle a worker
// for an hour).
std::chrono::nanoseconds PauseBackOff(std::int64_t consecutive_hits);

// `until` in local time to the minute ("2026-12-15 14:31"), rounded up, so
// that the time shown is never before the pause ends.
std::string ResumeTimeText(util::SysNanos until);

// One harness's pause, as the file keeps it.
struct HarnessPause {
  std::string Harness;
  util::Time Until;       // no run of the harness before this instant
  std::int64_t Hits = 0;  // consecutive usage-limit hits, for the back-off
  bool operator==(const HarnessPause&) const = default;
};

// The pauses of the harnesses whose usage limit was reached, kept in a small
// file (one record per harness, written whole and atomically). A damaged or
// unreadable file counts as holding no pause, and is replaced at the next
// change. Thread-safe within one process; the workspace lock keeps other
// workers away.
class UsagePauses {
 public:
  explicit UsagePauses(std::string path) : file(std::move(path)) {}

  // The end of `harness`'s pause when it lies after `now`.
  [[nodiscard]] std::optional<util::Time> Until(const std::string& harness,
                                                util::SysNanos now);
  // Every pause recorded, ended ones included (for status).
  [[nodiscard]] std::vector<HarnessPause> All();
  // Pauses `harness` until `reset` when it lies after `now`, else for the
  // back-off of its consecutive hits, and returns the end. The pause holds
  // in this process even when the file cannot be written; that failure is
  // returned in `write_error`.
  util::Time Pause(const std::string& harness,
                   std::optional<util::SysNanos> reset,
                   util::SysNanos now,
                   std::optional<util::Error>& write_error);
  // A run of `harness` that its limit did not refuse: the back-off starts
  // over. Returns the write failure, if any.
  util::Status Clear(const std::string& harness);

 private:
  [[nodiscard]] std::vector<HarnessPause> readLocked() const;
  [[nodiscard]] util::Status writeLocked(
      const std::vector<HarnessPause>& pauses) const;

  const std::string file;
  std::mutex mu;
  // What this process recorded, in case the file could not be written.
  std::vector<HarnessPause> held;  // mu
};

}  // namespace pm::runner

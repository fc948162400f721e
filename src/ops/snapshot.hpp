#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What the health and metrics endpoint shows: a plain copy of the worker's
// state (its state file's record, runner::WorkerSnapshot, with the figures
// since start), taken at once and handed to the routes (handlers.hpp). Nothing
// in it is secret: no token, no activity text.
namespace pm::ops {

// Seconds since the Unix epoch (wall clock).
using UnixSeconds = double;

// One run the worker is carrying now.
struct ActiveRun {
  std::string Run;   // the server's run id
  std::string Todo;  // may be empty (one run over the whole list)
  std::string Harness;
  UnixSeconds StartedAt = 0;
  std::string Folder;  // where the harness works
};

// A harness held back until its usage limit resets.
struct PausedHarness {
  std::string Harness;
  UnixSeconds Until = 0;
};

// The upper bounds of the run-duration histogram's buckets, in seconds; the
// last bucket (+Inf) is implicit.
inline constexpr double kRunDurationBounds[] = {
    60, 300, 600, 1800, 3600, 7200, 14400, 21600};
inline constexpr std::size_t kRunDurationBuckets =
    std::size(kRunDurationBounds) + 1;

// Counts of run durations: Counts[i] runs took at most the i-th bound (and
// more than the one before); the last entry counts the rest.
struct DurationHistogram {
  std::uint64_t Counts[kRunDurationBuckets] = {};
  double Sum = 0;
  std::uint64_t Total = 0;
  void Add(double seconds);
};

struct Snapshot {
  std::string Version;
  std::int64_t Pid = 0;
  UnixSeconds Now = 0;
  UnixSeconds StartedAt = 0;  // when the worker started
  bool Draining = false;      // stopping: no new todos are taken
  std::int64_t Concurrency = 1;
  std::chrono::milliseconds Interval{300'000};  // between looks at the server
  std::vector<ActiveRun> Runs;
  std::vector<PausedHarness> Paused;  // pauses still ahead only
  // The harnesses the worker may run, so each has a series even unpaused.
  std::vector<std::string> Harnesses;

  std::map<std::string, std::uint64_t> RunsStarted;  // by harness
  // By harness and outcome ("finished", "failed").
  std::map<std::pair<std::string, std::string>, std::uint64_t> RunsEnded;
  DurationHistogram RunDuration;
  // REST requests by endpoint ("GET /runs/{id}") and status ("200", or
  // "error" when no reply came).
  std::map<std::pair<std::string, std::string>, std::uint64_t> APIRequests;
  std::uint64_t ActivityBytesUploaded = 0;
  std::uint64_t ActivityChunkUploadsFailed = 0;
  // By harness and kind ("input", "output").
  std::map<std::pair<std::string, std::string>, std::uint64_t> Tokens;
  std::uint64_t Warnings = 0;  // log records at WARN
  std::uint64_t Errors = 0;    // log records at ERROR

  // The server polls: the last that succeeded, and the last failure of any
  // server exchange with its text (never holding the token).
  std::optional<UnixSeconds> LastPollSuccess;
  std::optional<UnixSeconds> LastFailureAt;
  std::string LastError;
  // True when the latest REST exchange failed.
  bool LastRequestFailed = false;

  // The process itself.
  double CPUSeconds = 0;
  std::uint64_t ResidentBytes = 0;
  UnixSeconds ProcessStart = 0;
};

}  // namespace pm::ops

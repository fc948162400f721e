#pragma once

#include "harness/harness.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ops/snapshot.hpp"

namespace pm::runner {

// The worker's live figures for the health and metrics endpoint: the counts
// since start. Runs, requests and polls report
// here as they happen; Fill copies it all at once. Texts that come from
// elsewhere (error messages) pass `scrub` first, so the token never reaches
// a snapshot. Thread-safe.
class Monitor {
 public:
  using ScrubFn = std::function<std::string(std::string)>;
  Monitor(std::shared_ptr<const util::Clock> clock, ScrubFn scrub);

  // A registered run of `harness` is about to start.
  void RunStarted(const std::string& harness);
  // A run of `harness` has been closed with `outcome` ("finished",
  // "failed") after `seconds`.
  void RunEnded(const std::string& harness,
                const std::string& outcome,
                double seconds,
                const std::optional<harness::RunUsage>& usage);
  // A REST request's outcome (api::RequestObserver).
  void Request(const std::string& endpoint, int status);
  // Activity the server took, and whether a chunk of it still failed.
  void Activity(std::size_t bytes, bool chunk_failed);
  // A look at the server's work (settings and todos) succeeded or failed.
  void PollSucceeded();
  void PollFailed(const util::Error& err);

  // Copies the figures into `s` (counters, polls, Now and StartedAt); the
  // runs in flight are the worker state's (WorkerState).
  void Fill(ops::Snapshot& s) const;

 private:
  [[nodiscard]] ops::UnixSeconds now() const;
  void failure(std::string text);

  const std::shared_ptr<const util::Clock> clock;
  const ScrubFn scrub;
  const ops::UnixSeconds started;
  mutable std::mutex mu;
  ops::Snapshot figures;  // mu; only the parts Fill copies
};

}  // namespace pm::runner

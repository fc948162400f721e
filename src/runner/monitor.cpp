/*
 * Keeps the worker's running counts and latest poll results in one snapshot struct, which callers
 * update event by event and Fill copies out under the same mutex. Error text is scrubbed on its
 * way in, so Fill can hand it out as stored. Times are wall-clock seconds with fractions.
 */
#include "runner/monitor.hpp"

#include <algorithm>
#include <utility>

namespace pm::runner {
namespace {

ops::UnixSeconds ToSeconds(util::SysNanos t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A negative count becomes 0: the cast would turn -1 into a huge unsigned number and spoil the
// sum.
std::uint64_t Count(std::int64_t n) {
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

}  // namespace

Monitor::Monitor(std::shared_ptr<const util::Clock> c, ScrubFn scrub_fn)
    : clock(std::move(c)), scrub(std::move(scrub_fn)), started(now()) {}

ops::UnixSeconds Monitor::now() const { return ToSeconds(clock->Wall()); }

void Monitor::RunStarted(const std::string& harness) {
  std::lock_guard lock(mu);
  ++figures.RunsStarted[harness];
}

void Monitor::RunEnded(const std::string& harness,
                       const std::string& outcome,
                       double seconds,
                       const std::optional<harness::RunUsage>& usage) {
  std::lock_guard lock(mu);
  ++figures.RunsEnded[{harness, outcome}];
  figures.RunDuration.Add(std::max(0.0, seconds));
  if (usage) {
    figures.Tokens[{harness, "input"}] += Count(usage->InputTokens);
    figures.Tokens[{harness, "output"}] += Count(usage->OutputTokens);
  }
}

void Monitor::Request(const std::string& endpoint, int status) {
  std::lock_guard lock(mu);
  // Status 0 is counted under "error", any other under its number, such as "404".
  ++figures.APIRequests[{
      endpoint, status == 0 ? std::string("error") : std::to_string(status)}];
  // The latest request alone decides: a 204 after a 500 clears the flag.
  figures.LastRequestFailed = status == 0 || status >= 300;
}

void Monitor::Activity(std::size_t bytes, bool chunk_failed) {
  std::lock_guard lock(mu);
  figures.ActivityBytesUploaded += bytes;
  if (chunk_failed) {
    ++figures.ActivityChunkUploadsFailed;
  }
}

void Monitor::PollSucceeded() {
  const ops::UnixSeconds t = now();
  std::lock_guard lock(mu);
  figures.LastPollSuccess = t;
}

void Monitor::PollFailed(const util::Error& err) { failure(err.Message()); }

void Monitor::failure(std::string text) {
  // Scrubbed before the lock is taken, so the callback, code from outside, does not run while mu
  // is held.
  text = scrub(std::move(text));
  const ops::UnixSeconds t = now();
  std::lock_guard lock(mu);
  figures.LastFailureAt = t;
  figures.LastError = std::move(text);
}

void Monitor::Fill(ops::Snapshot& s) const {
  s.Now = now();
  s.StartedAt = started;
  std::lock_guard lock(mu);
  // Copied field by field: assigning figures whole would overwrite Now, StartedAt and whatever
  // else the caller has put in s.
  s.RunsStarted = figures.RunsStarted;
  s.RunsEnded = figures.RunsEnded;
  s.RunDuration = figures.RunDuration;
  s.APIRequests = figures.APIRequests;
  s.ActivityBytesUploaded = figures.ActivityBytesUploaded;
  s.ActivityChunkUploadsFailed = figures.ActivityChunkUploadsFailed;
  s.Tokens = figures.Tokens;
  s.LastPollSuccess = figures.LastPollSuccess;
  s.LastFailureAt = figures.LastFailureAt;
  s.LastError = figures.LastError;
  s.LastRequestFailed = figures.LastRequestFailed;
}

}  // namespace pm::runner

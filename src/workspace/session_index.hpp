#pragma once

#include "util/result.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::workspace {

// Where a harness session ran: a tool keeps a session's conversation beside
// the files it worked on, so a session is resumed from the folder it ran in.
struct SessionPlace {
  std::string SessionID;
  std::string Harness;
  std::string Dir;     // the folder the harness ran in
  std::string TodoID;  // the todo whose own folder Dir is; empty otherwise
  util::Time UsedAt;
  // The tokens the session has used in all, for a tool that reports only
  // that running total: the next launch that resumes the session is given
  // it, and its own use is the difference.
  std::optional<std::int64_t> TotalInputTokens;
  std::optional<std::int64_t> TotalOutputTokens;
};

// The sessions the worker ran in a workspace and their folders, kept in
// <workspace>/.pm-client-sessions.json and replaced atomically on every
// change. Entries unused for longer than kSessionIndexAge are dropped, and
// at most kSessionIndexEntries are kept, so the file stays small over months.
// A damaged or oversized file reads as empty (it only ever costs a resume).
// Thread-safe within the process; the workspace lock keeps other workers
// away.
class SessionIndex {
 public:
  explicit SessionIndex(const std::string& workspace);

  // Where the session ran, when it is known.
  [[nodiscard]] std::optional<SessionPlace> Find(
      const std::string& session_id) const;
  // True when a session is noted as run in the folder `dir`.
  [[nodiscard]] bool HasSessionIn(const std::string& dir) const;
  // Notes that `place.SessionID` ran in `place.Dir`, replacing what was
  // known of it; totals not given keep the ones known. The entries this
  // drops for their age or the count go to `dropped` when given. Fails with
  // "write <path>: <cause>" (nothing dropped then).
  util::Status Record(const SessionPlace& place,
                      std::vector<SessionPlace>* dropped = nullptr);

 private:
  std::string path;
  mutable std::mutex mu;
};

inline constexpr auto kSessionIndexAge = std::chrono::hours(24 * 90);
inline constexpr std::size_t kSessionIndexEntries = 2000;

}  // namespace pm::workspace

#pragma once

#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace pm::runner {

// The lock file's name inside the workspace.
inline constexpr std::string_view kLockFileName = ".pm-client.lock";
// A lock file this old (by modification time) is taken to be left behind:
// its holder refreshes the time far more often.
inline constexpr std::chrono::hours kLockStaleAfter{12};
// How often the holder sets the lock file's time to now.
inline constexpr std::chrono::minutes kLockRefreshPeriod{30};

// Stops refreshing and deletes the lock file when it is still this
// process's own (it holds our process id); a failure to delete is ignored.
// A second call does nothing.
using ReleaseFn = std::function<void()>;

// Takes the workspace lock: creates <workspace>/.pm-client.lock exclusively
// (0644) holding this process id and a line feed, and from then on sets its
// time to now every `refresh_every` on a thread of its own until released,
// as long as the file still holds our id.
//
// An existing lock file is stale, and taken over, when its time cannot be
// read, when it is 12 hours old or older, or when the process id it holds is
// not a running process or belongs to a process started after the file's
// time; otherwise it blocks ("another pm-client holds %s — is a run already
// active?"). A takeover first renames the stale file to a name of its own and
// checks that it renamed the file it judged, so of several workers racing for
// one stale lock exactly one wins ("could not take lock %s" when the stale
// file cannot be moved away). Other creation failures give
// "take lock %s: %w". Thread-safe.
// Who holds the lock of `workspace`, as a look at its file tells, without
// touching it.
struct LockHolder {
  bool present = false;  // a lock file is there
  bool stale = false;    // and the next worker would take it over
  std::string pid;       // the id it holds, as written (line feed dropped)
};
LockHolder InspectLock(const std::string& workspace);

util::Result<ReleaseFn> lock(
    const std::string& workspace,
    std::chrono::milliseconds refresh_every = kLockRefreshPeriod);

}  // namespace pm::runner

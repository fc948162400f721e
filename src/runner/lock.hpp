#pragma once

#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace pm::runner {

// The lock file's name inside the workspace.
inline constexpr std::string_view kLockFileName = ".pm-client.lock";
// A lock file this old (by modification time) is taken to be left behind.
inline constexpr std::chrono::hours kLockStaleAfter{12};

// Deletes the lock file; a failure to delete is ignored.
using ReleaseFn = std::function<void()>;

// Takes the workspace lock: creates <workspace>/.pm-client.lock exclusively
// (0644) holding this process id and a line feed. A lock file younger than 12
// hours blocks ("another pm-client holds %s — is a run already active?"); an
// older one, or one whose time cannot be read, is deleted and the creation
// tried once more ("could not take lock %s" when that fails too). Other
// creation failures give "take lock %s: %w".
util::Result<ReleaseFn> lock(const std::string& workspace);

}  // namespace pm::runner

#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace pm::selfupdate {

// How long a downloaded program has to answer `version` before its
// installation is given up. Starting takes milliseconds; the rest is room
// for a loaded machine, and for a virus scanner that reads a new executable
// before its first start.
inline constexpr std::chrono::seconds kTrialRunTimeout{10};

// The most of a failed trial run's output that its error quotes.
inline constexpr std::size_t kMaxTrialOutputBytes = 512;

// The detail (util::As) of an installation's error when the release itself
// is at fault: its program does not start here, or is another version than
// the site announces. The same files fail the same way every time.
struct BrokenRelease {};

// Runs the program at `path` as `path version`, with our environment and
// working directory and empty standard input, and returns the version it
// names on its line "pm-client VERSION". Its standard error is read too,
// since that is where a program loader says why it cannot start it. Fails
// with an error carrying BrokenRelease when the program cannot be started,
// ends unsuccessfully, names no version, or still runs after `timeout`
// (killed then, with whatever it started); the error quotes what it printed
// (at most kMaxTrialOutputBytes, escaped). The end of `ctx` fails with the
// context's error instead, which says nothing about the release.
util::Result<std::string> TrialRun(const util::Context& ctx,
                                   const std::string& path,
                                   std::chrono::nanoseconds timeout);

}  // namespace pm::selfupdate

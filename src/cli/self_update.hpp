#pragma once

#include "cli/commands.hpp"
#include "config/config.hpp"
#include "runner/runner.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"

#include <string>

// The run command's self-update: the choice of the loop's updater, and the
// restart into a release the loop has installed.
namespace pm::cli {

// Gives `worker` an automatic updater for the configured site, unless
// automatic updates are off (nothing logged), this is a development build
// (logged), the executable cannot be found (logged as a warning), it came
// with a system package (logged) or its folder takes no new file (logged as
// a warning). Returns the executable's path, empty when no updater was
// given.
std::string chooseUpdater(runner::Runner& worker,
                          const config::Config& cfg,
                          util::Logger& log);

// Starts the executable at `exe` with `args` (the arguments after the
// program name) in this program's console and waits for it, ignoring the
// interrupt meanwhile. Ok when it ended with status 0; otherwise an
// ExitStatus error carrying its status (-1 when unreadable), or the error of
// starting or waiting.
util::Status restart(const std::string& exe, const Args& args);

}  // namespace pm::cli

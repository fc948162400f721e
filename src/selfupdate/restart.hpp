#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <string>
#include <utility>
#include <vector>

namespace pm::selfupdate {

// Runs the newly installed executable `exe` in this program's place: with
// `args` (the arguments after the program name), our environment plus
// `extra_env`, working folder and standard streams, in our process group so
// that the console's interrupt reaches it. From the call on, this process
// ignores the interrupt for good and only waits; when `stop` ends (a
// termination request to this process) the new process is asked to
// terminate in turn, and the wait goes on. Returns the new process's exit
// status (-1 when it did not exit normally), or the error of starting or
// waiting.
util::Result<int> Restart(
    const util::Context& stop,
    const std::string& exe,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {});

}  // namespace pm::selfupdate

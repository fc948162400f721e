#pragma once

#include "util/result.hpp"

#include <string>
#include <vector>

namespace pm::selfupdate {

// Runs the newly installed executable `exe` in this program's place: with
// `args` (the arguments after the program name), our environment, working
// folder and standard streams, in our process group so that the console's
// interrupt reaches it. From the call on, this process ignores the
// interrupt for good and only waits. Returns the new process's exit status
// (-1 when it did not exit normally), or the error of starting or waiting.
util::Result<int> Restart(const std::string& exe,
                          const std::vector<std::string>& args);

}  // namespace pm::selfupdate

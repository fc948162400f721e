#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::selfupdate {

// Runs the newly installed executable `exe` in this program's place: with
// `args` (the arguments after the program name), our environment plus
// `extra_env`, working folder and standard streams, in our process group so
// that the console's interrupt reaches it. From the call on, this process
// ignores the interrupt for good and only waits; when `stop` ends (a
// termination request to this process) the new process is asked to
// terminate in turn, and the wait goes on; so is it once more when
// `stop_again` ends. Returns the new process's exit
// status (-1 when it did not exit normally), or the error of starting or
// waiting.
util::Result<int> Restart(
    const util::Context& stop,
    const std::string& exe,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env = {},
    const util::Context& stop_again = util::Context());

// The environment variable that names, to a program started on probation,
// the file it creates once it has come up (RestartOnProbation).
inline constexpr std::string_view kUpFileEnv = "PM_CLIENT_UP_FILE";
// The environment variable through which a worker started again after a
// rollback learns the version it rolled back and why: "VERSION REASON".
inline constexpr std::string_view kRolledBackEnv = "PM_CLIENT_ROLLED_BACK";

// How long a newly installed program has to come up before it is rolled
// back.
inline constexpr std::chrono::minutes kUpdateProbation{2};

// What became of a program started on probation.
struct ProbationOutcome {
  bool came_up = false;
  // It ended successfully before coming up: it was asked to stop (Ctrl+C,
  // a termination request), which is no fault of the release.
  bool stopped = false;
  int code = -1;       // its exit status once it came up (or stopped) and ended
  std::string reason;  // why it did not come up
};

// Restart, with a probation: the new program must create `up_file` (named
// to it in kUpFileEnv) within `probation`. When it ends unsuccessfully
// before that, or is still silent then (it is killed, with everything it
// started), the outcome says why and this process has not ended. Once it came
// up, calls `on_up` (when given), then waits for it as Restart does and returns
// its status. The end of `stop_again` is passed on as the end of `stop` is.
util::Result<ProbationOutcome> RestartOnProbation(
    const util::Context& stop,
    const std::string& exe,
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra_env,
    std::chrono::nanoseconds probation,
    const std::string& up_file,
    const std::function<void()>& on_up = nullptr,
    const util::Context& stop_again = util::Context());

}  // namespace pm::selfupdate

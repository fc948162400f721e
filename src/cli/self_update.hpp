#pragma once

#include "cli/commands.hpp"
#include "config/config.hpp"
#include "runner/runner.hpp"
#include "util/context.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"

#include <memory>
#include <string>

// The run command's self-update: the choice of the loop's updater, and the
// restart into a release the loop has installed.
namespace pm::cli {

// What chooseUpdater decided.
struct ChosenUpdater {
  std::string exe;  // the executable's path; empty when no updater was given
  // The version the updater installed; read once Loop returned ErrUpdated.
  std::shared_ptr<const std::string> installed;
};

// Gives `worker` an automatic updater for the configured site, unless
// automatic updates are off (nothing logged), this is a development build
// (logged), the executable cannot be found (logged as a warning), it came
// with a system package (logged) or its folder takes no new file (logged as
// a warning). A worker restarted after an update (selfupdate::
// kRestartedForEnv) refuses to install the release it was restarted for
// again, and one started again after a rollback (selfupdate::
// kRolledBackEnv) the release it rolled back; so does every worker of this
// executable a release the file of rolled-back releases beside it names
// (selfupdate::ReadRolledBack; a file not read is logged as a warning and
// ignored).
ChosenUpdater chooseUpdater(runner::Runner& worker,
                            const config::Config& cfg,
                            util::Logger& log);

// Starts the executable at `exe` with `args` (the arguments after the
// program name) in this program's console and waits for it, ignoring the
// interrupt meanwhile and passing each termination request (the end of
// `stop`, then of `stop_again`) on to it. It learns `installed`, the release it
// was started for. Ok when it ended with status 0; otherwise an ExitStatus
// error carrying its status
// (-1 when unreadable), or the error of starting or waiting.
util::Status restart(const util::Context& stop,
                     const util::Context& stop_again,
                     const std::string& exe,
                     const Args& args,
                     const std::string& installed);

// restart, with the new program on probation: when it does not come up
// within selfupdate::kUpdateProbation (PM_CLIENT_TEST_PROBATION_MS for
// tests), logs ERROR "update rolled back" with the reason, puts the previous
// program back, remembers `installed` in the file of rolled-back releases
// beside `exe` (a failure logged as a warning) and starts the previous
// program, telling it too not to install `installed` again. Once the new
// program is up, the previous one is deleted where the system allows, and
// the rolled-back releases not newer than `installed` are forgotten. Each
// termination request (the end of `stop`, then of `stop_again`) is passed on as
// restart does.
util::Status restartOnProbation(const util::Context& stop,
                                const util::Context& stop_again,
                                const std::string& exe,
                                const Args& args,
                                const std::string& installed,
                                util::Logger& log);

// Tells the worker it is up once its first poll returns, when it was
// started on probation (selfupdate::kUpFileEnv).
void reportUp(runner::Runner& worker);

// Says now that `worker` is up, when reportUp armed it and its loop ended
// before its first poll: it installed a newer release at its first check
// and hands over to it. Without that its own parent would wait in vain and
// at the end of the probation end it with the release it runs.
void reportUpBeforeHandOver(runner::Runner& worker);

// Deletes the previous programs that updates left beside this executable
// and no process needs any more (selfupdate::RemoveLeftoverPrevious).
void removeLeftoverPrograms();

}  // namespace pm::cli

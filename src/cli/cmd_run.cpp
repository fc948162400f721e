#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/harness_inventory.hpp"
#include "cli/self_update.hpp"
#include "config/config.hpp"
#include "harness/harness.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "runner/runner.hpp"
#include "util/logger.hpp"
#include "util/strings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace pm::cli {
namespace {

// Test-only: the black-box tests of the built program cannot wait minutes
// for a stall or a time limit. PM_CLIENT_TEST_MINUTE_MS makes each minute of
// run_timeout_minutes and stall_minutes last that many milliseconds, and
// PM_CLIENT_TEST_STOP_GRACE_MS sets the grace of a run asked to stop. Not for
// users: CONTRIBUTING.md lists them as test-only.
void applyTestTimes(runner::Runner& worker) {
  using std::chrono::milliseconds;
  if (const auto minute =
          util::ParseDecimal(platform::Getenv("PM_CLIENT_TEST_MINUTE_MS"));
      minute && *minute > 0 && *minute < 60'000) {
    worker.Limits.runTimeout = milliseconds(static_cast<std::int64_t>(*minute) *
                                            worker.Limits.runTimeoutMinutes);
    worker.Limits.stall = milliseconds(static_cast<std::int64_t>(*minute) *
                                       worker.Limits.stallMinutes);
    worker.Limits.progressEvery =
        milliseconds(static_cast<std::int64_t>(*minute) * 10);
  }
  if (const auto grace =
          util::ParseDecimal(platform::Getenv("PM_CLIENT_TEST_STOP_GRACE_MS"));
      grace && *grace < 60'000) {
    worker.Limits.stopGrace = milliseconds(static_cast<std::int64_t>(*grace));
  }
}

}  // namespace

util::Status CmdRun(const Args& args) {
  FlagSet fs("run");
  const bool& once = fs.Bool("once", false, "run a single iteration and exit");
  const std::string& todo =
      fs.String("todo", "", "work one specific task (implies --once)");
  const std::string& config_flag =
      fs.String("config", "", "config file location");
  // Whatever follows the flags is ignored.
  if (auto st = fs.Parse(args); !st) {
    return st;
  }
  // An empty --todo would otherwise fall through to the endless loop.
  if (fs.Given("todo") && todo.empty()) {
    return fs.InvalidValue("todo", todo, "a todo id is required");
  }

  auto loaded = loadConfig(config_flag);
  if (!loaded) {
    return loaded.error();
  }
  const config::Config& cfg = loaded->cfg;
  auto harness = harness::ByName(cfg.Harness);
  if (!harness) {
    return harness.error();
  }
  auto log =
      std::make_shared<util::Logger>(platform::LocalNow, util::StderrSink());
  if (!loaded->unknown.empty()) {
    // Left in the file as they are: the owner may have meant something.
    log->Warn(
        "unknown keys in the configuration — ignored",
        {{"keys", util::Join(loaded->unknown, ",")}, {"config", loaded->path}});
  }
  auto worker = runner::New(*harness, log, cfg, HarnessInventory());
  worker->Version = std::string(Version());
  applyTestTimes(*worker);
  // What a harness leaves running in a session of its own stays within
  // reach of the run's end, and is reaped once it ends.
  if (auto st = platform::AdoptOrphans(); !st) {
    log->Warn("cannot adopt the harnesses' orphaned processes",
              {{"error", st.error()}});
  }

  // Interrupt, termination and hang-up cancel everything the worker
  // started; after a self-update the termination is passed on to the new
  // worker. The platform's own handling is back once this function returns.
  platform::SignalContext signals{util::Context()};
  const util::Context& ctx = signals.context();
  worker->StopCause = [&signals] { return signals.SignalName(); };

  if (!todo.empty() || once) {
    return worker->Once(ctx, todo);
  }
  // Loop mode only: this is where the self-updater is chosen, and where the
  // program restarts into a newly installed release after ErrUpdated.
  const ChosenUpdater updater = chooseUpdater(*worker, cfg, *log);
  reportUp(*worker);
  auto st = worker->Loop(ctx);
  if (!st && util::Is(st.error(), runner::ErrUpdated)) {
    Args same{"run"};
    same.insert(same.end(), args.begin(), args.end());
    return restartOnProbation(ctx,
                              updater.exe,
                              same,
                              updater.installed ? *updater.installed : "",
                              *log);
  }
  return st;
}

}  // namespace pm::cli

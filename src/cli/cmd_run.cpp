#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "cli/harness_inventory.hpp"
#include "cli/self_update.hpp"
#include "config/config.hpp"
#include "harness/harness.hpp"
#include "platform/clock.hpp"
#include "platform/http_listener.hpp"
#include "platform/process.hpp"
#include "platform/signals.hpp"
#include "runner/runner.hpp"
#include "util/logger.hpp"
#include "util/strings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ops/handlers.hpp"

namespace pm::cli {
namespace {

// Test-only: the black-box tests of the built program cannot wait minutes
// for a stall or a time limit. PM_CLIENT_TEST_MINUTE_MS makes each minute of
// run_timeout_minutes and stall_minutes last that many milliseconds, and
// PM_CLIENT_TEST_STOP_GRACE_MS sets the grace of a run asked to stop, and
// PM_CLIENT_TEST_INTERVAL_MS the wait between cycles. Not for users:
// CONTRIBUTING.md lists them as test-only.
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
    worker.DrainLimit = milliseconds(
        static_cast<std::int64_t>(*minute) *
        std::chrono::duration_cast<std::chrono::minutes>(worker.DrainLimit)
            .count());
  }
  if (const auto interval =
          util::ParseDecimal(platform::Getenv("PM_CLIENT_TEST_INTERVAL_MS"));
      interval && *interval > 0 && *interval < 600'000) {
    worker.Interval = milliseconds(static_cast<std::int64_t>(*interval));
  }
  if (const auto grace =
          util::ParseDecimal(platform::Getenv("PM_CLIENT_TEST_STOP_GRACE_MS"));
      grace && *grace < 60'000) {
    worker.Limits.stopGrace = milliseconds(static_cast<std::int64_t>(*grace));
  }
}

// The health and metrics endpoint at the configured address, serving the
// worker's snapshots; none when no address is configured. Refuses an
// address that is not loopback.
util::Result<std::unique_ptr<platform::HttpListener>> Listen(
    const config::Config& cfg,
    const runner::Runner& worker,
    util::Logger& log) {
  if (cfg.ListenAddress.empty()) {
    return std::unique_ptr<platform::HttpListener>();
  }
  auto address = platform::ParseLoopbackAddress(cfg.ListenAddress);
  if (!address) {
    return address.error();
  }
  auto listener = platform::HttpListener::Start(
      *address, [&worker](const platform::ServedRequest& req) {
        const ops::Snapshot snapshot = worker.Snapshot();
        ops::Reply reply = ops::Serve(req.method, req.target, snapshot);
        return platform::ServedReply{
            reply.Status, std::move(reply.ContentType), std::move(reply.Body)};
      });
  if (!listener) {
    return listener.error();
  }
  log.Info("listening", {{"address", (*listener)->Address()}});
  return listener;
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
  // With a drain time the first stop signal lets the runs in flight finish
  // and the second stops them; without one the first stops them.
  platform::SignalContext signals{util::Context(),
                                  worker->DrainLimit.count() > 0
                                      ? platform::StopMode::kDrain
                                      : platform::StopMode::kCancel};
  const util::Context& ctx = signals.context();
  worker->StopCause = [&signals] { return signals.SignalName(); };

  auto listener = Listen(cfg, *worker, *log);
  if (!listener) {
    return listener.error();
  }

  // Those of a chain of updated workers that has ended; a worker still
  // running from its own keeps it.
  removeLeftoverPrograms();
  if (!todo.empty() || once) {
    return worker->Once(ctx, todo, signals.draining());
  }
  // Loop mode only: this is where the self-updater is chosen, and where the
  // program restarts into a newly installed release after ErrUpdated.
  const ChosenUpdater updater = chooseUpdater(*worker, cfg, *log);
  reportUp(*worker);
  auto st = worker->Loop(ctx, signals.draining());
  if (!st && util::Is(st.error(), runner::ErrUpdated)) {
    reportUpBeforeHandOver(*worker);
    // The new worker takes the address over.
    listener->reset();
    Args same{"run"};
    same.insert(same.end(), args.begin(), args.end());
    // Each stage of a stop is passed on: the first signal drains the new
    // worker, the second stops its runs.
    return restartOnProbation(signals.draining(),
                              ctx,
                              updater.exe,
                              same,
                              updater.installed ? *updater.installed : "",
                              *log);
  }
  return st;
}

}  // namespace pm::cli

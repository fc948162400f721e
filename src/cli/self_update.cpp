#include "cli/self_update.hpp"

#include "platform/files.hpp"
#include "platform/machine.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/signature.hpp"
#include "selfupdate/auto.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/manifest.hpp"
#include "selfupdate/restart.hpp"
#include "selfupdate/rollback_memory.hpp"
#include "util/strings.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pm::cli {
namespace {

// How often an expired manifest is said again while the site keeps it.
constexpr std::chrono::hours kExpiredWarningPeriod{24};

// Hands the run loop the self-updater of the release site.
class AutoUpdater final : public runner::Updater {
 public:
  AutoUpdater(selfupdate::Auto site,
              std::shared_ptr<std::string> installed_version,
              util::Logger& logger)
      : updater(std::move(site)),
        installed(std::move(installed_version)),
        log(logger) {}
  util::Result<std::string> Update(const util::Context& ctx) override {
    auto version = updater.Update(ctx);
    if (!version) {
      if (util::Is(version.error(), selfupdate::kErrManifestExpired)) {
        // A frozen download area: said once a day, not at every check.
        const auto now = std::chrono::steady_clock::now();
        if (!lastExpiredWarning ||
            now - *lastExpiredWarning >= kExpiredWarningPeriod) {
          lastExpiredWarning = now;
          log.Warn("release manifest expired", {{"error", version.error()}});
        }
        return util::Error::WithDetail(version.error().Message(),
                                       runner::UpdateReported{});
      }
      if (util::Is(version.error(), selfupdate::kErrNotRolledOut)) {
        if (notRolledOutSaid != version.error().Message()) {
          notRolledOutSaid = version.error().Message();
          log.Info("release not rolled out to this worker yet",
                   {{"error", version.error()}});
        }
        return util::Error::WithDetail(version.error().Message(),
                                       runner::UpdateReported{});
      }
      if (util::Is(version.error(), selfupdate::kErrReleaseMismatch) ||
          util::Is(version.error(), selfupdate::kErrBadSignature) ||
          util::Is(version.error(), platform::kErrNoVerifier)) {
        // Retrying hourly cannot mend the site: the user must hear of it.
        return util::Error::WithDetail(version.error().Message(),
                                       runner::UpdateNeedsAttention{});
      }
      return version;
    }
    if (!version->empty()) {
      *installed = *version;
    }
    return version;
  }

 private:
  selfupdate::Auto updater;
  std::shared_ptr<std::string> installed;
  util::Logger& log;
  std::optional<std::chrono::steady_clock::time_point> lastExpiredWarning;
  std::string notRolledOutSaid;
};

}  // namespace

ChosenUpdater chooseUpdater(runner::Runner& worker,
                            const config::Config& cfg,
                            util::Logger& log) {
  if (!cfg.AutoUpdateEnabled()) {
    return {};
  }
  if (Version() == "dev") {
    log.Info("development build — automatic updates off");
    return {};
  }
  auto exe = selfupdate::Executable();
  if (!exe) {
    log.Warn("automatic updates off — cannot locate this binary",
             {{"error", exe.error()}});
    return {};
  }
  // Said once here rather than failing at every hourly check.
  if (auto st = selfupdate::CheckReplaceable(*exe); !st) {
    if (util::Is(st.error(), selfupdate::kErrPackageManaged)) {
      log.Info(
          "automatic updates off — pm-client is managed by the package "
          "manager");
    } else {
      log.Warn("automatic updates off — cannot replace this binary",
               {{"error", st.error()}});
    }
    return {};
  }
  selfupdate::Auto a;
  a.Version = std::string(Version());
  a.Exe = *exe;
  a.BaseURL = cfg.ServerURL;
  a.RestartedFor = platform::Getenv(std::string(selfupdate::kRestartedForEnv));
  // Started again after a rollback: "VERSION REASON". The file beside the
  // executable says the same, and outlives this chain of processes.
  if (const std::string rolled =
          platform::Getenv(std::string(selfupdate::kRolledBackEnv));
      !rolled.empty()) {
    const auto blank = rolled.find(' ');
    a.RolledBack(rolled.substr(0, blank),
                 blank == std::string::npos ? "" : rolled.substr(blank + 1));
  }
  if (auto rolled = selfupdate::ReadRolledBack(*exe); !rolled) {
    // A damaged file must not stop updates: a rollback replaces it.
    log.Warn("rolled-back releases not read — ignoring them",
             {{"error", rolled.error()}});
  } else {
    for (const selfupdate::RolledBackRelease& r : *rolled) {
      a.RolledBack(r.Version, r.Reason);
    }
  }
  // Without one every such machine shares one place in a staged rollout.
  auto machine = platform::MachineID();
  a.MachineID = machine ? *machine : std::string();
  auto installed = std::make_shared<std::string>();
  worker.Updater = std::make_shared<AutoUpdater>(std::move(a), installed, log);
  return {*exe, std::move(installed)};
}

util::Status restart(const util::Context& stop,
                     const util::Context& stop_again,
                     const std::string& exe,
                     const Args& args,
                     const std::string& installed) {
  auto code = selfupdate::Restart(
      stop,
      exe,
      args,
      {{std::string(selfupdate::kRestartedForEnv), installed}},
      stop_again);
  if (!code) {
    return code.error();
  }
  if (*code != 0) {
    return util::Error::WithDetail("exit status " + std::to_string(*code),
                                   ExitStatus{*code});
  }
  return util::Ok();
}

util::Status restartOnProbation(const util::Context& stop,
                                const util::Context& stop_again,
                                const std::string& exe,
                                const Args& args,
                                const std::string& installed,
                                util::Logger& log) {
  std::chrono::nanoseconds probation = selfupdate::kUpdateProbation;
  // Test-only: the black-box tests cannot wait two minutes.
  if (const auto ms =
          util::ParseDecimal(platform::Getenv("PM_CLIENT_TEST_PROBATION_MS"));
      ms && *ms > 0 && *ms < 120'000) {
    probation = std::chrono::milliseconds(static_cast<std::int64_t>(*ms));
  }
  const std::string up_file =
      exe + ".up-" + std::to_string(platform::ProcessID());
  auto outcome = selfupdate::RestartOnProbation(
      stop,
      exe,
      args,
      {{std::string(selfupdate::kRestartedForEnv), installed}},
      probation,
      up_file,
      [&exe, &installed] {
        selfupdate::DropPrevious(exe);
        // A release rolled back earlier is moot once a newer one is up; a
        // failure leaves entries that program ignores anyway.
        (void)selfupdate::ForgetRolledBackUpTo(exe, installed);
      },
      stop_again);
  if (!outcome) {
    return outcome.error();
  }
  if (outcome->came_up || outcome->stopped) {
    if (outcome->code != 0) {
      return util::Error::WithDetail(
          "exit status " + std::to_string(outcome->code),
          ExitStatus{outcome->code});
    }
    return util::Ok();
  }
  log.Error(
      "update rolled back",
      {{"version", installed}, {"error", util::Error::New(outcome->reason)}});
  if (auto st = selfupdate::RollBack(exe); !st) {
    return util::Errorf(
        "roll back the update to %s: %w", installed, st.error());
  }
  // Remembered beyond this chain of processes, so that a worker started
  // afresh (a service restart, a reboot) does not install it again.
  if (auto st =
          selfupdate::RememberRolledBack(exe, {installed, outcome->reason});
      !st) {
    log.Warn("rolled-back release not remembered — a restart may try it again",
             {{"version", installed}, {"error", st.error()}});
  }
  // The previous program, told what happened, runs in this one's place.
  auto code = selfupdate::Restart(stop,
                                  exe,
                                  args,
                                  {{std::string(selfupdate::kRolledBackEnv),
                                    installed + " " + outcome->reason}},
                                  stop_again);
  if (!code) {
    return code.error();
  }
  if (*code != 0) {
    return util::Error::WithDetail("exit status " + std::to_string(*code),
                                   ExitStatus{*code});
  }
  return util::Ok();
}

void reportUp(runner::Runner& worker) {
  const std::string up_file =
      platform::Getenv(std::string(selfupdate::kUpFileEnv));
  if (up_file.empty()) {
    return;
  }
  worker.CameUp = [up_file] {
    (void)platform::WriteFile(up_file, "up\n", 0600);
  };
}

void reportUpBeforeHandOver(runner::Runner& worker) {
  if (worker.CameUp) {
    std::exchange(worker.CameUp, nullptr)();
  }
}

void removeLeftoverPrograms() {
  if (auto exe = selfupdate::Executable()) {
    selfupdate::RemoveLeftoverPrevious(*exe);
  }
}

}  // namespace pm::cli

#include "cli/self_update.hpp"

#include "platform/machine.hpp"
#include "platform/process.hpp"
#include "platform/signature.hpp"
#include "selfupdate/auto.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/manifest.hpp"
#include "selfupdate/restart.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pm::cli {
namespace {

// How often an expired manifest is said again while the site keeps it.
constexpr std::chrono::hours kExpiredWarningPeriod{24};

}  // namespace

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

  void RolledBack(const std::string& version, const std::string& reason) {
    updater.RolledBack(version, reason);
  }

 private:
  selfupdate::Auto updater;
  std::shared_ptr<std::string> installed;
  util::Logger& log;
  std::optional<std::chrono::steady_clock::time_point> lastExpiredWarning;
  std::string notRolledOutSaid;
};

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
  // Without one every such machine shares one place in a staged rollout.
  auto machine = platform::MachineID();
  a.MachineID = machine ? *machine : std::string();
  auto installed = std::make_shared<std::string>();
  auto updater = std::make_shared<AutoUpdater>(std::move(a), installed, log);
  worker.Updater = updater;
  return {*exe, std::move(installed), std::move(updater)};
}

util::Status restart(const util::Context& stop,
                     const std::string& exe,
                     const Args& args,
                     const std::string& installed) {
  auto code = selfupdate::Restart(
      stop,
      exe,
      args,
      {{std::string(selfupdate::kRestartedForEnv), installed}});
  if (!code) {
    return code.error();
  }
  if (*code != 0) {
    return util::Error::WithDetail("exit status " + std::to_string(*code),
                                   ExitStatus{*code});
  }
  return util::Ok();
}

}  // namespace pm::cli

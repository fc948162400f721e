/*
 * Connects automatic updates to the run command. chooseUpdater goes through the reasons not to
 * update and, when none applies, gives the worker an AutoUpdater. Its Update records an installed
 * version in a string shared with the returned ChosenUpdater. restart then starts the executable
 * with that version in its environment, where the new process's chooseUpdater reads it back.
 */
#include "cli/self_update.hpp"

#include "platform/process.hpp"
#include "selfupdate/auto.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/restart.hpp"

#include <memory>
#include <string>
#include <utility>

namespace pm::cli {
namespace {

// Hands the run loop the self-updater of the release site.
class AutoUpdater final : public runner::Updater {
 public:
  // `installed_version` must not be null, because Update writes through it.
  AutoUpdater(selfupdate::Auto site,
              std::shared_ptr<std::string> installed_version)
      : updater(std::move(site)), installed(std::move(installed_version)) {}
  util::Result<std::string> Update(const util::Context& ctx) override {
    auto version = updater.Update(ctx);
    if (!version) {
      if (util::Is(version.error(), selfupdate::kErrReleaseMismatch)) {
        // Retrying hourly cannot mend the site: the user must hear of it.
        return util::Error::WithDetail(version.error().Message(),
                                       runner::UpdateNeedsAttention{});
      }
      return version;
    }
    // An empty version leaves the shared string alone, so it holds the last non-empty version
    // reported.
    if (!version->empty()) {
      *installed = *version;
    }
    return version;
  }

 private:
  selfupdate::Auto updater;
  std::shared_ptr<std::string> installed;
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
  // One string with two owners: the updater writes it and the returned struct reads it, so it
  // stays valid whichever of them goes first.
  auto installed = std::make_shared<std::string>();
  worker.Updater = std::make_shared<AutoUpdater>(std::move(a), installed);
  return {*exe, std::move(installed)};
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
  // No code means that starting or waiting failed; a code is the child's own result, even when it
  // is not zero.
  if (!code) {
    return code.error();
  }
  if (*code != 0) {
    // Main finds the ExitStatus detail with util::As, so a child that ended with 3 makes this
    // process end with 3 too.
    return util::Error::WithDetail("exit status " + std::to_string(*code),
                                   ExitStatus{*code});
  }
  return util::Ok();
}

}  // namespace pm::cli

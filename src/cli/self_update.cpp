#include "cli/self_update.hpp"

#include "selfupdate/auto.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/restart.hpp"

#include <memory>
#include <string>
#include <utility>

namespace pm::cli {
namespace {

// Hands the run loop the self-updater of the release site.
class autoUpdater final : public runner::Updater {
 public:
  explicit autoUpdater(selfupdate::Auto a) : auto_(std::move(a)) {}
  util::Result<std::string> Update(const util::Context& ctx) override {
    return auto_.Update(ctx);
  }

 private:
  selfupdate::Auto auto_;
};

}  // namespace

std::string chooseUpdater(runner::Runner& worker,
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
  worker.Updater = std::make_shared<autoUpdater>(std::move(a));
  return *exe;
}

util::Status restart(const std::string& exe, const Args& args) {
  auto code = selfupdate::Restart(exe, args);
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

#pragma once

#include "selfupdate/release.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pm::selfupdate {

// Found through wrapping: the site's release cannot be installed as it is
// published (its binary is another version than announced, or does not
// start here), and the updater will not try it again.
inline constexpr util::ErrorKind kErrReleaseMismatch{"not installing it again"};

// The environment variable through which a worker restarted after an update
// learns the site's version text of the release it was restarted for.
inline constexpr std::string_view kRestartedForEnv = "PM_CLIENT_RESTARTED_FOR";

// The run loop's automatic updater: installs a strictly newer release of the
// site in place of the running executable. Between calls it keeps only the
// release it refused.
struct Auto {
  std::string Version;  // the running build's version; "dev" never updates
  std::string Exe;      // the executable to replace (see Executable)
  std::string BaseURL;  // the site; empty: DefaultBaseURL
  // Used when set; otherwise each Update builds its own client from BaseURL.
  std::shared_ptr<const selfupdate::Client> Client;
  // The site's version text of the release whose installation restarted
  // this process (kRestartedForEnv), or "". While the site still announces
  // that release as newer than Version, the binary it serves is not that
  // release, and installing it again would only restart into this build.
  std::string RestartedFor;
  // This machine's stable id (platform::MachineID), which places it in a
  // signed release's staged rollout.
  std::string MachineID;

  // The version just installed, or "" when nothing was (a development build
  // contacts nothing; a release that is not newer is left alone). Errors of
  // the check come back unwrapped, those of the installation as "install
  // %s: %w"; after an error nothing has been installed. A release announced
  // as RestartedFor and newer than Version is refused with an error naming
  // both versions and wrapping kErrReleaseMismatch. So is a release whose
  // program failed its trial run (BrokenRelease): "install %s: %w — not
  // installing it again", and while the site announces the same version
  // with the same binary, later calls return that error again without
  // downloading it. A signed release whose rollout leaves this machine out
  // (RolloutBucket at or above rollout_percent, and Version not below its
  // min_version) is not installed: "release %s is rolled out to %d%% of
  // workers so far — not rolled out to this worker yet" (kErrNotRolledOut).
  // A version given to RolledBack is refused for good.
  [[nodiscard]] util::Result<std::string> Update(const util::Context& ctx);

  // Refuses `version` from now on: it was installed and did not come up.
  // A version given again keeps the reason it was first given with.
  void RolledBack(const std::string& version, const std::string& reason);

 private:
  // A release whose program failed its trial run.
  struct Refused {
    std::string version;  // as announced
    std::string digest;   // of its binary
    util::Error error;    // what Update said then
  };
  std::optional<Refused> refused;
  // Versions that were installed and rolled back, with the reason.
  std::vector<std::pair<std::string, std::string>> rolledBack;
};

}  // namespace pm::selfupdate

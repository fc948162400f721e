#pragma once

#include "selfupdate/release.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace pm::selfupdate {

// Found through wrapping: the site announces a release newer than the
// binary it serves.
inline constexpr util::ErrorKind kErrReleaseMismatch{"not installing it again"};

// The environment variable through which a worker restarted after an update
// learns the site's version text of the release it was restarted for.
inline constexpr std::string_view kRestartedForEnv = "PM_CLIENT_RESTARTED_FOR";

// The run loop's automatic updater: installs a strictly newer release of the
// site in place of the running executable. Keeps no state between calls.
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

  // The version just installed, or "" when nothing was (a development build
  // contacts nothing; a release that is not newer is left alone). Errors of
  // the check come back unwrapped, those of the installation as "install
  // %s: %w"; after an error nothing has been installed. A release announced
  // as RestartedFor and newer than Version is refused with an error naming
  // both versions and wrapping kErrReleaseMismatch.
  [[nodiscard]] util::Result<std::string> Update(
      const util::Context& ctx) const;
};

}  // namespace pm::selfupdate

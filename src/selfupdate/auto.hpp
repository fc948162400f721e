#pragma once

#include "selfupdate/release.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

#include <memory>
#include <string>

namespace pm::selfupdate {

// The run loop's automatic updater: installs a strictly newer release of the
// site in place of the running executable. Keeps no state between calls.
struct Auto {
  std::string Version;  // the running build's version; "dev" never updates
  std::string Exe;      // the executable to replace (see Executable)
  std::string BaseURL;  // the site; empty: DefaultBaseURL
  // Used when set; otherwise each Update builds its own client from BaseURL.
  std::shared_ptr<const selfupdate::Client> Client;

  // The version just installed, or "" when nothing was (a development build
  // contacts nothing; a release that is not newer is left alone). Errors of
  // the check come back unwrapped, those of the installation as "install
  // %s: %w"; after an error nothing has been installed.
  [[nodiscard]] util::Result<std::string> Update(
      const util::Context& ctx) const;
};

}  // namespace pm::selfupdate

#include "cli/commands.hpp"
#include "cli/flags.hpp"
#include "config/config.hpp"
#include "platform/signals.hpp"
#include "selfupdate/asset.hpp"
#include "selfupdate/default_site.hpp"
#include "selfupdate/install.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/rollback_memory.hpp"
#include "selfupdate/version.hpp"
#include "util/context.hpp"
#include "util/strings.hpp"

#include <iostream>
#include <string>

namespace pm::cli {
namespace {

// The site to update from: --server as typed, else the configured server,
// else (no or unusable configuration, silently) the default site.
std::string updateSource(const std::string& config_flag,
                         const std::string& server_flag) {
  if (!server_flag.empty()) {
    return server_flag;
  }
  auto loaded = loadConfig(config_flag);
  if (!loaded) {
    return std::string(selfupdate::DefaultBaseURL);
  }
  return loaded->cfg.ServerURL;
}

// "(it exited with status 3 before its first poll)" when `version` was
// rolled back beside `exe`; "" otherwise, or when that cannot be told.
std::string rolledBackReason(const util::Result<std::string>& exe,
                             const std::string& version) {
  if (!exe) {
    return "";
  }
  auto rolled = selfupdate::ReadRolledBack(*exe);
  if (!rolled) {
    return "";
  }
  const selfupdate::RolledBackRelease* found =
      selfupdate::FindRolledBack(*rolled, version);
  if (found == nullptr) {
    return "";
  }
  return "(" + util::EscapeUnprintable(found->Reason) + ")";
}

}  // namespace

util::Status CmdUpdate(const Args& args) {
  FlagSet fs("update");
  const bool& check =
      fs.Bool("check", false, "only report whether an update is available");
  const bool& force = fs.Bool(
      "force", false, "replace the binary even when it already looks current");
  const std::string& server = fs.String(
      "server",
      "",
      "download from this Pallmark site instead of the configured server");
  const std::string& config_flag =
      fs.String("config", "", "config file location");
  // Whatever follows the flags is ignored.
  if (auto st = fs.Parse(args); !st) {
    return st;
  }

  // Its package manager updates a packaged program, whatever is asked here.
  if (auto exe = selfupdate::Executable();
      exe && selfupdate::PackageManaged(*exe)) {
    return util::Errorf("%w — update the package instead",
                        util::Err(selfupdate::kErrPackageManaged));
  }
  const selfupdate::Client client =
      selfupdate::New(updateSource(config_flag, server));
  std::cout << "Source:  " << client.URL("") << '\n';
  // Even --check asks nothing of a site releases may not come from.
  if (auto st = selfupdate::CheckSource(client.BaseURL); !st) {
    return st;
  }
  // Ctrl+C, a termination request or a closed console cuts the download
  // short; the installation then deletes its partial file on the way out.
  platform::SignalContext signals{util::Context()};
  const util::Context& ctx = signals.context();
  auto latest = client.Latest(ctx);
  if (!latest) {
    return util::Errorf("check the latest version: %w", latest.error());
  }
  std::cout << "Current: " << Version() << '\n';
  std::cout << "Latest:  " << latest->Version << '\n';

  if (!force) {
    if (Version() == "dev") {
      std::cout << "This is a development build — not overwriting it (use "
                   "--force to anyway).\n";
      return util::Ok();
    }
    if (selfupdate::Compare(latest->Version, Version()) <= 0) {
      std::cout << "Already up to date.\n";
      return util::Ok();
    }
  }
  // A release the worker rolled back is skipped by automatic updates only:
  // asked for by hand, it is installed.
  auto exe = selfupdate::Executable();
  if (const std::string why = rolledBackReason(exe, latest->Version);
      !why.empty()) {
    std::cout << "This release was rolled back here before " << why
              << (check ? "; automatic updates skip it.\n"
                        : "; installing it as asked.\n");
  }
  if (check) {
    std::cout << "Update available — run `pm-client update` to install it.\n";
    return util::Ok();
  }

  if (!exe) {
    return exe.error();
  }
  if (auto st = selfupdate::CheckReplaceable(*exe); !st) {
    return st;
  }
  std::cout << "Downloading " << client.URL(selfupdate::AssetName()) << "… "
            << std::flush;
  if (auto st = client.Install(ctx, *latest, *exe); !st) {
    std::cout << "failed\n";
    return st;
  }
  std::cout << (latest->Signed ? "done, signature and checksum verified\n"
                               : "done, checksum verified\n");
  // The program now in place never installs these; a failure leaves entries
  // it ignores.
  (void)selfupdate::ForgetRolledBackUpTo(*exe, latest->Version);
  std::cout << "Updated " << *exe << " to " << latest->Version << '\n';
  std::cout << "Restart any running `pm-client run` loop to pick it up.\n";
  return util::Ok();
}

}  // namespace pm::cli

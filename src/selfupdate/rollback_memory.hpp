#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The releases that were installed beside an executable and rolled back
// because they did not come up, kept in a small file beside it so that a
// worker started afresh (a service restart, a reboot, the logon task) does
// not install them again.
namespace pm::selfupdate {

// Appended to the executable's path: the file of its rolled-back releases
// (for /home/u/.local/bin/pm-client: pm-client.rolled-back). Only the
// self-update of that executable writes there, as it does its ".old".
inline constexpr std::string_view kRolledBackSuffix = ".rolled-back";
// A larger file is not one of ours and is ignored.
inline constexpr std::size_t kMaxRolledBackBytes = std::size_t{16} << 10;
// How many releases the file keeps, the latest rolled back first; an older
// one beyond that goes.
inline constexpr std::size_t kMaxRolledBackReleases = 8;

// A release that was installed and rolled back.
struct RolledBackRelease {
  std::string Version;  // the site's version text of the release
  std::string Reason;   // why it did not come up, as logged then
};

// The path of the file of `exe`'s rolled-back releases.
std::string RolledBackFile(const std::string& exe);

// The releases rolled back beside `exe`, the latest first; none when the
// file is missing. Fails, naming the file, when it is there but is not one
// of ours: a folder, larger than kMaxRolledBackBytes, not our JSON, or a
// release without a version or with one or a reason too long to be ours.
util::Result<std::vector<RolledBackRelease>> ReadRolledBack(
    const std::string& exe);

// Adds `release` to the file of `exe`, first, in place of an earlier entry
// of the same version, keeping at most kMaxRolledBackReleases. The file is
// replaced atomically (a crash leaves the old one or the new one). An
// unreadable file is replaced by one that holds `release` only.
util::Status RememberRolledBack(const std::string& exe,
                                const RolledBackRelease& release);

// Drops from the file of `exe` the releases whose version is not newer than
// `version` (Compare), which the updater of a program of that version never
// installs anyway; removes the file when none is left. Leaves an unreadable
// file as it is. Ok when there is no file.
util::Status ForgetRolledBackUpTo(const std::string& exe,
                                  const std::string& version);

// The release among `releases` whose version equals `version` (Compare),
// or nullptr.
const RolledBackRelease* FindRolledBack(
    const std::vector<RolledBackRelease>& releases, const std::string& version);

}  // namespace pm::selfupdate

#include "selfupdate/install.hpp"

#include "platform/build_target.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "selfupdate/asset.hpp"
#include "selfupdate/manifest.hpp"
#include "selfupdate/release.hpp"
#include "selfupdate/trial_run.hpp"
#include "selfupdate/version.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace pm::selfupdate {
namespace {

constexpr int kTempMode = 0600;
constexpr int kExecutableMode = 0755;

// The folder part of `path` ("." when it names none).
std::string dirOf(const std::string& path) {
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string::npos) {
    return ".";
  }
  if (sep == 0) {
    return path.substr(0, 1);
  }
  return path.substr(0, sep);
}

// The start of this process's temporary file names: the owner's id lets a
// later installation tell a leftover from a download in progress.
std::string ownTempPrefix() {
  return std::string(kUpdateTempPrefix) +
         std::to_string(platform::ProcessID()) + "-";
}

// A leftover of the older naming, without owner, is surely out of use after
// this long: a download is cut off after 300 seconds.
constexpr auto kOwnerlessTempAge = std::chrono::hours(1);

// Deletes the temporary files in `dir` that installations killed on the
// way (a closed console, Ctrl+C) left behind and that no process still
// writes: those of a process that is gone, and ownerless old ones.
void removeLeftoverTemps(const std::string& dir) {
  auto names = platform::ListDir(dir);
  if (!names) {
    return;
  }
  const long self = platform::ProcessID();
  for (const std::string& name : *names) {
    if (!util::HasPrefix(name, kUpdateTempPrefix)) {
      continue;
    }
    const std::string_view rest =
        std::string_view(name).substr(kUpdateTempPrefix.size());
    const std::string path = platform::JoinPath(dir, name);
    auto info = platform::Stat(path);
    if (!info || info->is_dir) {
      continue;
    }
    const auto dash = rest.find('-');
    bool gone = false;
    if (dash == std::string_view::npos) {
      gone = util::ParseDecimal(rest).has_value() &&
             std::chrono::system_clock::now() - info->mtime >
                 std::chrono::duration_cast<platform::FileTime::duration>(
                     kOwnerlessTempAge);
    } else {
      const auto owner = util::ParseDecimal(rest.substr(0, dash));
      gone = owner && util::ParseDecimal(rest.substr(dash + 1)) &&
             *owner != self && *owner <= std::numeric_limits<long>::max() &&
             !platform::ProcessRunningSince(static_cast<long>(*owner),
                                            info->mtime);
    }
    if (gone) {
      (void)platform::Remove(path);
    }
  }
}

// The host of an absolute URL, lower-cased, without user information, port
// or IPv6 brackets.
std::string hostOf(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return {};
  }
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    rest.remove_prefix(at + 1);
  }
  if (!rest.empty() && rest.front() == '[') {
    return util::ToLower(rest.substr(1, rest.find(']') - 1));
  }
  return util::ToLower(rest.substr(0, rest.find(':')));
}

// 127.0.0.0/8 written as four decimal parts.
bool isLoopbackV4(std::string_view host) {
  int parts = 0;
  int first = -1;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    int value = 0;
    const auto [end, ec] =
        std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
        value < 0 || value > 255) {
      return false;
    }
    if (parts++ == 0) {
      first = value;
    }
    if (dot == std::string_view::npos) {
      break;
    }
    host.remove_prefix(dot + 1);
  }
  return parts == 4 && first == 127;
}

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    host.remove_suffix(1);  // the fully qualified spelling "localhost."
  }
  return host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" ||
         isLoopbackV4(host);
}

}  // namespace

util::Status CheckSource(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::string_view scheme = scheme_end == std::string_view::npos
                                      ? std::string_view()
                                      : url.substr(0, scheme_end);
  const bool well_formed =
      !scheme.empty() &&
      std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
              .find(scheme.front()) != std::string_view::npos &&
      scheme.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyz"
          "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") == std::string_view::npos;
  if (!well_formed) {
    return util::Errorf(
        "refusing to install from %q — the address names no scheme, and "
        "without one it would be fetched over plain http; use https://",
        url);
  }
  const std::string lower = util::ToLower(scheme);
  if (lower != "https" && lower != "http") {
    return util::Errorf(
        "refusing to install from %q — releases come only over https://", url);
  }
  const std::string host = hostOf(url);
  if (host.empty()) {
    return util::Errorf(
        "refusing to install from %q — the address names no host", url);
  }
  // A loopback server cannot be reached from outside the machine.
  if (lower == "http" && !isLoopbackHost(host)) {
    return util::Errorf(
        "refusing to install from %s over plain http — the binary and its "
        "checksum would travel unauthenticated; use https://",
        url);
  }
  return util::Ok();
}

util::Status Client::Install(const util::Context& ctx,
                             const Release& release,
                             const std::string& exe,
                             bool keep_previous) const {
  const std::string asset = AssetName();
  if (!Keys.empty() && !release.Signed) {
    return util::Errorf(
        "%s: this build installs only a release signed with its keys — %w",
        BaseURL,
        util::Err(kErrBadSignature));
  }
  // A signed release names its program's size and digest; otherwise the
  // checksum file is all there is.
  const ManifestFile* entry =
      release.Signed ? release.Signed->File(asset) : nullptr;
  const auto listed = release.Sums.find(asset);
  if (release.Signed ? entry == nullptr : listed == release.Sums.end()) {
    return util::Errorf("%s serves no pm-client binary for %s/%s",
                        BaseURL,
                        platform::BuildSystem(),
                        platform::BuildArch());
  }
  // The checksum comes from the same server as the binary; only TLS makes
  // it mean anything.
  if (auto st = CheckSource(BaseURL); !st) {
    return st;
  }
  const std::string dir = dirOf(exe);
  auto free = FreeSpace(dir);
  if (!free) {
    return free.error();
  }
  const std::uint64_t room =
      *free > kKeepFreeBytes ? *free - kKeepFreeBytes : 0;
  const std::string& digest = entry != nullptr ? entry->Sha256 : listed->second;
  auto size_mismatch = [&](std::uint64_t got) {
    return util::Errorf("%s: size mismatch: %s says %d bytes, got %d",
                        asset,
                        kManifestName,
                        entry->Size,
                        got);
  };
  auto write = [&](platform::File& file) -> util::Status {
    std::uint64_t written = 0;
    auto st = Download(
        ctx, asset, digest, [&](std::string_view piece) -> util::Status {
          written += piece.size();
          if (entry != nullptr && written > entry->Size) {
            return size_mismatch(written);
          }
          if (written > room) {
            return util::Errorf(
                "not enough free space in %s for the update — %d bytes "
                "free, of which %d must stay free",
                dir,
                *free,
                kKeepFreeBytes);
          }
          return file.Write(piece);
        });
    if (st && entry != nullptr && written != entry->Size) {
      return size_mismatch(written);
    }
    return st;
  };
  // A program that cannot start here, or is not the release announced, would
  // leave no working program behind, or one that installs the same release
  // again at every start.
  auto try_it = [&](const std::string& temp) -> util::Status {
    auto said = Trial(ctx, temp);
    if (!said) {
      return said.error();
    }
    if (Compare(*said, release.Version) != 0) {
      return util::Error::WithDetail(
          util::Errorf("%s announces version %s but its binary is version %s",
                       URL("version.txt"),
                       release.Version,
                       *said)
              .Message(),
          BrokenRelease{});
    }
    return util::Ok();
  };
  return Replace(exe, write, try_it, keep_previous);
}

util::Status Replace(const std::string& target,
                     const FileWriter& write,
                     const FileCheck& check,
                     bool keep_previous) {
  return detail::ReplaceWithCrash(target, write, check, nullptr, keep_previous);
}

std::string PreviousProgram(const std::string& exe) {
  if (!platform::RunningProgramFileLocked()) {
    return exe + ".old";
  }
  // The installing process runs from the file it puts aside (or, after an
  // update by hand, from an earlier one it still holds), so no other
  // living installation takes this name.
  return exe + ".old-" + std::to_string(platform::ProcessID());
}

void RemoveLeftoverPrevious(const std::string& exe) {
  if (!platform::RunningProgramFileLocked()) {
    return;
  }
  auto info = platform::Stat(exe);
  if (!info || info->is_dir) {
    return;
  }
  const std::string dir = dirOf(exe);
  auto names = platform::ListDir(dir);
  if (!names) {
    return;
  }
  const auto sep = exe.find_last_of("/\\");
  // Windows names files without regard to letter case.
  const std::string old =
      util::ToLower(sep == std::string::npos ? exe : exe.substr(sep + 1)) +
      ".old";
  const long self = platform::ProcessID();
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    const std::string lower = util::ToLower(name);
    if (!util::HasPrefix(lower, old)) {
      continue;
    }
    const std::string_view rest = std::string_view(lower).substr(old.size());
    if (!rest.empty()) {
      // An installation of a process still running may need its previous
      // program for a rollback, even when no process runs from that file
      // (it replaced a program another process had installed). A recycled
      // id only keeps the file until that process ends; our own id is one
      // (this process installs only after this call).
      const auto owner = util::HasPrefix(rest, "-")
                             ? util::ParseDecimal(rest.substr(1))
                             : std::nullopt;
      if (!owner || *owner > std::numeric_limits<long>::max() ||
          (static_cast<long>(*owner) != self &&
           platform::ProcessRunningSince(static_cast<long>(*owner), now))) {
        continue;
      }
    }
    // Refused while a program runs from it: a waiting worker of the chain
    // whose update put it aside.
    (void)platform::Remove(platform::JoinPath(dir, name));
  }
}

util::Status RollBack(const std::string& exe) {
  const std::string old = PreviousProgram(exe);
  auto info = platform::Stat(old);
  if (!info) {
    return util::Errorf("no previous program to go back to: %w", info.error());
  }
  if (info->is_dir) {
    return util::Errorf("no previous program to go back to: %s is a folder",
                        old);
  }
  // One rename that replaces the failed program, which has ended (on Windows
  // nothing may run from it): should it fail, that program stays, rather
  // than no program at all.
  return platform::Rename(old, exe);
}

void DropPrevious(const std::string& exe) {
  (void)platform::Remove(PreviousProgram(exe));
}

namespace detail {

util::Status ReplaceWithCrash(
    const std::string& target,
    const FileWriter& write,
    const FileCheck& check,
    const std::function<bool(ReplaceStep)>& crash_after,
    bool keep_previous) {
  auto crashed = [&](ReplaceStep step) {
    return crash_after && crash_after(step);
  };
  const auto crash = util::Error::New("replace: stopped as if killed");

  removeLeftoverTemps(dirOf(target));
  auto file =
      platform::CreateTemp(dirOf(target), ownTempPrefix(), "", kTempMode);
  if (!file) {
    return file.error();
  }
  const std::string temp = (*file)->path();
  // Removes the temporary file on every way out, except after a simulated
  // crash, which leaves it as a killed process would.
  class RemoveTemp {
   public:
    explicit RemoveTemp(const std::string& temp_path) : path(temp_path) {}
    ~RemoveTemp() {
      if (!keep) {
        (void)platform::Remove(path);
      }
    }
    RemoveTemp(const RemoveTemp&) = delete;
    RemoveTemp& operator=(const RemoveTemp&) = delete;
    void Keep() { keep = true; }

   private:
    const std::string& path;
    bool keep = false;
  } remove_temp(temp);

  if (auto st = write(**file); !st) {
    (void)(*file)->Close();
    return st;
  }
  if (crashed(ReplaceStep::kTempWritten)) {
    remove_temp.Keep();
    return crash;
  }
  // On disk before the rename makes it the program, so a power cut cannot
  // leave an empty executable in place.
  if (auto st = (*file)->Sync(); !st) {
    (void)(*file)->Close();
    return st;
  }
  if (auto st = (*file)->Close(); !st) {
    return st;
  }
  if (auto st = platform::Chmod(temp, kExecutableMode); !st) {
    return st;
  }
  if (crashed(ReplaceStep::kTempReady)) {
    remove_temp.Keep();
    return crash;
  }
  if (check) {
    if (auto st = check(temp); !st) {
      return st;
    }
  }

  const std::string old = PreviousProgram(target);
  // A missing target beside a previous program is what an installation
  // killed between the two renames leaves: that is then the only copy of
  // the program and must stay (the rename below fails and reports it).
  auto info = platform::Stat(target);
  if (info || !util::Is(info.error(), platform::kErrNotExist)) {
    RemoveLeftoverPrevious(target);
    (void)platform::Remove(old);
  }
  if (crashed(ReplaceStep::kOldRemoved)) {
    remove_temp.Keep();
    return crash;
  }
  if (auto st = platform::Rename(target, old); !st) {
    return st;
  }
  if (crashed(ReplaceStep::kMovedAside)) {
    remove_temp.Keep();
    return crash;
  }
  if (auto st = platform::Rename(temp, target); !st) {
    (void)platform::Rename(old, target);
    return st;
  }
  if (crashed(ReplaceStep::kMovedIn)) {
    remove_temp.Keep();
    return crash;
  }
  // Fails while a program still runs from it on some systems; a later
  // start removes it then.
  if (!keep_previous) {
    (void)platform::Remove(old);
  }
  if (crashed(ReplaceStep::kOldDeleted)) {
    return crash;
  }
  return util::Ok();
}

}  // namespace detail

std::string ExecutableAt(const std::string& path) {
  auto resolved = platform::ResolveSymlinks(path);
  return resolved ? *resolved : path;
}

bool PackageManaged(const std::string& exe) {
  return platform::Stat(dirOf(exe) + "/" + std::string(kPackageMarker))
      .has_value();
}

util::Status CheckReplaceable(const std::string& exe) {
  // Also for root, who could write the file: the package manager that owns
  // it would later find it changed behind its back.
  if (PackageManaged(exe)) {
    return util::Err(kErrPackageManaged);
  }
  const std::string dir = dirOf(exe);
  // A real file, not a permission check: only creating one tells the truth
  // on every system (ACLs, read-only mounts, root).
  auto probe = platform::CreateTemp(dir, ownTempPrefix(), "", kTempMode);
  if (!probe) {
    return util::Errorf("%s is not writable: %w", dir, probe.error());
  }
  const std::string path = (*probe)->path();
  (void)(*probe)->Close();
  (void)platform::Remove(path);
  return util::Ok();
}

util::Result<std::string> Executable() {
  auto path = platform::ExecutablePath();
  if (!path) {
    return path.error();
  }
  return ExecutableAt(*path);
}

}  // namespace pm::selfupdate

#pragma once

#include "platform/files.hpp"
#include "util/result.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace pm::selfupdate {

// The name start of the temporary file a new executable is written to,
// beside the one it replaces; the writing process's id, a "-" and random
// digits follow.
inline constexpr std::string_view kUpdateTempPrefix = ".pm-client-update-";

// Fills the fresh, empty temporary file it is given.
using FileWriter = std::function<util::Status(platform::File& file)>;
// Judges the complete temporary file at `path` before it replaces anything.
using FileCheck = std::function<util::Status(const std::string& path)>;

// Replaces the file at `target` by what `write` puts into a new temporary
// file in the same folder (created exclusively, mode 0600, made 0755 before
// the swap), once `check` (when given) has accepted that file, closed and
// executable, under its temporary name. First it deletes the temporary
// files that earlier installations left in that folder and no running
// process owns, and the previous programs RemoveLeftoverPrevious deletes.
// The previous file is moved to PreviousProgram(target) and deleted
// afterwards when possible (a running program's image may refuse that until
// a later start). Every failure, the check's included, leaves `target` as it
// was; the temporary file never outlives the call except as the new
// `target`.
// With `keep_previous` the previous file stays as PreviousProgram(target),
// for RollBack, until DropPrevious or a later installation.
util::Status Replace(const std::string& target,
                     const FileWriter& write,
                     const FileCheck& check = nullptr,
                     bool keep_previous = false);

// Where an installation by this process puts the program it replaces at
// `exe`: `exe` + ".old"; where a running program's file cannot be deleted
// nor replaced (platform::RunningProgramFileLocked), `exe` + ".old-" and
// this process's id, since the workers that earlier updates of the same
// chain replaced still wait, each running from the file its update put
// aside.
std::string PreviousProgram(const std::string& exe);

// Where a running program's file cannot be deleted (Windows), deletes the
// previous programs that installations left beside `exe` and that no process
// needs any more: those named for a process that has ended (PreviousProgram
// of another process), and an `exe` + ".old" of earlier releases; each only
// when the system lets it go, which it does not while a program runs from
// it. Nothing when `exe` is missing (a previous program may then be the only
// copy), nor where the system deletes a running program's file like any
// other (POSIX: an installation removes its previous program itself).
// Ignores failure. Called by each worker's start and each installation.
void RemoveLeftoverPrevious(const std::string& exe);

// Puts the previous program that an installation with `keep_previous` by
// this process kept (PreviousProgram(exe)) back in place of `exe`, in one
// rename. Fails, leaving `exe` as it is, when there is none or it cannot
// take its place.
util::Status RollBack(const std::string& exe);

// Deletes the previous program an installation by this process kept beside
// `exe`, ignoring failure (a program still running from it may hold it; a
// later start deletes it then).
void DropPrevious(const std::string& exe);

// The running program's executable with symbolic links resolved; the
// platform's path unresolved when resolution fails.
util::Result<std::string> Executable();

// `path` with symbolic links resolved, or `path` itself when that fails.
std::string ExecutableAt(const std::string& path);

// Found through wrapping: the executable came with a system package, which
// owns the file and its updates.
inline constexpr util::ErrorKind kErrPackageManaged{
    "pm-client is managed by the package manager"};

// The marker a system package installs, relative to the executable's folder
// (for /usr/bin/pm-client: /usr/share/pm-client/package-managed).
inline constexpr std::string_view kPackageMarker =
    "../share/pm-client/package-managed";

// True when the package marker (kPackageMarker) exists beside `exe`.
bool PackageManaged(const std::string& exe);

// Ok when Replace can put a new file in place of `exe`. Fails with
// kErrPackageManaged when PackageManaged, else with the error of creating
// (and at once removing) a temporary file in the executable's folder, e.g. a
// permission error. Touches nothing else.
util::Status CheckReplaceable(const std::string& exe);

// Ok when releases may be installed from the site at `url`: an https://
// address, or http:// to a loopback host (127.0.0.0/8, ::1, localhost),
// schemes in any letter case. Anything else fails with the reason, quoting
// `url`: plain http:// to another host (a binary fetched that way could have
// been swapped on the wire together with its checksum), an address without
// a scheme (which the HTTP library would take as plain http), another scheme,
// or no host. Makes no request.
util::Status CheckSource(std::string_view url);

namespace detail {

// The points of Replace after which a crash can leave files behind, in order.
enum class ReplaceStep {
  kTempWritten,  // the temporary file holds the new executable
  kTempReady,    // closed and made executable
  kOldRemoved,   // a leftover PreviousProgram(target) is gone
  kMovedAside,   // target is now PreviousProgram(target)
  kMovedIn,      // the temporary file is now target
  kOldDeleted,   // PreviousProgram(target) is gone
};

// Replace, calling `crash_after` after each step; when it returns true,
// Replace stops at once and leaves every file as it is, the way a process
// killed there would. For tests.
util::Status ReplaceWithCrash(
    const std::string& target,
    const FileWriter& write,
    const FileCheck& check,
    const std::function<bool(ReplaceStep)>& crash_after,
    bool keep_previous = false);

}  // namespace detail

}  // namespace pm::selfupdate

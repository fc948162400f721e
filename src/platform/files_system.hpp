#pragma once

// Private to src/platform: what files_posix.cpp and files_win32.cpp provide
// for the shared file code in files.cpp. Never include it from outside this
// folder.

#include "platform/files.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace pm::platform {

// How OpenForWriting treats an existing file.
enum class Creation {
  kTruncate,   // emptied
  kExclusive,  // refused: wraps kErrExist
};

// Opens `path` for writing, creating it with permission bits `mode`. Errors
// read "open <path>: <reason>". The handle is not inherited by children.
util::Result<std::unique_ptr<File>> OpenForWriting(const std::string& path,
                                                   Creation how,
                                                   int mode);

// `path` itself when it is no symbolic link (or does not exist), else the
// file it finally leads to, so that a rewrite replaces the target and the
// link stays.
util::Result<std::string> FollowLinks(const std::string& path);

// The folder part of `path` ("." when it has none), keeping a root's
// separator; and the last element.
std::string DirName(const std::string& path);
std::string BaseName(const std::string& path);

// Puts the complete, closed file `tmp` in place of `target` with permission
// bits `mode`, so that `target` is at every moment either the old file or
// the new one, and the swap survives a crash. Errors name the step.
util::Status MoveIntoPlace(const std::string& tmp,
                           const std::string& target,
                           int mode);

// An unpredictable number from the system's random source, for the names of
// temporary files (a time and the process id mixed when that source fails).
// Not std::random_device: in a Linux release, which carries libstdc++
// inside, that would bind the program to glibc 2.36 (arc4random).
std::uint64_t RandomSeed();

}  // namespace pm::platform

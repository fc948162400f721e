#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// File operations that the standard library lacks or throws on. Paths are
// UTF-8. Modes are POSIX permission bits, applied where the platform has them.
namespace pm::platform {

// Found through wrapping: the path exists already (exclusive creation).
inline constexpr util::ErrorKind kErrExist{"file already exists"};
// Found through wrapping: the path does not exist.
inline constexpr util::ErrorKind kErrNotExist{"no such file or directory"};

using FileTime = std::chrono::system_clock::time_point;

struct FileInfo {
  bool is_dir = false;
  std::uint64_t size = 0;
  FileTime mtime;
};

// An open, writable file; closed on destruction (errors then ignored).
class File {
 public:
  virtual ~File() = default;
  virtual util::Status Write(std::string_view data) = 0;
  // Flushes to disk (fsync); used before a rename that must not lose data.
  virtual util::Status Sync() = 0;
  virtual util::Status Close() = 0;
  [[nodiscard]] virtual const std::string& path() const = 0;
};

// Reads the whole file. Errors name the path and wrap kErrNotExist when
// missing.
util::Result<std::string> ReadFile(const std::string& path);
// Reads at most the first `max_bytes` bytes of the file; as ReadFile
// otherwise.
util::Result<std::string> ReadFilePrefix(const std::string& path,
                                         std::size_t max_bytes);
// Creates or truncates `path` and writes `data`; `mode` applies on creation.
util::Status WriteFile(const std::string& path,
                       std::string_view data,
                       int mode);
// Replaces `path` (after resolving symbolic links, so a link stays a link)
// through a synced temporary file beside it and a rename, so a failure never
// leaves a damaged or empty file. The result has permission bits `mode`.
util::Status WriteFileAtomic(const std::string& path,
                             std::string_view data,
                             int mode);
// Creates `path` exclusively for writing; wraps kErrExist when it exists.
util::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path,
                                                    int mode);
// Creates a new file in `dir` named `prefix` + random digits + `suffix`,
// exclusively, with `mode`.
util::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir,
                                               std::string_view prefix,
                                               std::string_view suffix,
                                               int mode);
// Creates `path` and missing parents with `mode`; an existing folder is fine.
util::Status MkdirAll(const std::string& path, int mode);
// Creates the one folder `path` with `mode`; wraps kErrExist when anything
// is there already, a link included.
util::Status MkdirExclusive(const std::string& path, int mode);
// Status of `path` (following links); wraps kErrNotExist when missing.
util::Result<FileInfo> Stat(const std::string& path);
util::Status Remove(const std::string& path);
// Removes `path` and, for a folder, everything below it; links are removed,
// never followed. A missing path is fine.
util::Status RemoveAll(const std::string& path);
// The names (not paths) of the entries of the folder `dir`, in no fixed
// order; wraps kErrNotExist when the folder is missing.
util::Result<std::vector<std::string>> ListDir(const std::string& dir);
// Renames, replacing an existing `to` where the platform allows it.
util::Status Rename(const std::string& from, const std::string& to);
// True where the file a running program was started from may be renamed but
// neither deleted nor replaced until every process running from it has ended
// (Windows); false where it goes like any other file (POSIX).
bool RunningProgramFileLocked();
// Renames, failing (wrapping kErrExist) when `to` exists; atomic, so of two
// such renames onto one name only one succeeds.
util::Status RenameNoReplace(const std::string& from, const std::string& to);
// Sets the file's modification time to now.
util::Status Touch(const std::string& path);
util::Status Chmod(const std::string& path, int mode);
// `path` with every symbolic link resolved.
util::Result<std::string> ResolveSymlinks(const std::string& path);
// The bytes this user may still write to the file system that holds the
// folder `dir`.
util::Result<std::uint64_t> FreeSpace(const std::string& dir);

}  // namespace pm::platform

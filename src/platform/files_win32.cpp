#include "platform/files.hpp"
#include "platform/files_system.hpp"
#include "platform/paths.hpp"
#include "platform/windows_support.hpp"

#include <bcrypt.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

namespace pm::platform {
namespace {

using win::Handle;
using win::PathError;
using win::Widen;

// Windows has no permission bits. As with the usual C runtimes, a mode
// without the owner's write bit makes the file read-only; the rest is
// ignored.
DWORD CreateAttributes(int mode) {
  // The owner's write bit is octal 0200: mode 0644 has it and gives a normal file, 0444 lacks it
  // and gives a read-only one. The attribute does not bind the handle that creates the file, so
  // its content can still be written.
  return (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// Deleting and renaming an open file must work (a lock file, a log being
// replaced), as on POSIX; hence every handle shares delete access.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WinFile final : public File {
 public:
  WinFile(Handle h, std::string path)
      : handle(std::move(h)), filePath(std::move(path)) {}

  util::Status Write(std::string_view data) override {
    while (!data.empty()) {
      // WriteFile counts in a 32-bit DWORD, which a larger size would not fit, so 2.5 GiB goes out
      // as 1, 1 and 0.5 GiB. It may also take less than offered; the loop then offers the rest.
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(data.size(), 1U << 30));
      DWORD written = 0;
      if (!::WriteFile(handle.get(), data.data(), chunk, &written, nullptr)) {
        return PathError("write", filePath, ::GetLastError());
      }
      data.remove_prefix(written);
    }
    return util::Ok();
  }

  // Needs the open handle, so it has to come before Close. WriteFile alone may leave the data in
  // the system's cache.
  util::Status Sync() override {
    if (!::FlushFileBuffers(handle.get())) {
      return PathError("sync", filePath, ::GetLastError());
    }
    return util::Ok();
  }

  util::Status Close() override {
    if (!handle.valid()) {
      return util::Ok();
    }
    // Release gives the handle up first, so a second Close returns Ok and nothing closes the same
    // value twice, even when this call fails.
    if (!::CloseHandle(handle.Release())) {
      return PathError("close", filePath, ::GetLastError());
    }
    return util::Ok();
  }

  [[nodiscard]] const std::string& path() const override { return filePath; }

 private:
  Handle handle;
  std::string filePath;
};

// The final path of an open handle, without the "\\?\" prefix that
// GetFinalPathNameByHandleW puts in front.
util::Result<std::string> FinalPath(const std::string& path) {
  // An access of 0 is enough to ask for the name, and backup semantics let CreateFileW open
  // folders. Links are followed because FILE_FLAG_OPEN_REPARSE_POINT is not given; one whose
  // target is missing fails here.
  Handle h(::CreateFileW(Widen(path).c_str(),
                         0,
                         kShareAll,
                         nullptr,
                         OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  if (!h.valid()) {
    return PathError("realpath", path, ::GetLastError());
  }
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::GetFinalPathNameByHandleW(h.get(),
                                    buf.data(),
                                    static_cast<DWORD>(buf.size()),
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      return PathError("realpath", path, ::GetLastError());
    }
    // On success the length excludes the terminating zero; when the buffer is too small, it
    // includes it. For a path of 300 characters the first call, with room for 260, returns 301;
    // the buffer grows to that and the second call returns 300.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  std::string out = win::Narrow(buf);
  // The UNC form must be tested first, since the shorter prefix matches it too and would leave
  // "UNC\server".
  if (out.starts_with("\\\\?\\UNC\\")) {
    out.erase(2, 6);  // "\\?\UNC\server" -> "\\server"
  } else if (out.starts_with("\\\\?\\")) {
    out.erase(0, 4);
  }
  return out;
}

}  // namespace

// Either separator counts: "C:\a\b" gives "C:\a", "C:/a" gives "C:/" and "a" gives ".".
std::string DirName(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) {
    return ".";
  }
  // Keep the root's separator ("C:\", "\").
  if (sep == 0 || (sep == 2 && path[1] == ':')) {
    // Without its separator, "C:" would mean the current folder of that drive, not the root.
    return path.substr(0, sep + 1);
  }
  return path.substr(0, sep);
}

std::string BaseName(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

util::Result<std::string> FollowLinks(const std::string& path) {
  // This describes the link itself, not its target, so the reparse flag shows whether there is
  // something to follow. If the query fails for whatever reason, the path is returned unchanged
  // and no error is reported.
  const DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  return FinalPath(path);
}

util::Status MoveIntoPlace(const std::string& tmp,
                           const std::string& target,
                           int mode) {
  // MoveFileEx rather than the C runtime's rename, which will not replace an
  // existing file on Windows; write-through makes the rename durable.
  if (!::MoveFileExW(Widen(tmp).c_str(),
                     Widen(target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return PathError("rename", target, ::GetLastError());
  }
  // This step comes after the rename, so if it fails, an error is returned although the target
  // already holds the new content.
  if ((mode & 0200) == 0) {
    return Chmod(target, mode);
  }
  return util::Ok();
}

// CREATE_NEW tests and creates in one step, so of two processes asking for the same kExclusive
// name just one succeeds. CREATE_ALWAYS empties an existing file at once, before the first write.
util::Result<std::unique_ptr<File>> OpenForWriting(const std::string& path,
                                                   Creation how,
                                                   int mode) {
  // No security attributes: the handle is not inheritable, so children
  // started meanwhile never hold it.
  Handle h(
      ::CreateFileW(Widen(path).c_str(),
                    GENERIC_WRITE,
                    kShareAll,
                    nullptr,
                    how == Creation::kExclusive ? CREATE_NEW : CREATE_ALWAYS,
                    CreateAttributes(mode),
                    nullptr));
  if (!h.valid()) {
    return PathError("open", path, ::GetLastError());
  }
  return std::unique_ptr<File>(std::make_unique<WinFile>(std::move(h), path));
}

util::Result<std::string> ReadFile(const std::string& path) {
  return ReadFilePrefix(path, std::string::npos);
}

util::Result<std::string> ReadFilePrefix(const std::string& path,
                                         std::size_t max_bytes) {
  Handle h(::CreateFileW(Widen(path).c_str(),
                         GENERIC_READ,
                         kShareAll,
                         nullptr,
                         OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valid()) {
    return PathError("open", path, ::GetLastError());
  }
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    DWORD got = 0;
    const auto want =
        static_cast<DWORD>(std::min(sizeof buf, max_bytes - out.size()));
    if (!::ReadFile(h.get(), buf, want, &got, nullptr)) {
      return PathError("read", path, ::GetLastError());
    }
    if (got == 0) {
      break;
    }
    out.append(buf, got);
  }
  return out;
}

// Missing parents are made by recursion before the folder itself. For "C:\a\b" with neither folder
// there, the inner call stops at the drive and creates "C:\a", then the outer one adds "b". The
// mode is handed down but has no effect here.
util::Status MkdirAll(const std::string& path, int mode) {
  const DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return util::Ok();
    }
    return PathError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string trimmed = path;
  // With its trailing separator left on, "a\b\" would have "a\b" as its parent. "C:\" keeps its
  // own, being three characters with a colon second.
  while (trimmed.size() > 1 && IsPathSeparator(trimmed.back()) &&
         !(trimmed.size() == 3 && trimmed[1] == ':')) {
    trimmed.pop_back();
  }
  const auto sep = trimmed.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0) {
    std::string parent = trimmed.substr(0, sep);
    // A drive ("C:") or the root of a share exists or cannot be made.
    const bool is_drive = parent.size() == 2 && parent[1] == ':';
    if (!is_drive && !parent.empty() && !IsPathSeparator(parent.back())) {
      if (auto st = MkdirAll(parent, mode); !st) {
        return st;
      }
    }
  }
  if (!::CreateDirectoryW(Widen(trimmed).c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    // Another process may have created it meanwhile.
    const DWORD now = ::GetFileAttributesW(Widen(trimmed).c_str());
    if (now != INVALID_FILE_ATTRIBUTES &&
        (now & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return util::Ok();
    }
    return PathError("mkdir", path, err);
  }
  return util::Ok();
}

util::Result<FileInfo> Stat(const std::string& path) {
  const std::wstring wpath = Widen(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(wpath.c_str(), GetFileExInfoStandard, &data)) {
    return PathError("stat", path, ::GetLastError());
  }
  FileInfo info;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link: report what it leads to, as stat does.
    Handle h(::CreateFileW(wpath.c_str(),
                           0,
                           kShareAll,
                           nullptr,
                           OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr));
    BY_HANDLE_FILE_INFORMATION bh{};
    if (!h.valid() || !::GetFileInformationByHandle(h.get(), &bh)) {
      return PathError("stat", path, ::GetLastError());
    }
    info.is_dir = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The size comes as two 32-bit halves: high 1 and low 5 make 4294967301. The cast must come
    // before the shift, since shifting a 32-bit value by 32 is undefined.
    info.size =
        (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.mtime = win::FromFileTime(bh.ftLastWriteTime);
    return info;
  }
  info.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
              data.nFileSizeLow;
  info.mtime = win::FromFileTime(data.ftLastWriteTime);
  return info;
}

// Takes files and empty folders alike by trying one call after the other.
util::Status Remove(const std::string& path) {
  const std::wstring wpath = Widen(path);
  if (::DeleteFileW(wpath.c_str())) {
    return util::Ok();
  }
  // Kept because the later calls overwrite it; this is the code reported when nothing succeeds.
  const DWORD err = ::GetLastError();
  if (::RemoveDirectoryW(wpath.c_str())) {
    return util::Ok();
  }
  // A read-only file cannot be deleted until the attribute is gone, where
  // POSIX needs only write access to the folder.
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (err == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES &&
      (attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
      (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    // If the second delete fails as well, the old attributes are put back, so that the file stays
    // read-only as it was.
    if (::SetFileAttributesW(
            wpath.c_str(),
            attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
      if (::DeleteFileW(wpath.c_str())) {
        return util::Ok();
      }
      ::SetFileAttributesW(wpath.c_str(), attrs);
    }
  }
  return PathError("remove", path, err);
}

util::Status Rename(const std::string& from, const std::string& to) {
  // MoveFileEx: the C runtime's rename will not replace an existing file.
  // Renaming a running program's executable works (its image is mapped with
  // delete sharing); deleting or replacing it does not.
  if (!::MoveFileExW(
          Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return PathError("rename", from + " " + to, ::GetLastError());
  }
  return util::Ok();
}

// The image section of a running program holds its file: DeleteFile and a
// MoveFileEx onto it fail with ERROR_ACCESS_DENIED until the last process
// running from it has ended.
bool RunningProgramFileLocked() { return true; }

// The system looks for the target as part of the move, so no other process can slip a file in
// between a test and the rename.
util::Status RenameNoReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing target refuses the move.
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), 0)) {
    return PathError("rename", from + " " + to, ::GetLastError());
  }
  return util::Ok();
}

util::Status Touch(const std::string& path) {
  // A missing file is an error and is not created. The right to write attributes is enough for
  // SetFileTime, and backup semantics let folders be touched too.
  Handle h(::CreateFileW(Widen(path).c_str(),
                         FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr,
                         OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  if (!h.valid()) {
    return PathError("touch", path, ::GetLastError());
  }
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  if (!::SetFileTime(h.get(), nullptr, nullptr, &now)) {
    return PathError("touch", path, ::GetLastError());
  }
  return util::Ok();
}

util::Status Chmod(const std::string& path, int mode) {
  const std::wstring wpath = Widen(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return PathError("chmod", path, ::GetLastError());
  }
  // Only the read-only flag changes; others, such as hidden, are carried over.
  DWORD want = (mode & 0200) == 0
                   ? attrs | FILE_ATTRIBUTE_READONLY
                   : attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (want == attrs) {
    return util::Ok();
  }
  if (!::SetFileAttributesW(wpath.c_str(), want)) {
    return PathError("chmod", path, ::GetLastError());
  }
  return util::Ok();
}

// Unlike FollowLinks, this resolves ordinary paths too, so links among the parent folders are
// followed and a missing path is an error.
util::Result<std::string> ResolveSymlinks(const std::string& path) {
  return FinalPath(path);
}

util::Result<std::uint64_t> FreeSpace(const std::string& dir) {
  // What this user may write, quotas included, not the volume's total.
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(
          Widen(dir).c_str(), &available, nullptr, nullptr)) {
    return PathError("free space of", dir, ::GetLastError());
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

std::uint64_t RandomSeed() {
  std::uint64_t seed = 0;
  if (BCRYPT_SUCCESS(::BCryptGenRandom(nullptr,
                                       reinterpret_cast<PUCHAR>(&seed),
                                       sizeof seed,
                                       BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return seed;
  }
  const auto now = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  // The process id fills the upper half, so two processes that read the same time still get
  // different numbers.
  return now ^ (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32U);
}

}  // namespace pm::platform

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/windows_support.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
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
  return (mode & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

std::string DirName(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) {
    return ".";
  }
  // Keep the root's separator ("C:\", "\").
  if (sep == 0 || (sep == 2 && path[1] == ':')) {
    return path.substr(0, sep + 1);
  }
  return path.substr(0, sep);
}

std::string BaseName(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Deleting and renaming an open file must work (a lock file, a log being
// replaced), as on POSIX; hence every handle shares delete access.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

class WinFile final : public File {
 public:
  WinFile(Handle h, std::string path)
      : h_(std::move(h)), path_(std::move(path)) {}

  util::Status Write(std::string_view data) override {
    while (!data.empty()) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(data.size(), 1U << 30));
      DWORD written = 0;
      if (!::WriteFile(h_.get(), data.data(), chunk, &written, nullptr)) {
        return PathError("write", path_, ::GetLastError());
      }
      data.remove_prefix(written);
    }
    return util::Ok();
  }

  util::Status Sync() override {
    if (!::FlushFileBuffers(h_.get())) {
      return PathError("sync", path_, ::GetLastError());
    }
    return util::Ok();
  }

  util::Status Close() override {
    if (!h_.valid()) {
      return util::Ok();
    }
    if (!::CloseHandle(h_.Release())) {
      return PathError("close", path_, ::GetLastError());
    }
    return util::Ok();
  }

  [[nodiscard]] const std::string& path() const override { return path_; }

 private:
  Handle h_;
  std::string path_;
};

util::Result<std::unique_ptr<WinFile>> OpenNew(const std::string& path,
                                               DWORD disposition,
                                               int mode) {
  // No security attributes: the handle is not inheritable, so children
  // started meanwhile never hold it.
  Handle h(::CreateFileW(Widen(path).c_str(),
                         GENERIC_WRITE,
                         kShareAll,
                         nullptr,
                         disposition,
                         CreateAttributes(mode),
                         nullptr));
  if (!h.valid()) {
    return PathError("open", path, ::GetLastError());
  }
  return std::make_unique<WinFile>(std::move(h), path);
}

util::Result<std::unique_ptr<WinFile>> CreateTempWin(const std::string& dir,
                                                     std::string_view prefix,
                                                     std::string_view suffix,
                                                     int mode) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  // Like the usual temp-file calls: no folder means the system's own.
  std::string base = dir.empty() ? TempDir() : dir;
  if (!IsSeparator(base.back())) {
    base += '\\';
  }
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::string path = base + std::string(prefix) +
                             std::to_string(gen() % 1000000000ULL) +
                             std::string(suffix);
    auto file = OpenNew(path, CREATE_NEW, mode);
    if (file || !util::Is(file.error(), kErrExist)) {
      return file;
    }
  }
  return util::Error::New("create temp file in " + base +
                          ": too many name collisions");
}

// The final path of an open handle, without the "\\?\" prefix that
// GetFinalPathNameByHandleW puts in front.
util::Result<std::string> FinalPath(const std::string& path) {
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
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  std::string out = win::Narrow(buf);
  if (out.starts_with("\\\\?\\UNC\\")) {
    out.erase(2, 6);  // "\\?\UNC\server" -> "\\server"
  } else if (out.starts_with("\\\\?\\")) {
    out.erase(0, 4);
  }
  return out;
}

// `path` itself when it is no symbolic link (or does not exist), else the
// file it leads to, so that a rewrite replaces the target and the link stays.
util::Result<std::string> FollowLinks(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return path;
  }
  return FinalPath(path);
}

FileTime FromFileTime(const FILETIME& ft) {
  // 100-nanosecond ticks since 1601-01-01; the Unix epoch is 11644473600 s
  // later.
  const std::uint64_t ticks =
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const auto since_1601 =
      std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
          static_cast<std::int64_t>(ticks));
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      since_1601 - std::chrono::seconds(11644473600LL)));
}

}  // namespace

util::Result<std::string> ReadFile(const std::string& path) {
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
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) {
      return PathError("read", path, ::GetLastError());
    }
    if (got == 0) {
      break;
    }
    out.append(buf, got);
  }
  return out;
}

util::Status WriteFile(const std::string& path,
                       std::string_view data,
                       int mode) {
  auto file = OpenNew(path, CREATE_ALWAYS, mode);
  if (!file) {
    return file.error();
  }
  if (auto st = (*file)->Write(data); !st) {
    return st;
  }
  return (*file)->Close();
}

util::Status WriteFileAtomic(const std::string& path,
                             std::string_view data,
                             int mode) {
  auto target = FollowLinks(path);
  if (!target) {
    return target.error();
  }
  const std::string dir = DirName(*target);
  // Built piecewise: GCC 12 reports a false -Wrestrict for "." + string at
  // -O3.
  std::string prefix = ".";
  prefix += BaseName(*target);
  prefix += ".tmp-";
  auto tmp = CreateTempWin(dir, prefix, "", 0600);
  if (!tmp) {
    return tmp.error();
  }
  const std::string tmp_path = (*tmp)->path();
  auto fail = [&](util::Error err) -> util::Status {
    tmp->reset();
    ::DeleteFileW(Widen(tmp_path).c_str());
    return err;
  };
  if (auto st = (*tmp)->Write(data); !st) {
    return fail(st.error());
  }
  if (auto st = (*tmp)->Sync(); !st) {
    return fail(st.error());
  }
  if (auto st = (*tmp)->Close(); !st) {
    return fail(st.error());
  }
  // MoveFileEx rather than the C runtime's rename, which will not replace an
  // existing file on Windows; write-through makes the rename durable.
  if (!::MoveFileExW(Widen(tmp_path).c_str(),
                     Widen(*target).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(PathError("rename", *target, ::GetLastError()));
  }
  if ((mode & 0200) == 0) {
    return Chmod(*target, mode);
  }
  return util::Ok();
}

util::Result<std::unique_ptr<File>> CreateExclusive(const std::string& path,
                                                    int mode) {
  auto file = OpenNew(path, CREATE_NEW, mode);
  if (!file) {
    return file.error();
  }
  return std::unique_ptr<File>(std::move(*file));
}

util::Result<std::unique_ptr<File>> CreateTemp(const std::string& dir,
                                               std::string_view prefix,
                                               std::string_view suffix,
                                               int mode) {
  auto file = CreateTempWin(dir, prefix, suffix, mode);
  if (!file) {
    return file.error();
  }
  return std::unique_ptr<File>(std::move(*file));
}

util::Status MkdirAll(const std::string& path, int mode) {
  const DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return util::Ok();
    }
    return PathError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && IsSeparator(trimmed.back()) &&
         !(trimmed.size() == 3 && trimmed[1] == ':')) {
    trimmed.pop_back();
  }
  const auto sep = trimmed.find_last_of("\\/");
  if (sep != std::string::npos && sep > 0) {
    std::string parent = trimmed.substr(0, sep);
    // A drive ("C:") or the root of a share exists or cannot be made.
    const bool is_drive = parent.size() == 2 && parent[1] == ':';
    if (!is_drive && !parent.empty() && !IsSeparator(parent.back())) {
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
    info.size =
        (static_cast<std::uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow;
    info.mtime = FromFileTime(bh.ftLastWriteTime);
    return info;
  }
  info.is_dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
              data.nFileSizeLow;
  info.mtime = FromFileTime(data.ftLastWriteTime);
  return info;
}

util::Status Remove(const std::string& path) {
  const std::wstring wpath = Widen(path);
  if (::DeleteFileW(wpath.c_str())) {
    return util::Ok();
  }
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

util::Status Chmod(const std::string& path, int mode) {
  const std::wstring wpath = Widen(path);
  const DWORD attrs = ::GetFileAttributesW(wpath.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return PathError("chmod", path, ::GetLastError());
  }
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

}  // namespace pm::platform

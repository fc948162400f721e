#include "platform/files.hpp"
#include "platform/files_system.hpp"
#include "platform/posix_support.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

namespace pm::platform {
namespace {

using posix::ErrnoText;

// "<op> <path>: <reason>", wrapping kErrNotExist / kErrExist where they apply
// so callers can recognise them through further wrapping.
util::Error PathError(std::string_view op, const std::string& path, int err) {
  if (err == ENOENT) {
    return util::Errorf("%s %s: %w", op, path, util::Err(kErrNotExist));
  }
  if (err == EEXIST) {
    return util::Errorf("%s %s: %w", op, path, util::Err(kErrExist));
  }
  return util::Error::New(std::string(op) + " " + path + ": " + ErrnoText(err));
}

class PosixFile final : public File {
 public:
  PosixFile(int open_fd, std::string path)
      : fd(open_fd), filePath(std::move(path)) {}
  ~PosixFile() override {
    if (fd >= 0) {
      ::close(fd);
    }
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  util::Status Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return PathError("write", filePath, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return util::Ok();
  }

  util::Status Sync() override {
    if (::fsync(fd) != 0) {
      return PathError("sync", filePath, errno);
    }
    return util::Ok();
  }

  util::Status Close() override {
    if (fd < 0) {
      return util::Ok();
    }
    const int open_fd = std::exchange(fd, -1);
    if (::close(open_fd) != 0) {
      return PathError("close", filePath, errno);
    }
    return util::Ok();
  }

  [[nodiscard]] const std::string& path() const override { return filePath; }

 private:
  int fd;
  std::string filePath;
};

}  // namespace

std::string DirName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  if (slash == 0) {
    return "/";
  }
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows dangling links too: the rewrite then creates their target.
util::Result<std::string> FollowLinks(const std::string& path) {
  std::string current = path;
  for (int depth = 0; depth < 40; ++depth) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        return current;
      }
      return PathError("lstat", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) {
      return current;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) {
      return PathError("readlink", current, errno);
    }
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target[0] != '/') {
      target.insert(0, DirName(current) + "/");
    }
    current = std::move(target);
  }
  return PathError("resolve", current, ELOOP);
}

util::Status MoveIntoPlace(const std::string& tmp,
                           const std::string& target,
                           int mode) {
  // chmod rather than the open mode: the umask must not narrow or the
  // temporary 0600 outlive the rename.
  if (::chmod(tmp.c_str(), static_cast<mode_t>(mode)) != 0) {
    return PathError("chmod", tmp, errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return PathError("rename", target, errno);
  }
  // Make the rename itself durable; a failure here leaves a complete file
  // either way, so it is not reported.
  const int dfd =
      ::open(DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return util::Ok();
}

util::Result<std::unique_ptr<File>> OpenForWriting(const std::string& path,
                                                   Creation how,
                                                   int mode) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC |
                    (how == Creation::kExclusive ? O_EXCL : O_TRUNC);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return PathError("open", path, errno);
  }
  return std::unique_ptr<File>(std::make_unique<PosixFile>(fd, path));
}

util::Result<std::string> ReadFile(const std::string& path) {
  return ReadFilePrefix(path, std::string::npos);
}

util::Result<std::string> ReadFilePrefix(const std::string& path,
                                         std::size_t max_bytes) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return PathError("open", path, errno);
  }
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    const ssize_t n =
        ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int err = errno;
      ::close(fd);
      return PathError("read", path, err);
    }
    if (n == 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

util::Status MkdirAll(const std::string& path, int mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      return util::Ok();
    }
    return PathError("mkdir", path, ENOTDIR);
  }
  // Strip trailing slashes, then create the parent first.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MkdirAll(trimmed.substr(0, slash), mode); !parent) {
      return parent;
    }
  }
  if (::mkdir(trimmed.c_str(), static_cast<mode_t>(mode)) != 0) {
    const int err = errno;
    // Another process may have created it meanwhile.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return util::Ok();
    }
    return PathError("mkdir", path, err);
  }
  return util::Ok();
}

util::Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return PathError("stat", path, errno);
  }
  FileInfo info;
  info.is_dir = S_ISDIR(st.st_mode);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mtime = FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) +
      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

util::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) {
    return util::Ok();
  }
  const int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) {
      return util::Ok();
    }
  }
  return PathError("remove", path, err);
}

util::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return PathError("rename", from + " " + to, errno);
  }
  return util::Ok();
}

// Unlinking a running program's file leaves its image mapped.
bool RunningProgramFileLocked() { return false; }

util::Status RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(SYS_renameat2)
  constexpr unsigned kNoReplace = 1U;  // RENAME_NOREPLACE
  if (::syscall(SYS_renameat2,
                AT_FDCWD,
                from.c_str(),
                AT_FDCWD,
                to.c_str(),
                kNoReplace) == 0) {
    return util::Ok();
  }
  if (errno != ENOSYS && errno != EINVAL) {
    return PathError("rename", from + " " + to, errno);
  }
#endif
  // A hard link is refused when the name exists; the old name then goes.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return PathError("rename", from + " " + to, errno);
  }
  (void)::unlink(from.c_str());
  return util::Ok();
}

util::Status Touch(const std::string& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) {
    return PathError("touch", path, errno);
  }
  return util::Ok();
}

util::Status Chmod(const std::string& path, int mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return PathError("chmod", path, errno);
  }
  return util::Ok();
}

util::Result<std::string> ResolveSymlinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    return PathError("realpath", path, errno);
  }
  return std::string(buf);
}

util::Result<std::uint64_t> FreeSpace(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) {
    return PathError("free space of", dir, errno);
  }
  // f_bavail leaves out the blocks kept for the superuser.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::uint64_t RandomSeed() {
  std::uint64_t seed = 0;
  // Never blocks: early in a boot, before the kernel's pool is ready, the
  // fallback serves.
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) ==
      static_cast<ssize_t>(sizeof seed)) {
    return seed;
  }
  const auto now = static_cast<std::uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count());
  return now ^ (static_cast<std::uint64_t>(::getpid()) << 32U);
}

}  // namespace pm::platform

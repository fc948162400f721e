/*
 * Answers the path questions on POSIX from environment variables first, then from the password
 * database, a fixed default or an error; UserConfigDir builds on HomeDir, while the executable's
 * path comes from /proc. An empty variable counts as unset, because Env returns an empty string
 * for both.
 */
#include "platform/paths.hpp"
#include "platform/posix_support.hpp"

#include <limits.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace pm::platform {
namespace {

std::string Env(const char* name) {
  // Nothing in the program changes its environment, so reads never race.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

char PathSeparator() { return '/'; }

bool IsPathSeparator(char c) { return c == '/'; }

util::Result<std::string> UserConfigDir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  std::string dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty() && dir.front() == '/') {
    return dir;
  }
  auto home = HomeDir();
  if (!home) {
    return util::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return JoinPath(*home, ".config");
}

util::Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) {
    return home;
  }
  // Services started without an environment still have a passwd entry.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to give, hence the fallback size. The strings of pw
  // point into buf, so the folder is copied out before buf goes.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  // A user without an entry gives 0 with a null result, so the return value alone does not prove
  // success.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr &&
      result->pw_dir[0] != '\0') {
    return std::string(result->pw_dir);
  }
  return util::Error::New("$HOME is not defined");
}

std::string TempDir() {
  std::string dir = Env("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

util::Result<std::string> ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) {
    return util::Error::New("readlink /proc/self/exe: " +
                            posix::ErrnoText(errno));
  }
  // readlink adds no terminator and returns the byte count, so the string is cut to it.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

long ProcessID() { return static_cast<long>(::getpid()); }

}  // namespace pm::platform

// LookPath as the Windows shell finds a command: on the search path, with
// an extension from PATHEXT.
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/windows_support.hpp"
#include "util/strings.hpp"

#include <algorithm>
#include <optional>

namespace pm::platform {
namespace {

bool HasPathSeparator(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

bool IsAbsolute(std::string_view dir) {
  return (dir.size() >= 3 && dir[1] == ':' && IsPathSeparator(dir[2])) ||
         (dir.size() >= 2 && IsPathSeparator(dir[0]) &&
          IsPathSeparator(dir[1]));
}

bool IsRegularFile(const std::string& path) {
  auto info = Stat(path);
  return info && !info->is_dir;
}

// The extensions that make a file executable, from PATHEXT in lower case
// (".com;.exe;.bat;.cmd" when unset).
std::vector<std::string> ExecutableExtensions() {
  std::string list = win::Getenv(L"PATHEXT");
  if (list.empty()) {
    list = ".com;.exe;.bat;.cmd";
  }
  std::vector<std::string> exts;
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    std::string ext = util::ToLower(rest.substr(0, semi));
    if (!ext.empty()) {
      if (ext.front() != '.') {
        ext.insert(ext.begin(), '.');
      }
      exts.push_back(std::move(ext));
    }
    if (semi == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(semi + 1);
  }
  return exts;
}

bool HasExtension(std::string_view path) {
  const auto dot = path.find_last_of('.');
  const auto sep = path.find_last_of("\\/");
  return dot != std::string_view::npos &&
         (sep == std::string_view::npos || dot > sep);
}

// `path` as it is when it names a file with an extension, else the first
// `path` + extension that exists.
std::optional<std::string> FindExecutable(
    const std::string& path, const std::vector<std::string>& exts) {
  if (HasExtension(path) && IsRegularFile(path)) {
    return path;
  }
  for (const auto& ext : exts) {
    std::string candidate = path + ext;
    if (IsRegularFile(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

util::Result<std::string> LookPath(const std::string& name) {
  const std::vector<std::string> exts = ExecutableExtensions();
  if (HasPathSeparator(name)) {
    if (auto found = FindExecutable(name, exts)) {
      return *found;
    }
    return util::Errorf("exec: %q: executable file not found", name);
  }
  if (!name.empty()) {
    const std::string path_env = win::Getenv(L"PATH");
    std::string_view rest = path_env;
    while (true) {
      const auto semi = rest.find(';');
      std::string dir(rest.substr(0, semi));
      // A quoted entry ("C:\Program Files\x") is the folder inside quotes.
      dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
      // Relative entries would make the result depend on the working
      // directory; they are not searched (nor is the current folder, unlike
      // the command prompt).
      if (IsAbsolute(dir)) {
        if (auto found = FindExecutable(JoinPath(dir, name), exts)) {
          return *found;
        }
      }
      if (semi == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(semi + 1);
    }
  }
  return util::Errorf("exec: %q: executable file not found in %%PATH%%", name);
}

}  // namespace pm::platform

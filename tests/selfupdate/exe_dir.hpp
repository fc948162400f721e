#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace pm::selfupdate::test {

// The names in `dir`, sorted.
using pm::test::Names;

// Whether the system would start `path` as a program: its owner may run it
// on POSIX; on Windows, where the name and not a bit makes a program, it is
// a file.
bool Runnable(const std::filesystem::path& path);

// An old executable "bin/pm-client" in a fresh folder.
struct ExeDir {
  ExeDir();
  [[nodiscard]] std::filesystem::path Dir() const { return tmp.path() / "bin"; }
  pm::test::TempDir tmp;
  std::string exe;
};

}  // namespace pm::selfupdate::test

/*
 * Puts a link to the fake harness into the test's folder and writes its script beside it.
 */
#include "support/fake_harness.hpp"

#include <filesystem>

namespace pm::test {

std::string InstallFakeHarness(const TempDir& dir,
                               const std::string& name,
                               const std::string& control) {
  const std::string path = dir.File(name);
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  // Throws when the name is already taken, so each name serves once per folder.
  std::filesystem::create_symlink(PM_FAKE_HARNESS_BIN, path);
  dir.Write(name + ".control", control);
  return path;
}

}  // namespace pm::test

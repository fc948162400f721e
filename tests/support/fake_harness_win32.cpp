#include "support/fake_harness.hpp"

#include <filesystem>

namespace pm::test {

std::string InstallFakeHarness(const TempDir& dir,
                               const std::string& name,
                               const std::string& control) {
  // A copy, not a link: the program finds its control file by the name of
  // its own image, which a link would not change.
  const std::string path = dir.File(name + ".exe");
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(PM_FAKE_HARNESS_BIN, path);
  dir.Write(name + ".control", control);
  return path;
}

}  // namespace pm::test

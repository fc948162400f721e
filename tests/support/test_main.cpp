// The main of every test program. Each test runs in a process of its own
// (ctest starts one per test), and that process gets a temporary folder of
// its own: TMPDIR, and TMP and TEMP for Windows, name a fresh folder under
// the system's, so that nothing a test or the programs it starts put in "the
// temporary folder" meets what tests running beside it put there. The
// folder is removed at the end; a passing test that left something in it
// fails, naming what it left. Beside it the process gets a home of its own
// (HOME, and the XDG folders unset), so that what the program under test
// reads or sweeps in a user's home (the tools' session data) is never the
// home of the user running the tests, nor shared with tests beside it.
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <system_error>

namespace {

std::filesystem::path MakeProcessTemp() {
  std::random_device rd;
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return {};
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir =
        base / ("pm-tests-" + std::to_string(rd()));
    if (std::filesystem::create_directory(dir, ec)) {
      return dir;
    }
  }
  return {};
}

// What is left in `dir`.
std::vector<std::string> Leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    left.push_back(entry.path().filename().string());
  }
  return left;
}

}  // namespace

// Names the folder in the environment, so that a test program started
// again by a death test uses its parent's folder rather than one of its own.
constexpr const char* kOwnTempVar = "PM_TESTS_TEMP";

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (const auto parent = pm::test::Getenv(kOwnTempVar);
      parent && pm::test::Getenv("TMPDIR") == parent) {
    return RUN_ALL_TESTS();
  }
  const std::filesystem::path own = MakeProcessTemp();
  if (own.empty()) {
    std::cerr << "cannot make the test's temporary folder\n";
    return 1;
  }
  const std::filesystem::path home = own.string() + "-home";
  std::error_code home_ec;
  std::filesystem::create_directory(home, home_ec);
  if (home_ec) {
    std::cerr << "cannot make the test's home folder\n";
    return 1;
  }
  // Before any thread starts: the environment is read without a lock.
  for (const char* name : {"TMPDIR", "TMP", "TEMP", kOwnTempVar}) {
    pm::test::Setenv(name, own.string());
  }
  pm::test::Setenv("HOME", home.string());
  for (const char* name : {"XDG_CONFIG_HOME",
                           "XDG_DATA_HOME",
                           "XDG_CACHE_HOME",
                           "XDG_STATE_HOME"}) {
    pm::test::Setenv(name, std::nullopt);
  }
  int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  const bool listing = ::testing::GTEST_FLAG(list_tests);
  const std::vector<std::string> left = Leftovers(own);
  if (status == 0 && !listing && !left.empty()) {
    std::cerr << "the test left files in the temporary folder " << own.string()
              << ":";
    for (const std::string& name : left) {
      std::cerr << " " << name;
    }
    std::cerr << "\n";
    status = 1;
  }
  if (status != 0 && !left.empty()) {
    std::cerr << "kept the test's temporary folder: " << own.string() << "\n";
    return status;
  }
  std::filesystem::remove_all(own, ec);
  return status;
}

#include "harness/harness_support.hpp"

#include "platform/paths.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pm::test {

std::string InstallFakeHarness(const TempDir& dir,
                               const std::string& name,
                               const std::string& control) {
  const std::string path = dir.File(name);
  std::filesystem::create_directories(
      std::filesystem::path(path).parent_path());
  std::filesystem::create_symlink(PM_FAKE_HARNESS_BIN, path);
  dir.Write(name + ".control", control);
  return path;
}

ScopedEnv::ScopedEnv(
    const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(
        name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

std::vector<std::string> McpConfigFiles() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(platform::TempDir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pm-mcp-", 0) == 0 && name.size() > 12 &&
        name.substr(name.size() - 5) == ".json") {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(PM_HARNESS_FIXTURES) + "/" + name,
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace pm::test

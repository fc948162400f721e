/*
 * Implements what the harness tests share: finding MCP configuration files, reading fixtures,
 * splitting text and collecting the lines of a launch. Lines guards its vector with a mutex, as
 * lines arrive on another thread.
 */
#include "harness/harness_support.hpp"

#include "platform/paths.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace pm::test {

std::vector<std::string> McpConfigFiles() {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(platform::TempDir(), ec)) {
    const std::string name = entry.path().filename().string();
    // The prefix has 7 characters and the ending 5, so a size above 12 means that something stands
    // between them.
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

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

harness::LineFn Lines::Fn() {
  // The callback keeps a pointer to this object, which must therefore outlive the launch.
  return [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    got.push_back(line);
  };
}

std::string Lines::Text() {
  std::lock_guard<std::mutex> lock(mu);
  std::string text;
  for (const std::string& line : got) {
    text += line;
  }
  return text;
}

}  // namespace pm::test

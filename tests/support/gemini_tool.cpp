/*
 * Settles which Gemini program runs and splits its offline setup in two: the settings file picks
 * API-key sign-in, and the environment supplies that key and the model's address.
 */
#include "support/gemini_tool.hpp"

#include "support/source_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pm::test {

std::string GeminiBinary() {
  // A variable set to nothing counts as unset, so the cached copy is used.
  if (const char* env = std::getenv("PM_GEMINI_BIN"); env != nullptr && *env) {
    return env;
  }
  return SourcePath(".cache/gemini/node_modules/.bin/gemini");
}

void WriteOfflineGeminiHome(const std::string& home) {
  // An output stream creates the file but not its folder.
  std::filesystem::create_directories(home + "/.gemini");
  std::ofstream(home + "/.gemini/settings.json")
      << R"({"security": {"auth": {"selectedType": "gemini-api-key"}},)"
         R"( "privacy": {"usageStatisticsEnabled": false},)"
         R"( "telemetry": {"enabled": false},)"
         R"( "general": {"maxAttempts": 1}})"
      << "\n";
}

std::vector<std::pair<std::string, std::string>> GeminiOfflineEnv(
    long model_port) {
  return {{"GEMINI_API_KEY", "gemini-test-key"},
          {"GOOGLE_GEMINI_BASE_URL",
           "http://127.0.0.1:" + std::to_string(model_port)}};
}

}  // namespace pm::test

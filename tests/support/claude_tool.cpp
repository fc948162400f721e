/*
 * Locates the Claude Code program and edits the JSON user configuration that records which folders
 * are trusted.
 */
#include "support/claude_tool.hpp"

#include "support/source_tree.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pm::test {

std::string ClaudeBinary() {
  if (const char* env = std::getenv("PM_CLAUDE_BIN"); env != nullptr && *env) {
    return env;
  }
  return SourcePath(".cache/claude/node_modules/.bin/claude");
}

void MarkTrusted(const std::string& home, const std::string& workspace) {
  using nlohmann::json;
  const std::string path = home + "/.claude.json";
  json config = json::object();
  if (std::ifstream in(path); in) {
    // With exceptions off, unreadable JSON gives a discarded value; it is replaced by an empty
    // object, as a missing file is.
    config = json::parse(in, nullptr, false);
    if (!config.is_object()) {
      config = json::object();
    }
  }
  // Resolves links, and throws when the workspace does not exist yet.
  const std::string key = std::filesystem::canonical(workspace).string();
  config["projects"][key]["hasTrustDialogAccepted"] = true;
  std::ofstream(path) << config.dump(2);
}

}  // namespace pm::test

/*
 * Locates the Codex program and writes a configuration that points it at a model server on this
 * machine. An environment variable that is set but empty counts as unset.
 */
#include "support/codex_tool.hpp"

#include "support/source_tree.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace pm::test {

std::string CodexBinary() {
  if (const char* env = std::getenv("PM_CODEX_BIN"); env != nullptr && *env) {
    return env;
  }
  return SourcePath(".cache/codex/node_modules/.bin/codex");
}

void WriteOfflineCodexHome(const std::string& codex_home, long model_port) {
  std::filesystem::create_directories(codex_home);
  // Replaces any config.toml already there. The order matters in TOML: the top-level keys must
  // stay above the first [table], or they would belong to that table. The port lands in the base
  // URL, so 4000 gives one ending in ":4000/v1".
  std::ofstream(codex_home + "/config.toml")
      << "model = \"gpt-5.5\"\n"
         "model_provider = \"scripted\"\n"
         "check_for_update_on_startup = false\n"
         "\n"
         "[analytics]\n"
         "enabled = false\n"
         "\n"
         "[feedback]\n"
         "enabled = false\n"
         "\n"
         "[otel]\n"
         "exporter = \"none\"\n"
         "metrics_exporter = \"none\"\n"
         "trace_exporter = \"none\"\n"
         "\n"
         "[features]\n"
         "plugins = false\n"
         "remote_plugin = false\n"
         "apps = false\n"
         "tool_suggest = false\n"
         "unbounded_connection_retries = false\n"
         "\n"
         "[model_providers.scripted]\n"
         "name = \"scripted\"\n"
         "base_url = \"http://127.0.0.1:"
      << model_port
      << "/v1\"\n"
         "wire_api = \"responses\"\n"
         "env_key = \"FAKE_OPENAI_KEY\"\n"
         "request_max_retries = 0\n"
         "stream_max_retries = 0\n";
}

}  // namespace pm::test

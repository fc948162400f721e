/*
 * Locates the opencode program and builds what an offline run of it needs: a home folder on disk,
 * the variables that point into it, and a configuration text. The home needs the project's cache
 * to be filled, while the configuration depends on the port alone. A caller applies the returned
 * variables itself, as nothing here changes the process's environment.
 */
#include "support/opencode_tool.hpp"

#include "support/source_tree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace pm::test {

namespace fs = std::filesystem;

std::string OpencodeBinary() {
  if (const char* env = std::getenv("PM_OPENCODE_BIN");
      env != nullptr && *env) {
    return env;
  }
  return SourcePath(".cache/opencode/node_modules/.bin/opencode");
}

EnvChanges OfflineOpencodeHome(const std::string& home) {
  const fs::path config_home = fs::path(home) / ".config";
  const fs::path config = config_home / "opencode";
  const fs::path plugin = SourcePath(".cache/opencode-config");
  std::error_code ec;
  fs::create_directories(config, ec);
  fs::create_directories(fs::path(home) / "tmp", ec);
  // The package's own manifest stands for the whole install. When it is missing the test is marked
  // failed but goes on, and the variables are still returned.
  if (!fs::exists(plugin / "node_modules/@opencode-ai/plugin/package.json")) {
    ADD_FAILURE() << "the @opencode-ai/plugin package is missing under "
                  << plugin.string()
                  << " — run the project's bootstrap (it installs it there)";
  } else {
    for (const char* name : {"package.json", "package-lock.json"}) {
      fs::copy_file(plugin / name,
                    config / name,
                    fs::copy_options::overwrite_existing,
                    ec);
      EXPECT_FALSE(ec) << "copy " << name << ": " << ec.message();
    }
    // Unlike the copies above, this fails when the name already exists, so a home can be prepared
    // only once.
    fs::create_directory_symlink(
        plugin / "node_modules", config / "node_modules", ec);
    EXPECT_FALSE(ec) << "link node_modules: " << ec.message();
  }
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", config_home.string()},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"XDG_STATE_HOME", home + "/.local/state"},
          {"TMPDIR", home + "/tmp"},
          {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
          {"OPENCODE_DISABLE_AUTOUPDATE", "1"},
          {"OPENCODE_DISABLE_LSP_DOWNLOAD", "1"},
          {"OPENCODE_DISABLE_SHARE", "1"},
          {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
          {"OPENCODE_DISABLE_EXTERNAL_SKILLS", "1"}};
}

std::string OpencodeBackendConfig(long model_port) {
  using nlohmann::json;
  // A braced list made up of pairs that start with a string becomes a JSON object, so the model
  // names are keys here. At the first model's prices, 1000 input and 100 output tokens cost 0.003
  // + 0.0015 = 0.0045 dollars.
  const json models = {{"fake-model",
                        {{"name", "Fake Model"},
                         {"tool_call", true},
                         {"cost",
                          {{"input", 3},
                           {"output", 15},
                           {"cache_read", 0.3},
                           {"cache_write", 3.75}}},
                         {"limit", {{"context", 200000}, {"output", 8192}}}}},
                       {"other-model",
                        {{"name", "Other Fake Model"},
                         {"tool_call", true},
                         {"limit", {{"context", 100000}, {"output", 4096}}}}}};
  // The default model is written as provider key, slash, model key, so `fake` and `fake-model`
  // must match the keys under `provider` and in `models`.
  const json config = {
      {"$schema", "https://opencode.ai/config.json"},
      {"model", "fake/fake-model"},
      {"small_model", "fake/fake-model"},
      {"autoupdate", false},
      {"share", "disabled"},
      {"lsp", false},
      {"formatter", false},
      {"provider",
       {{"fake",
         {{"npm", "@ai-sdk/openai-compatible"},
          {"name", "Fake LLM"},
          {"options",
           {{"baseURL",
             "http://127.0.0.1:" + std::to_string(model_port) + "/v1"},
            {"apiKey", "{env:FAKE_LLM_KEY}"}}},
          {"models", models}}}}}};
  return config.dump();
}

}  // namespace pm::test

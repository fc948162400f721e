#pragma once

// The pinned Gemini CLI, as the suites that run the real tool use it.

#include <string>
#include <utility>
#include <vector>

namespace pm::test {

// The pinned tool: $PM_GEMINI_BIN when set, else the project's .cache copy.
std::string GeminiBinary();

// Writes `home`/.gemini/settings.json for offline runs: the API-key
// authentication (the key and the scripted backend's address come from the
// environment, GeminiOfflineEnv), usage statistics and telemetry off, and
// the tool's own request retries down to one attempt, so that a failing
// model API fails the run at once.
void WriteOfflineGeminiHome(const std::string& home);

// The environment that points the tool at the scripted model backend on
// 127.0.0.1:`model_port`.
std::vector<std::pair<std::string, std::string>> GeminiOfflineEnv(
    long model_port);

}  // namespace pm::test

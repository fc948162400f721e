#pragma once

// The pinned Codex CLI, as the suites that run the real tool use it.

#include <string>

namespace pm::test {

// The pinned tool: $PM_CODEX_BIN when set, else the project's .cache copy.
std::string CodexBinary();

// Writes `codex_home`/config.toml for offline runs: the model provider is
// the scripted model backend on 127.0.0.1:`model_port` (API key read from
// FAKE_OPENAI_KEY), and everything that would reach the network besides it
// is off (analytics, feedback, telemetry exporters, plugins and apps, the
// update check), as are the tool's own request retries, so that a failing
// model API fails the run at once. The model is one of the tool's bundled
// catalogue (`gpt-5.5`), so no "model metadata not found" item appears.
void WriteOfflineCodexHome(const std::string& codex_home, long model_port);

}  // namespace pm::test

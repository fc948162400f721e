#pragma once

// The pinned opencode, as the suites that run the real tool use it.

#include "support/scoped_env.hpp"

#include <string>

namespace pm::test {

// The pinned tool: $PM_OPENCODE_BIN when set, else the project's .cache copy.
std::string OpencodeBinary();

// Makes `home` a throwaway home for offline runs of opencode and returns the
// environment a run needs: HOME, the XDG folders and TMPDIR inside `home`,
// and the switches that keep the tool from reaching anything but its model
// provider and MCP servers (model list, update check, sharing, language
// server downloads, Claude Code's files, external skills). The tool's
// configuration folder gets the @opencode-ai/plugin package that
// scripts/bootstrap installs into .cache/opencode-config: opencode would
// otherwise fetch it from the npm registry at every start (its manifests
// are copied, its node_modules linked, since the tool only checks that the
// package is listed there). A missing package fails the test.
EnvChanges OfflineOpencodeHome(const std::string& home);

// The configuration (JSON text, for OPENCODE_CONFIG_CONTENT or a file) of
// the provider `fake` that the scripted model backend on
// 127.0.0.1:`model_port` plays, its key read from FAKE_LLM_KEY, with the
// models `fake/fake-model` (priced: 3, 15, 0.3 and 3.75 dollars per million
// input, output, cache-read and cache-write tokens) and `fake/other-model`
// (no price), `fake/fake-model` the default; sharing, automatic updates,
// language servers and formatters off.
std::string OpencodeBackendConfig(long model_port);

}  // namespace pm::test

#pragma once

// The pieces of Codex::Launch, for the adapter itself and its tests.

#include "harness/harness.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::codex {

// The environment variable that carries the agent token to the tool: set
// only in the tool's own environment for a launch, and named (never the
// token) in the tool's MCP configuration.
inline constexpr std::string_view kTokenEnv = "PALLMARK_MCP_TOKEN";

// Used when a LaunchSpec gives no ExtraArgs: approval_policy "never" and
// sandbox_mode "danger-full-access". Nobody is there to approve anything,
// and the routine must commit (also in a worktree whose repository lies
// outside the run's folder), push and open pull requests with the user's
// git and gh, which the tool's workspace-write sandbox forbids (everything
// outside the working folder and the temporary folders is read-only there).
// This is the trust the Claude Code harness runs with as well.
const std::vector<std::string>& defaultExtraArgs();

// `text` as a TOML basic string (quoted, with `"`, `\` and control
// characters escaped; invalid UTF-8 replaced by U+FFFD), so that a `-c
// key=value` override reads back exactly as `text` and its argument holds
// no line break.
std::string tomlString(std::string_view text);

// The tool's reasoning effort for an effort level: "max" (the top level as
// Claude Code names it) becomes "xhigh"; any other level is passed as it is.
std::string reasoningEffort(std::string_view effort);

// The argument list of a launch (everything after the program): `exec
// --json --skip-git-repo-check`, or `exec resume --json
// --skip-git-repo-check` when spec.Resume is set, the system prompt as
// developer instructions, the model and effort, the Pallmark MCP server (when
// spec.MCP.ServerURL is set: its URL, the token's variable kTokenEnv,
// tool calls approved), the extra arguments (or the defaults), the token's
// variable kept from the agent's commands (shell_environment_policy), then
// `--`, the thread id when resuming, and the prompt.
std::vector<std::string> launchArgs(const LaunchSpec& spec);

// The model the tool's configuration file (config.toml, TOML) sets at its
// top level (`model = "..."`), or empty when it sets none or the text cannot
// be read that far.
std::string configuredModel(std::string_view config_toml);

// The model a launch runs with: spec.Model, else the last `-m`/`--model` of
// spec.ExtraArgs, else `configured_model`.
std::string launchModel(const LaunchSpec& spec,
                        std::string_view configured_model);

}  // namespace pm::harness::codex

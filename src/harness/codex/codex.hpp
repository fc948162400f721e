#pragma once

#include "harness/harness.hpp"

#include <string>
#include <vector>

namespace pm::harness::codex {

// OpenAI's Codex command-line tool (`codex`), run headless with `codex exec
// --json`. Its threads are the sessions: a launch with Resume continues one
// with `codex exec resume`. The tool has no compaction command of its own
// for a headless run (it compacts a long thread by itself), so CompactFirst
// is ignored. Its usage figures are the thread's running total
// (UsageMeaning::kSessionTotal).
// What setup tells after the registration: it names the variable, never the
// token.
inline constexpr std::string_view kSetupNote =
    "Codex reads the agent token from PALLMARK_MCP_TOKEN when you run it "
    "yourself; pm-client run sets it for its runs";

class Codex final : public Harness {
 public:
  // A fixed executable path; when non-empty Detect returns it unchecked.
  std::string Path;

  [[nodiscard]] util::Result<std::string> Detect() const override;
  util::Result<void> Launch(const util::Context& ctx,
                            const LaunchSpec& spec,
                            const LineFn& on_line,
                            RunResult& result) const override;
  // `codex mcp add pallmark --url <server_url>/api/mcp
  // --bearer-token-env-var PALLMARK_MCP_TOKEN`: the tool's configuration
  // names the variable that holds the agent token, never the token itself,
  // so `token` is not used.
  [[nodiscard]] std::vector<std::string> MCPRegisterCommand(
      const std::string& server_url, const std::string& token) const override;
  // `codex mcp remove pallmark`.
  [[nodiscard]] std::vector<std::string> MCPRemoveCommand() const override;
  [[nodiscard]] std::string Name() const override { return "codex"; }
  // The UUID form of the thread ids the tool prints. Any other text the
  // tool would take as a thread *name* and, not finding one, silently start
  // a new thread.
  [[nodiscard]] bool ResumableSessionID(const std::string& id) const override;
  // Not its notices that it reconnects to the model API: with the API out
  // of reach the tool prints them for ever.
  [[nodiscard]] bool ShowsProgress(std::string_view line) const override;
};

}  // namespace pm::harness::codex

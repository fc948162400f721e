#pragma once

#include "harness/harness.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::gemini {

// What setup tells after the registration: it names the variable, never the
// token.
inline constexpr std::string_view kSetupNote =
    "Gemini CLI reads the agent token from PALLMARK_MCP_TOKEN when you run it "
    "yourself; pm-client run sets it for its runs";

// Google's Gemini CLI (`gemini`), run headless with `-p … --output-format
// stream-json`. Its sessions are kept per folder (a session resumes only
// from the folder it ran in); an unknown one ends the tool with exit code
// 42, reported as ErrSessionNotResumable. The tool has no compaction
// command for a headless run, so CompactFirst is ignored; its usage figures
// are per run. It offers no usage endpoint: the tools table gives it no
// usage collector.
class Gemini final : public Harness {
 public:
  // A fixed executable path; when non-empty Detect returns it unchecked.
  std::string Path;

  [[nodiscard]] util::Result<std::string> Detect() const override;
  util::Result<void> Launch(const util::Context& ctx,
                            const LaunchSpec& spec,
                            const LineFn& on_line,
                            RunResult& result) const override;
  // `gemini mcp add pallmark <endpoint> --scope user --transport http
  // --trust --header "Authorization: Bearer ${PALLMARK_MCP_TOKEN}"` (it
  // replaces a registration of that name): the tool expands the variable
  // when it loads its settings, so `token` is not used and never written.
  [[nodiscard]] std::vector<std::string> MCPRegisterCommand(
      const std::string& server_url, const std::string& token) const override;
  // `gemini mcp remove --scope user pallmark`.
  [[nodiscard]] std::vector<std::string> MCPRemoveCommand() const override;
  [[nodiscard]] std::string Name() const override { return "gemini"; }
  // The UUID form of the session ids the tool prints.
  [[nodiscard]] bool ResumableSessionID(const std::string& id) const override;
  // Not its notices that it retries the model API.
  [[nodiscard]] bool ShowsProgress(std::string_view line) const override;
};

}  // namespace pm::harness::gemini

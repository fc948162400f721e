#pragma once

#include "harness/harness.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pm::harness::opencode {

// What setup tells in place of a registration.
inline constexpr std::string_view kSetupNote =
    "opencode gets the Pallmark MCP server from pm-client at each run; there "
    "is nothing to register";

// opencode (`opencode run --format json`), a native program. The user's own
// configuration (providers, keys, models) stays in force; each launch adds
// the Pallmark MCP server, its permissions and the routine through
// OPENCODE_CONFIG_CONTENT without writing the user's files. Its sessions
// belong to the project of the folder they ran in (a git repository's root
// commit): a session resumes with `-s <id> --dir <that folder>`; an unknown
// one ends the tool with "Session not found", reported as
// ErrSessionNotResumable. The tool compacts a full session by itself, so
// CompactFirst is ignored. Its usage figures are per run and come with their
// cost; it has no usage endpoint, so the tools table gives it no usage
// collector.
class Opencode final : public Harness {
 public:
  // A fixed executable path; when non-empty Detect returns it unchecked.
  std::string Path;

  [[nodiscard]] util::Result<std::string> Detect() const override;
  util::Result<void> Launch(const util::Context& ctx,
                            const LaunchSpec& spec,
                            const LineFn& on_line,
                            RunResult& result) const override;
  // Empty: the MCP server is given per launch, nothing is registered.
  [[nodiscard]] std::vector<std::string> MCPRegisterCommand(
      const std::string& server_url, const std::string& token) const override;
  [[nodiscard]] std::vector<std::string> MCPRemoveCommand() const override;
  [[nodiscard]] std::string Name() const override { return "opencode"; }
  // The tool's session ids: "ses_" and 26 letters and digits.
  [[nodiscard]] bool ResumableSessionID(const std::string& id) const override;
};

}  // namespace pm::harness::opencode

#pragma once

#include "harness/harness.hpp"

#include <string>
#include <vector>

namespace pm::harness::claude {

// The Claude Code command-line tool (`claude`).
class ClaudeCode final : public Harness {
 public:
  // A fixed executable path; when non-empty Detect returns it unchecked.
  std::string Path;

  [[nodiscard]] util::Result<std::string> Detect() const override;
  util::Result<void> Launch(const util::Context& ctx,
                            const LaunchSpec& spec,
                            const LineFn& on_line,
                            RunResult& result) const override;
  [[nodiscard]] std::vector<std::string> MCPRegisterCommand(
      const std::string& server_url, const std::string& token) const override;
  [[nodiscard]] std::vector<std::string> MCPRemoveCommand() const override;
  [[nodiscard]] std::string Name() const override { return "claude-code"; }
  [[nodiscard]] bool ResumableSessionID(const std::string& id) const override;
};

}  // namespace pm::harness::claude

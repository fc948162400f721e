#include "harness/claude/claude_code.hpp"

namespace pm::harness::claude {

bool ClaudeCode::ResumableSessionID(const std::string& id) const {
  return IsSessionUUID(id);
}

std::vector<std::string> ClaudeCode::MCPRegisterCommand(
    const std::string& server_url, const std::string& token) const {
  return {"claude",
          "mcp",
          "add",
          "--transport",
          "http",
          std::string(kMCPServerName),
          MCPEndpoint(server_url),
          "--header",
          "Authorization: Bearer " + token,
          "--scope",
          "user"};
}

std::vector<std::string> ClaudeCode::MCPRemoveCommand() const {
  return {"claude",
          "mcp",
          "remove",
          "--scope",
          "user",
          std::string(kMCPServerName)};
}

}  // namespace pm::harness::claude

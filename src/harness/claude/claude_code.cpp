#include "harness/claude/claude_code.hpp"

namespace pm::harness {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

}  // namespace

bool ClaudeCode::ResumableSessionID(const std::string& id) const {
  // 8-4-4-4-12 hexadecimal groups, nothing before or after.
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? id[i] != '-' : !IsHex(id[i])) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> ClaudeCode::MCPRegisterCommand(
    const std::string& server_url, const std::string& token) const {
  return {"claude",
          "mcp",
          "add",
          "--transport",
          "http",
          "pallmark",
          server_url + "/api/mcp",
          "--header",
          "Authorization: Bearer " + token,
          "--scope",
          "user"};
}

std::vector<std::string> ClaudeCode::MCPRemoveCommand() const {
  return {"claude", "mcp", "remove", "--scope", "user", "pallmark"};
}

}  // namespace pm::harness

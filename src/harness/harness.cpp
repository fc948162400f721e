#include "harness/harness.hpp"

#include "harness/claude/claude_code.hpp"
#include "harness/codex/codex.hpp"

namespace pm::harness {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

}  // namespace

util::Result<std::shared_ptr<Harness>> ByName(const std::string& name) {
  if (name == "claude-code") {
    return std::shared_ptr<Harness>(std::make_shared<ClaudeCode>());
  }
  if (name == "codex") {
    return std::shared_ptr<Harness>(std::make_shared<Codex>());
  }
  return util::Errorf("unknown harness %q (supported: claude-code, codex)",
                      name);
}

bool IsSessionUUID(std::string_view id) {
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

}  // namespace pm::harness

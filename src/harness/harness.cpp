#include "harness/harness.hpp"

#include "harness/claude/claude_code.hpp"

namespace pm::harness {

util::Result<std::shared_ptr<Harness>> ByName(const std::string& name) {
  if (name == "claude-code") {
    return std::shared_ptr<Harness>(std::make_shared<ClaudeCode>());
  }
  return util::Errorf("unknown harness %q (supported: claude-code)", name);
}

}  // namespace pm::harness

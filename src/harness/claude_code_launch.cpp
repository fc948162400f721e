// Placeholder until the launcher lands: keeps the library linkable.
#include "harness/claude_code.hpp"

namespace pm::harness {

util::Result<std::string> ClaudeCode::Detect() const {
  if (!Path.empty()) {
    return Path;
  }
  return util::Error::New("claude not found");
}

util::Result<void> ClaudeCode::Launch(const util::Context& /*ctx*/,
                                      const LaunchSpec& /*spec*/,
                                      const LineFn& /*on_line*/,
                                      Result& /*result*/) const {
  return util::Error::New("launch: not available in this build");
}

}  // namespace pm::harness

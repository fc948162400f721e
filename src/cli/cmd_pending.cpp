// Stand-ins for commands whose code has not arrived in this build yet; each
// owner removes its entry when the real command lands.
#include "cli/commands.hpp"

namespace pm::cli {

util::Status CmdSetup(const Args& /*args*/) {
  return util::Error::New("setup is not available in this build");
}

util::Status CmdStatus(const Args& /*args*/) {
  return util::Error::New("status is not available in this build");
}

util::Status CmdPrompt(const Args& /*args*/) {
  return util::Error::New("prompt is not available in this build");
}

util::Status CmdUpdate(const Args& /*args*/) {
  return util::Error::New("update is not available in this build");
}

}  // namespace pm::cli

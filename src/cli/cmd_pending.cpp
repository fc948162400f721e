// Stand-ins for commands whose code has not arrived in this build yet; each
// owner removes its entry when the real command lands.
#include "cli/commands.hpp"

namespace pm::cli {

util::Status CmdUpdate(const Args& /*args*/) {
  return util::Error::New("update is not available in this build");
}

}  // namespace pm::cli

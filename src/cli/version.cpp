// The version on its own, so that a test build of a later release can link
// the same libraries with only this file compiled differently.
#include "cli/commands.hpp"

#ifndef PM_VERSION
#define PM_VERSION "dev"
#endif

namespace pm::cli {

std::string_view Version() { return PM_VERSION; }

}  // namespace pm::cli

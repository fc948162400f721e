#pragma once

#include "util/result.hpp"

#include <string>

namespace pm::platform {

// A text that names this machine and stays the same across restarts and
// updates: /etc/machine-id (or D-Bus's copy) on Linux, the MachineGuid that
// Windows sets at installation. Fails when the system has none.
util::Result<std::string> MachineID();

}  // namespace pm::platform

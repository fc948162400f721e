#pragma once

#include "runner/inventory.hpp"

#include <memory>

namespace pm::cli {

// The run loop's view of the harnesses on this machine: harness detection on
// the executable search path and the harnesses' usage collectors. Stateless;
// safe for concurrent use.
std::shared_ptr<const runner::Inventory> HarnessInventory();

}  // namespace pm::cli

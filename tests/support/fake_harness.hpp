#pragma once

// The fake harness program (tests/fakes) under a name of its own.

#include "support/temp_dir.hpp"

#include <string>

namespace pm::test {

// The fake harness installed in `dir` as `name` (with ".exe" on Windows),
// scripted by `control` (see tests/fakes/fake_harness.cpp), which it finds
// beside itself by its own name. Returns the program's path.
std::string InstallFakeHarness(const TempDir& dir,
                               const std::string& name,
                               const std::string& control);

}  // namespace pm::test

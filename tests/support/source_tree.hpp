#pragma once

// Files of the source tree the tests read (seeds, the pinned tool).

#include <string>
#include <string_view>

namespace pm::test {

// `relative` (forward slashes) under the project's source folder, as an
// absolute path. The folder is fixed at configure time, so the tests find it
// whatever folder they run in and however the compiler names this file.
std::string SourcePath(std::string_view relative);

}  // namespace pm::test

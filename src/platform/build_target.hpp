#pragma once

#include <string_view>

namespace pm::platform {

// The operating system this program was built for, in the release names:
// "linux" or "windows".
std::string_view BuildSystem();
// The processor architecture this program was built for, in the release
// names: "amd64" or "arm64".
std::string_view BuildArch();

}  // namespace pm::platform

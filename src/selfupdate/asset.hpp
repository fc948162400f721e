#pragma once

#include <string>
#include <string_view>

namespace pm::selfupdate {

// The name of the executable published for `system` and `arch` (release
// names such as "windows" and "amd64"): "pm-client-<system>-<arch>", with
// ".exe" appended for "windows" only.
std::string AssetFor(std::string_view system, std::string_view arch);

// AssetFor the system and architecture this program was built for, e.g.
// "pm-client-windows-amd64.exe" or "pm-client-linux-amd64".
std::string AssetName();

}  // namespace pm::selfupdate

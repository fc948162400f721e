#pragma once

#include <string_view>

namespace pm::selfupdate {

// The default Pallmark site: where releases come from when no server is
// configured, and the address the update command's usage text shows.
inline constexpr std::string_view DefaultBaseURL = "https://pallmark.example";

}  // namespace pm::selfupdate

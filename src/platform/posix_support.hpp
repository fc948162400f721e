#pragma once

// Private to the *_posix.cpp files of this folder: what every POSIX wrapper
// needs at the boundary. Never include it from a platform-free header.

#include <string>

namespace pm::platform::posix {

// The system's text for errno value `err`, starting in lower case as our
// messages do ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace pm::platform::posix

#include "platform/build_target.hpp"

namespace pm::platform {

std::string_view BuildSystem() {
#if defined(_WIN32)
  return "windows";
#else
#error "build_target_win32.cpp is for Windows builds only"
#endif
}

}  // namespace pm::platform

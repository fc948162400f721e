#include "platform/build_target.hpp"

namespace pm::platform {

std::string_view BuildSystem() {
#ifdef __linux__
  return "linux";
#else
#error "unsupported POSIX system: add its release name"
#endif
}

}  // namespace pm::platform

#include "platform/build_target.hpp"

namespace pm::platform {

std::string_view BuildSystem() {
#if defined(__linux__)
  return "linux";
#else
#error "unsupported POSIX system: add its release name"
#endif
}

std::string_view BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
#error "unsupported architecture: add its release name"
#endif
}

}  // namespace pm::platform

#include "platform/build_target.hpp"

namespace pm::platform {

std::string_view BuildArch() {
#if defined(_M_X64) || defined(__x86_64__)
  return "amd64";
#elif defined(_M_ARM64) || defined(__aarch64__)
  return "arm64";
#else
#error "unsupported architecture: add its release name"
#endif
}

}  // namespace pm::platform

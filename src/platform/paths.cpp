#include "platform/paths.hpp"

namespace pm::platform {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) {
    return std::string(b);
  }
  if (b.empty()) {
    return std::string(a);
  }
  std::string out(a);
  if (!IsPathSeparator(out.back())) {
    out += PathSeparator();
  }
  while (!b.empty() && IsPathSeparator(b.front())) {
    b.remove_prefix(1);
  }
  out += b;
  return out;
}

}  // namespace pm::platform

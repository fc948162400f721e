#include "platform/posix_support.hpp"
#include "util/strings.hpp"

#include <cstring>

namespace pm::platform::posix {

std::string ErrnoText(int err) { return util::LowerFirst(std::strerror(err)); }

}  // namespace pm::platform::posix

#include "platform/files.hpp"
#include "platform/machine.hpp"
#include "util/error.hpp"
#include "util/strings.hpp"

namespace pm::platform {

util::Result<std::string> MachineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = ReadFile(path);
    if (text && !util::TrimSpace(*text).empty()) {
      return std::string(util::TrimSpace(*text));
    }
  }
  return util::Error::New("this system has no machine id (/etc/machine-id)");
}

}  // namespace pm::platform

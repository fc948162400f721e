#include "platform/shared_library_posix.hpp"

#include <dlfcn.h>

namespace pm::platform::posix {

util::Result<SharedLibrary> SharedLibrary::Open(const std::string& soname) {
  // RTLD_NOW: a library missing a symbol fails here, with the reason, and
  // not at some later call.
  void* handle = ::dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();  // NOLINT(concurrency-mt-unsafe)
    return util::Errorf("cannot load %s: %s",
                        soname,
                        reason != nullptr ? reason : "unknown reason");
  }
  return SharedLibrary(handle, soname);
}

util::Result<void*> SharedLibrary::symbol(const char* name) const {
  void* address = ::dlsym(handle, name);
  if (address == nullptr) {
    return util::Errorf("%s has no %s", soname, name);
  }
  return address;
}

}  // namespace pm::platform::posix

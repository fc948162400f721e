#pragma once

// Private to the *_posix.cpp files of this folder: libraries opened at their
// first use instead of at start. The HTTP and TLS stack maps dozens of
// libraries that the commands which never talk to a server would pay for
// before main.

#include "util/result.hpp"

#include <string>

namespace pm::platform::posix {

// A shared library opened for the rest of the process and never closed, so
// addresses taken from it stay valid on every thread.
class SharedLibrary {
 public:
  // Opens `soname` (such as "libcurl.so.4") through the system's loader.
  // Errors: "cannot load <soname>: <the loader's reason>".
  static util::Result<SharedLibrary> Open(const std::string& soname);

  // Sets `fn` to the library's function `name`. Errors: "<soname> has no
  // <name>".
  template <class Fn>
  util::Status Bind(const char* name, Fn*& fn) const {
    auto address = symbol(name);
    if (!address) {
      return address.error();
    }
    // The loader hands out functions as object pointers; POSIX guarantees
    // the round trip.
    fn = reinterpret_cast<Fn*>(*address);  // NOLINT(*-reinterpret-cast)
    return {};
  }

 private:
  SharedLibrary(void* opened, std::string opened_soname)
      : handle(opened), soname(std::move(opened_soname)) {}
  [[nodiscard]] util::Result<void*> symbol(const char* name) const;

  void* handle;
  std::string soname;
};

}  // namespace pm::platform::posix

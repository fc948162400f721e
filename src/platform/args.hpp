#pragma once

#include <memory>

namespace pm::platform {

// The program's command-line arguments in UTF-8, for main to hand on. On
// Windows the C runtime's argv is in the ANSI code page, which cannot hold
// every character of a user's path, so the arguments are taken from the
// wide command line instead; the console's output code page is UTF-8 while
// this object lives. Elsewhere argv is passed through as it is.
class Utf8Args {
 public:
  Utf8Args(int argc, char** argv);
  ~Utf8Args();
  Utf8Args(const Utf8Args&) = delete;
  Utf8Args& operator=(const Utf8Args&) = delete;

  [[nodiscard]] int argc() const { return argCount; }
  [[nodiscard]] char** argv() const { return argValues; }

  struct Impl;

 private:
  int argCount;
  char** argValues;
  std::unique_ptr<Impl> impl;
};

}  // namespace pm::platform

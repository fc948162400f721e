#include "util/assert.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pm::util {

void AssertionFailed(const char* file, int line, const char* condition) {
  // One write, so the line stays whole when other threads print meanwhile.
  const std::string text = std::string(file) + ":" + std::to_string(line) +
                           ": assertion failed: " + condition + "\n";
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace pm::util

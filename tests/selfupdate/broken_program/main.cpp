// A program the loader refuses wherever its library (vanished.cpp) is not:
// with the library it would pass for release 0.14.0.
#include <cstdio>

extern "C" const char* PmVanishedVersion();

int main() {
  std::printf("pm-client %s\n", PmVanishedVersion());
  return 0;
}

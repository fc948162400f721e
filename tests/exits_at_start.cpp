// A release that passes its trial run (it names its version) but whose
// worker ends at once: what an update that does not come up looks like.
#include <cstdio>
#include <cstring>

#ifndef PM_EXITS_AT_START_VERSION
#define PM_EXITS_AT_START_VERSION "0.14.0"
#endif

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts("pm-client " PM_EXITS_AT_START_VERSION);
    return 0;
  }
  std::fputs("pm-client: this release cannot start\n", stderr);
  return 3;
}

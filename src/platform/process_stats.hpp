#pragma once

#include <cstdint>

namespace pm::platform {

// What this process has used so far.
struct ProcessStats {
  double cpuSeconds = 0;            // user and system time
  std::uint64_t residentBytes = 0;  // resident set now
  double startUnixSeconds = 0;      // when the process started (wall clock)
};

// Reads the figures; a figure the system does not give stays 0. Cheap (a
// system call or two); thread-safe.
ProcessStats CurrentProcessStats();

}  // namespace pm::platform

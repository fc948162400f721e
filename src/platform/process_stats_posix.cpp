#include "platform/process_stats.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace pm::platform {

ProcessStats CurrentProcessStats() {
  ProcessStats out;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    const auto secs = [](const timeval& t) {
      return static_cast<double>(t.tv_sec) +
             static_cast<double>(t.tv_usec) / 1e6;
    };
    out.cpuSeconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  }
  // The second field of statm is the resident set, in pages.
  if (std::FILE* f = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::fscanf(f, "%llu %llu", &size, &resident) == 2) {
      out.residentBytes =
          resident * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    }
    std::fclose(f);
  }
  // /proc/self is made when the process starts.
  struct stat st {};
  if (::stat("/proc/self", &st) == 0) {
    out.startUnixSeconds = static_cast<double>(st.st_mtim.tv_sec) +
                           static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  }
  return out;
}

}  // namespace pm::platform

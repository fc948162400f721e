/*
 * Fills one ProcessStats from three independent sources: getrusage for processor time,
 * /proc/self/statm for memory and a stat of /proc/self for the start time. A source that fails
 * leaves its own field at 0 and does not stop the others.
 */
#include "platform/files.hpp"
#include "platform/process_stats.hpp"
#include "util/strings.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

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
  if (auto statm = ReadFile("/proc/self/statm")) {
    const std::string_view text = *statm;
    const auto first = text.find(' ');
    // A missing first space is passed on as npos, so one check below covers both.
    const auto second =
        first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second != std::string_view::npos) {
      // For "5000 1200 300" the spaces are at 4 and 9, so this parses "1200"; with 4096-byte pages
      // that makes 4915200 bytes.
      const auto pages =
          util::ParseDecimal(text.substr(first + 1, second - first - 1));
      const long page_size = ::sysconf(_SC_PAGESIZE);
      // sysconf gives -1 on failure, which the unsigned cast would turn into a huge size.
      if (pages && *pages >= 0 && page_size > 0) {
        out.residentBytes = static_cast<std::uint64_t>(*pages) *
                            static_cast<std::uint64_t>(page_size);
      }
    }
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

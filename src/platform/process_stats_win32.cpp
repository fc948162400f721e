/*
 * Fills one ProcessStats from two independent queries, one for the times and one for the memory; a
 * query that fails leaves its fields at 0.
 */
#include "platform/process_stats.hpp"
#include "platform/windows_support.hpp"

#include <psapi.h>

#include <chrono>

namespace pm::platform {
namespace {

double Ticks(const FILETIME& ft) {
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  const ULONGLONG t =
      (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<double>(t) / 1e7;  // 100-nanosecond ticks
}

}  // namespace

ProcessStats CurrentProcessStats() {
  ProcessStats out;
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (::GetProcessTimes(
          ::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    out.cpuSeconds = Ticks(kernel) + Ticks(user);
    // The creation time is a date counted from 1601, not a duration, so Ticks alone would not give
    // Unix seconds.
    out.startUnixSeconds = std::chrono::duration<double>(
                               win::FromFileTime(created).time_since_epoch())
                               .count();
  }
  PROCESS_MEMORY_COUNTERS mem{};
  // K32GetProcessMemoryInfo lives in kernel32: no psapi.dll to link.
  if (::K32GetProcessMemoryInfo(::GetCurrentProcess(), &mem, sizeof mem)) {
    out.residentBytes = mem.WorkingSetSize;
  }
  return out;
}

}  // namespace pm::platform

#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pm::util {

using SysNanos = std::chrono::sys_time<std::chrono::nanoseconds>;

// An instant with the zone offset it is shown in.
struct Time {
  SysNanos utc;
  std::int32_t offset_seconds = 0;  // east of UTC
  bool operator==(const Time&) const = default;
};

// RFC 3339 with the fraction's trailing zeros dropped (no fraction when whole
// seconds); Z for offset 0, else +hh:mm. "2026-12-15T07:12:00.5+01:00".
std::string FormatRFC3339Nano(const Time& t);
// RFC 3339 with exactly three fractional digits (truncated): log lines.
std::string FormatRFC3339Millis(const Time& t);
// "2006-01-02 15:04" in the time's own offset.
std::string FormatDateMinute(const Time& t);
// Parses RFC 3339 date-time with Z or a numeric offset and an optional
// fraction of up to nine digits; the result keeps the written offset. Any
// year 0000-9999 parses without overflow; an instant outside what SysNanos
// holds (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z)
// is an error, never clamped.
Result<Time> ParseRFC3339(std::string_view s);
// A duration the way operators read it: 5m0s, 1h0m0s, 1.5s, 300ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace pm::util

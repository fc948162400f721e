#include "platform/clock.hpp"
#include "platform/windows_support.hpp"

#include <chrono>

namespace pm::platform {
namespace {

constexpr std::int64_t kUnixEpochIn1601Ticks = 116444736000000000LL;

std::int64_t Ticks(const SYSTEMTIME& st) {
  FILETIME ft{};
  ::SystemTimeToFileTime(&st, &ft);
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

}  // namespace

std::int32_t LocalOffset(util::SysNanos instant) {
  const auto secs =
      std::chrono::floor<std::chrono::seconds>(instant).time_since_epoch();
  const std::int64_t ticks = secs.count() * 10000000LL + kUnixEpochIn1601Ticks;
  if (ticks < 0) {
    return 0;
  }
  FILETIME ft{};
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks));
  ft.dwHighDateTime =
      static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  SYSTEMTIME utc{};
  if (!::FileTimeToSystemTime(&ft, &utc)) {
    return 0;
  }
  // The zone's rules for that year, so an instant in another year gets the
  // daylight-saving dates in force then.
  TIME_ZONE_INFORMATION tzi{};
  if (!::GetTimeZoneInformationForYear(utc.wYear, nullptr, &tzi)) {
    return 0;
  }
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(&tzi, &utc, &local)) {
    return 0;
  }
  return static_cast<std::int32_t>((Ticks(local) - Ticks(utc)) / 10000000LL);
}

}  // namespace pm::platform

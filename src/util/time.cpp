#include "util/time.hpp"

#include <array>
#include <cstdio>

namespace pm::util {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Civil ToCivil(const Time& t) {
  // In whole seconds, so that the instants at the ends of SysNanos's range
  // and their offsets never leave 64 bits.
  constexpr std::int64_t kGiga = 1'000'000'000;
  const std::int64_t ns = t.utc.time_since_epoch().count();
  std::int64_t secs = ns / kGiga;
  std::int64_t nanos = ns % kGiga;
  if (nanos < 0) {
    nanos += kGiga;
    --secs;
  }
  const sys_seconds local{seconds(secs + t.offset_seconds)};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  auto rest = local - day;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  return {static_cast<int>(ymd.year()),
          static_cast<unsigned>(ymd.month()),
          static_cast<unsigned>(ymd.day()),
          static_cast<unsigned>(h.count()),
          static_cast<unsigned>(m.count()),
          static_cast<unsigned>(rest.count()),
          nanos};
}

std::string DateTime(const Civil& c) {
  std::array<char, 32> buf{};
  std::snprintf(buf.data(),
                buf.size(),
                "%04d-%02u-%02uT%02u:%02u:%02u",
                c.year,
                c.month,
                c.day,
                c.hour,
                c.minute,
                c.second);
  return buf.data();
}

std::string Zone(std::int32_t offset) {
  if (offset == 0) {
    return "Z";
  }
  const char sign = offset < 0 ? '-' : '+';
  const std::int32_t abs = offset < 0 ? -offset : offset;
  std::array<char, 16> buf{};
  std::snprintf(
      buf.data(), buf.size(), "%c%02d:%02d", sign, abs / 3600, (abs / 60) % 60);
  return buf.data();
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) {
    return false;
  }
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') {
      return false;
    }
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Writes the fraction of v / 10^prec without trailing zeros (Go's fmtFrac).
std::string Frac(std::uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) {
      digits.insert(digits.begin(), static_cast<char>('0' + digit));
    }
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string FormatRFC3339Nano(const Time& t) {
  const Civil c = ToCivil(t);
  std::string out = DateTime(c);
  if (c.nanos != 0) {
    std::array<char, 16> buf{};
    std::snprintf(
        buf.data(), buf.size(), ".%09lld", static_cast<long long>(c.nanos));
    std::string frac = buf.data();
    while (frac.back() == '0') {
      frac.pop_back();
    }
    out += frac;
  }
  return out + Zone(t.offset_seconds);
}

std::string FormatRFC3339Millis(const Time& t) {
  const Civil c = ToCivil(t);
  std::array<char, 24> buf{};
  std::snprintf(buf.data(),
                buf.size(),
                ".%03lld",
                static_cast<long long>(c.nanos / 1000000));
  return DateTime(c) + buf.data() + Zone(t.offset_seconds);
}

std::string FormatDateMinute(const Time& t) {
  const Civil c = ToCivil(t);
  std::array<char, 32> buf{};
  std::snprintf(buf.data(),
                buf.size(),
                "%04d-%02u-%02u %02u:%02u",
                c.year,
                c.month,
                c.day,
                c.hour,
                c.minute);
  return buf.data();
}

namespace {

// The earliest and latest instants SysNanos holds, as whole seconds since
// 1970 (floored) and the nanoseconds beyond them.
constexpr std::int64_t kMinSeconds = -9'223'372'037;
constexpr std::int64_t kMinSecondsNanos = 145'224'192;
constexpr std::int64_t kMaxSeconds = 9'223'372'036;
constexpr std::int64_t kMaxSecondsNanos = 854'775'807;

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  const auto bad = [&] {
    return Errorf("parsing time %q as RFC 3339: invalid date-time",
                  std::string(s));
  };
  int y = 0;
  int mo = 0;
  int d = 0;
  int h = 0;
  int mi = 0;
  int sec = 0;
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' ||
      !Digits(s, 5, 2, mo) || s[7] != '-' || !Digits(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  const year_month_day ymd{
      year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) {
    return bad();
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
      }
      ++n;
      ++pos;
    }
    if (n == 0) {
      return bad();
    }
    for (int i = n; i < 9; ++i) {
      nanos *= 10;
    }
  }
  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') &&
      pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') &&
             s[pos + 3] == ':') {
    int oh = 0;
    int om = 0;
    if (!Digits(s, pos + 1, 2, oh) || !Digits(s, pos + 4, 2, om) || oh > 23 ||
        om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  // Whole seconds first, which hold every year RFC 3339 can write; only an
  // instant that nanoseconds since 1970 in 64 bits can hold is taken further.
  const std::int64_t utc_seconds =
      (sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset))
          .time_since_epoch()
          .count();
  if (utc_seconds < kMinSeconds ||
      (utc_seconds == kMinSeconds && nanos < kMinSecondsNanos) ||
      utc_seconds > kMaxSeconds ||
      (utc_seconds == kMaxSeconds && nanos > kMaxSecondsNanos)) {
    return Errorf(
        "parsing time %q as RFC 3339: outside the range from "
        "1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z",
        std::string(s));
  }
  // Before 1970 the second is counted up to first, or the earliest instant
  // would pass through a product below the range.
  constexpr std::int64_t kGiga = 1'000'000'000;
  const std::int64_t total = utc_seconds < 0 && nanos > 0
                                 ? (utc_seconds + 1) * kGiga - (kGiga - nanos)
                                 : utc_seconds * kGiga + nanos;
  return Time{SysNanos(nanoseconds(total)), offset};
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool neg = d.count() < 0;
  auto u = static_cast<std::uint64_t>(neg ? -d.count() : d.count());
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) {
      return "0s";
    }
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    const std::string frac = Frac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    const std::string frac = Frac(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) {
        out = std::to_string(u) + "h" + out;
      }
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace pm::util

#include "util/logger.hpp"

#include "util/strings.hpp"
#include "util/utf8.hpp"

#include <cstdio>
#include <utility>

namespace pm::util {
namespace {

// Mirrors what a reader of key=value logs needs quoted. Bytes 0x20..0x7f other
// than blank, '=' and '"' are safe (DEL included, as JSON's safe set has it);
// a backslash alone is safe so Windows paths stay readable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) {
    return true;
  }
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') {
        return true;
      }
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // A literal U+FFFD is quoted too: it reads the same as a replaced byte.
    if (!d.valid || d.rune == kRuneError || IsSpaceRune(d.rune) ||
        !IsPrintRune(d.rune)) {
      return true;
    }
    s.remove_prefix(d.size);
  }
  return false;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

void AppendLogText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

Attr::Attr(std::string_view key, std::string_view text) : name(key) {
  AppendLogText(encoded, text);
}

Attr::Attr(std::string_view key, bool b)
    : name(key), encoded(b ? "true" : "false") {}

Attr::Attr(std::string_view key,
           DurationTag /*tag*/,
           std::chrono::nanoseconds d)
    : name(key), encoded(FormatDuration(d)) {}

Logger::Logger(Clock clock_fn, Sink sink_fn)
    : clock(std::move(clock_fn)), sink(std::move(sink_fn)) {}

void Logger::Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(Level::kInfo, msg, attrs);
}

void Logger::Warn(std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(Level::kWarn, msg, attrs);
}

void Logger::Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  Log(Level::kError, msg, attrs);
}

void Logger::Log(Level level,
                 std::string_view msg,
                 std::initializer_list<Attr> attrs) {
  Log(level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

void Logger::Log(Level level,
                 std::string_view msg,
                 std::span<const Attr> attrs) {
  std::lock_guard lock(mu);
  // The time is taken under the lock so lines appear in time order.
  const std::string line = Format(clock(), level, msg, attrs);
  sink(line);
  counts[static_cast<int>(level)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Logger::Count(Level level) const {
  return counts[static_cast<int>(level)].load(std::memory_order_relaxed);
}

std::string Logger::Format(const Time& t,
                           Level level,
                           std::string_view msg,
                           std::initializer_list<Attr> attrs) {
  return Format(
      t, level, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}

std::string Logger::Format(const Time& t,
                           Level level,
                           std::string_view msg,
                           std::span<const Attr> attrs) {
  std::string line = "time=";
  line += FormatRFC3339Millis(t);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendLogText(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    AppendLogText(line, a.key());
    line += '=';
    line += a.value();
  }
  line += '\n';
  return line;
}

Logger::Sink StderrSink() {
  return [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

}  // namespace pm::util

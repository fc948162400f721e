#pragma once

#include "util/error.hpp"
#include "util/time.hpp"

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace pm::util {

// One key and its value, already rendered as the log line shows it.
class Attr {
 public:
  Attr(std::string_view key, std::string_view text);
  Attr(std::string_view key, const std::string& text)
      : Attr(key, std::string_view(text)) {}
  Attr(std::string_view key, const char* text)
      : Attr(key, std::string_view(text)) {}
  Attr(std::string_view key, bool b);
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>)
      Attr(std::string_view key, I i)
      : name(key), encoded(std::to_string(i)) {}
  template <class Rep, class Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : Attr(key,
             DurationTag{},
             std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  // An error is written as its message under the text rule.
  Attr(std::string_view key, const Error& err)
      : Attr(key, std::string_view(err.Message())) {}

  [[nodiscard]] const std::string& key() const { return name; }
  [[nodiscard]] const std::string& value() const { return encoded; }

 private:
  struct DurationTag {};
  Attr(std::string_view key, DurationTag tag, std::chrono::nanoseconds d);
  std::string name;
  std::string encoded;
};

enum class Level { kInfo, kWarn, kError };

// Appends `s` as a log value: bare when it is safe to read that way, else
// double-quoted with Go-style escapes (see Logger).
void AppendLogText(std::string& out, std::string_view s);

// Writes records as single lines of key=value fields:
//   time=2026-12-15T08:12:00.123+01:00 level=INFO msg="run loop started" a=b
// Text is quoted when it is empty or holds a blank, "=", a double quote, a
// control character, invalid UTF-8, a Unicode space or an unprintable
// character; a backslash alone stays bare. Each line is built first and
// handed to the sink whole under a lock, so lines of parallel callers never
// interleave. Thread-safe.
class Logger {
 public:
  // Gives the instant of a record, already in the zone it is shown in.
  using Clock = std::function<Time()>;
  // Receives one complete line, line feed included.
  using Sink = std::function<void(std::string_view line)>;

  Logger(Clock clock_fn, Sink sink_fn);

  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Log(Level level,
           std::string_view msg,
           std::initializer_list<Attr> attrs);
  // The same for attributes gathered at run time.
  void Log(Level level, std::string_view msg, std::span<const Attr> attrs);

  // How many records were written at `level` so far.
  [[nodiscard]] std::uint64_t Count(Level level) const;

  // The line a record would be written as (line feed included).
  [[nodiscard]] static std::string Format(const Time& t,
                                          Level level,
                                          std::string_view msg,
                                          std::initializer_list<Attr> attrs);
  [[nodiscard]] static std::string Format(const Time& t,
                                          Level level,
                                          std::string_view msg,
                                          std::span<const Attr> attrs);

 private:
  Clock clock;
  Sink sink;
  std::mutex mu;
  std::atomic<std::uint64_t> counts[3] = {};
};

// A sink writing each line to standard error in one write.
Logger::Sink StderrSink();

}  // namespace pm::util

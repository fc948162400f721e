#pragma once

#include "util/strings.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The program's streaming JSON scanner: a pull decoder that validates a whole
// text with JSON's grammar but materialises only what its caller asks for.
// It serves where a tree of every value would cost too much (the harness's
// output lines, mostly large tool results nobody reads). The decoding rules
// are those of ObjectReader (json.hpp): a caller matches member names with
// MatchKey (exact, else ASCII case-insensitive), null gives the empty value,
// a wrong JSON type fails, unknown members are skipped; invalid UTF-8 inside
// strings is accepted and read as U+FFFD.
//
// Every method returns false when the text does not hold what was asked for
// (wrong type or broken syntax); the scanner is then left somewhere inside
// the text and the whole decoding is to be abandoned. A Scanner is a cursor
// over a borrowed text: not thread-safe, cheap to make.
namespace pm::json {

// Index of `key` in `names` (exact first, then ASCII case-insensitive), or
// -1: the member-name rule of the program's records.
template <std::size_t N>
int MatchKey(std::string_view key,
             const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) {
      return static_cast<int>(i);
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (util::EqualFold(key, names[i])) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

class Scanner {
 public:
  // Nesting deeper than this fails, as in common JSON decoders.
  static constexpr std::size_t kMaxDepth = 10000;

  explicit Scanner(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // True when only white space is left.
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }

  // Consumes `null` when that is the next value.
  bool Null() {
    SkipSpace();
    return ConsumeLiteral("null");
  }

  // A string value, decoded into `out`; null leaves `out` as it is.
  bool String(std::string& out);
  // An integer value (no fraction or exponent, within 64 bits); null leaves
  // `out` as it is.
  bool Int(std::int64_t& out);
  // A number value; null resets `out`. Underflow reads as zero, overflow
  // fails.
  bool Double(std::optional<double>& out);
  // Validates any one value without keeping it. Deep nesting costs no stack.
  bool Skip();

  // An object value (not null: callers test Null() first when null is
  // allowed). Calls `member(key)` at each member's value, in order; `member`
  // consumes the value and returns false to fail. `key` is valid only during
  // the call.
  template <class Fn>
  bool Object(Fn&& member) {
    return Container('{', '}', [&] {
      std::string_view key;
      if (!Key(key) || !Consume(':')) {
        return false;
      }
      SkipSpace();
      return member(key);
    });
  }

  // An object whose members of interest hold one type, text or integer: the
  // member named keys[i] (by MatchKey) is read into *out[i]; others are
  // skipped.
  template <class T, std::size_t N>
  bool Object(const std::array<std::string_view, N>& keys,
              const std::array<T*, N>& out) {
    return Object([&](std::string_view key) {
      const int i = MatchKey(key, keys);
      return i < 0 ? Skip() : Read(*out[static_cast<std::size_t>(i)]);
    });
  }

  // An array value (not null). Calls `element()` at each element, in order;
  // it consumes the element and returns false to fail.
  template <class Fn>
  bool Array(Fn&& element) {
    return Container('[', ']', element);
  }

 private:
  bool Read(std::string& out) { return String(out); }
  bool Read(std::int64_t& out) { return Int(out); }
  void SkipSpace() {
    // Local cursors: a byte read through the members could alias them.
    const char* p = p_;
    const char* const end = end_;
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
      ++p;
    }
    p_ = p;
  }
  bool Consume(char c) {
    SkipSpace();
    if (p_ != end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  bool ConsumeLiteral(std::string_view word);
  // An object or array: `item()` at each member or element (after white
  // space), separated by commas, counting one level of nesting.
  template <class Fn>
  bool Container(char open, char close, Fn&& item) {
    if (!Open(open)) {
      return false;
    }
    bool ok = false;
    if (Consume(close)) {
      ok = true;
    } else {
      for (;;) {
        SkipSpace();
        if (!item()) {
          break;
        }
        if (!Consume(',')) {
          ok = Consume(close);
          break;
        }
      }
    }
    --depth_;
    return ok;
  }
  // At `open` (after white space): consumes it and counts one level.
  bool Open(char open) {
    SkipSpace();
    if (p_ == end_ || *p_ != open || depth_ >= kMaxDepth) {
      return false;
    }
    ++p_;
    ++depth_;
    return true;
  }
  // A member name; `key` views the text, or a decoded copy when the name
  // holds escapes.
  bool Key(std::string_view& key);
  bool ReadString(std::string* out, std::string_view* raw);
  bool SkipEscapedRest();
  bool ScanNumber(std::string_view& text);
  bool SkipDigits();
  int ReadHex4();

  const char* p_;
  const char* end_;
  std::size_t depth_ = 0;
  std::string escaped_key_;
};

}  // namespace pm::json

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
      : cursor(text.data()), limit(text.data() + text.size()) {}

  // True when only white space is left.
  bool AtEnd() {
    skipSpace();
    return cursor == limit;
  }

  // Consumes `null` when that is the next value.
  bool Null() {
    skipSpace();
    return consumeLiteral("null");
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
  // A boolean value; null leaves `out` as it is.
  bool Bool(bool& out) {
    if (Null()) {
      return true;
    }
    if (consumeLiteral("true")) {
      out = true;
      return true;
    }
    out = false;
    return consumeLiteral("false");
  }
  // True when the next value is a string (for members whose type varies).
  bool AtString() {
    skipSpace();
    return cursor != limit && *cursor == '"';
  }

  // An object value (not null: callers test Null() first when null is
  // allowed). Calls `member(key)` at each member's value, in order; `member`
  // consumes the value and returns false to fail. `key` is valid only during
  // the call.
  template <class Fn>
  bool Object(Fn&& member) {
    return container('{', '}', [&] {
      std::string_view key;
      if (!readKey(key) || !consume(':')) {
        return false;
      }
      skipSpace();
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
      return i < 0 ? Skip() : read(*out[static_cast<std::size_t>(i)]);
    });
  }

  // An array value (not null). Calls `element()` at each element, in order;
  // it consumes the element and returns false to fail.
  template <class Fn>
  bool Array(Fn&& element) {
    return container('[', ']', element);
  }

 private:
  bool read(std::string& out) { return String(out); }
  bool read(std::int64_t& out) { return Int(out); }
  void skipSpace() {
    // Local cursors: a byte read through the members could alias them.
    const char* p = cursor;
    const char* const end = limit;
    while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) {
      ++p;
    }
    cursor = p;
  }
  bool consume(char c) {
    skipSpace();
    if (cursor != limit && *cursor == c) {
      ++cursor;
      return true;
    }
    return false;
  }
  bool consumeLiteral(std::string_view word);
  // An object or array: `item()` at each member or element (after white
  // space), separated by commas, counting one level of nesting.
  template <class Fn>
  bool container(char open, char close, Fn&& item) {
    if (!openLevel(open)) {
      return false;
    }
    bool ok = false;
    if (consume(close)) {
      ok = true;
    } else {
      for (;;) {
        skipSpace();
        if (!item()) {
          break;
        }
        if (!consume(',')) {
          ok = consume(close);
          break;
        }
      }
    }
    --depth;
    return ok;
  }
  // At `open` (after white space): consumes it and counts one level.
  bool openLevel(char open) {
    skipSpace();
    if (cursor == limit || *cursor != open || depth >= kMaxDepth) {
      return false;
    }
    ++cursor;
    ++depth;
    return true;
  }
  // A member name; `key` views the text, or a decoded copy when the name
  // holds escapes.
  bool readKey(std::string_view& key);
  bool readString(std::string* out, std::string_view* raw);
  bool skipEscapedRest();
  bool scanNumber(std::string_view& text);
  bool skipDigits();
  int readHex4();

  const char* cursor;
  const char* limit;
  std::size_t depth = 0;
  std::string escapedKey;
};

}  // namespace pm::json

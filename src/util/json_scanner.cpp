#include "util/json_scanner.hpp"

#include "util/strings.hpp"
#include "util/utf8.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace pm::json {
namespace {

// 1 for bytes that end the fast scan through a string: the quote, the
// backslash and control characters.
constexpr std::array<std::uint8_t, 256> MakeStringStops() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) {
    t[static_cast<std::size_t>(c)] = 1;
  }
  t['"'] = 1;
  t['\\'] = 1;
  return t;
}
constexpr auto kStringStops = MakeStringStops();

// The first byte from `p` on that ends plain string text, or `end`. A local
// cursor, not the member: the compiler must assume a byte read through the
// member could alias the member itself, and would store it on every step.
const char* ScanPlain(const char* p, const char* end) {
  while (p != end && kStringStops[static_cast<unsigned char>(*p)] == 0) {
    ++p;
  }
  return p;
}

// Invalid UTF-8 is kept readable as U+FFFD, the way the records' string
// decoding treats it.
void AssignText(std::string& out, std::string_view text) {
  if (util::ValidUTF8(text)) {
    out.assign(text);
    return;
  }
  out.clear();
  while (!text.empty()) {
    const auto r = util::DecodeRune(text);
    if (r.valid) {
      out.append(text.substr(0, r.size));
    } else {
      util::AppendRune(out, util::kRuneError);
    }
    text.remove_prefix(r.size);
  }
}

}  // namespace

bool Scanner::consumeLiteral(std::string_view word) {
  if (static_cast<std::size_t>(limit - cursor) >= word.size() &&
      std::memcmp(cursor, word.data(), word.size()) == 0) {
    cursor += word.size();
    return true;
  }
  return false;
}

bool Scanner::readKey(std::string_view& key) {
  return readString(nullptr, &key);
}

bool Scanner::String(std::string& out) {
  if (Null()) {
    return true;
  }
  return readString(&out, nullptr);
}

// Scans a string (at its opening quote). When `out` is given the decoded
// text is stored there; `raw` receives the text for key comparison: the bytes
// between the quotes when they hold no escape, else a decoded copy.
bool Scanner::readString(std::string* out, std::string_view* raw) {
  if (cursor == limit || *cursor != '"') {
    return false;
  }
  ++cursor;
  const char* begin = cursor;
  // Fast path: no escapes.
  cursor = ScanPlain(cursor, limit);
  if (cursor == limit) {
    return false;
  }
  if (*cursor == '"') {
    const std::string_view text(begin,
                                static_cast<std::size_t>(cursor - begin));
    ++cursor;
    if (raw != nullptr) {
      *raw = text;
    }
    if (out != nullptr) {
      AssignText(*out, text);
    }
    return true;
  }
  if (static_cast<unsigned char>(*cursor) < 0x20) {
    return false;
  }
  if (out == nullptr && raw == nullptr) {
    return skipEscapedRest();
  }
  // Escapes follow: decode the rest the slow way.
  std::string decoded(begin, static_cast<std::size_t>(cursor - begin));
  while (true) {
    if (cursor == limit) {
      return false;
    }
    const char c = *cursor;
    if (c == '"') {
      ++cursor;
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
    if (c != '\\') {
      const char* run = cursor;
      cursor = ScanPlain(cursor, limit);
      decoded.append(run, static_cast<std::size_t>(cursor - run));
      continue;
    }
    ++cursor;
    if (cursor == limit) {
      return false;
    }
    switch (*cursor++) {
      case '"':
        decoded += '"';
        break;
      case '\\':
        decoded += '\\';
        break;
      case '/':
        decoded += '/';
        break;
      case 'b':
        decoded += '\b';
        break;
      case 'f':
        decoded += '\f';
        break;
      case 'n':
        decoded += '\n';
        break;
      case 'r':
        decoded += '\r';
        break;
      case 't':
        decoded += '\t';
        break;
      case 'u': {
        int unit = readHex4();
        if (unit < 0) {
          return false;
        }
        auto rune = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit < 0xDC00) {
          // A high surrogate pairs only with a following low one.
          const char* save = cursor;
          int low = -1;
          if (limit - cursor >= 6 && cursor[0] == '\\' && cursor[1] == 'u') {
            cursor += 2;
            low = readHex4();
            if (low < 0) {
              return false;
            }
          }
          if (low >= 0xDC00 && low < 0xE000) {
            rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                   (static_cast<char32_t>(low) - 0xDC00);
          } else {
            rune = util::kRuneError;
            cursor = save;
          }
        } else if (unit >= 0xDC00 && unit < 0xE000) {
          rune = util::kRuneError;
        }
        util::AppendRune(decoded, rune);
        break;
      }
      default:
        return false;
    }
  }
  if (out != nullptr) {
    AssignText(*out, decoded);
    if (raw != nullptr) {
      *raw = *out;
    }
  } else {
    escapedKey = std::move(decoded);
    *raw = escapedKey;
  }
  return true;
}

// Validates the rest of a string from its first backslash on.
bool Scanner::skipEscapedRest() {
  for (;;) {
    cursor = ScanPlain(cursor, limit);
    if (cursor == limit || static_cast<unsigned char>(*cursor) < 0x20) {
      return false;
    }
    if (*cursor == '"') {
      ++cursor;
      return true;
    }
    ++cursor;  // the backslash
    if (cursor == limit) {
      return false;
    }
    switch (*cursor++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        if (readHex4() < 0) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
}

int Scanner::readHex4() {
  if (limit - cursor < 4) {
    return -1;
  }
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = util::HexValue(cursor[i]);
    if (h < 0) {
      return -1;
    }
    v = v * 16 + h;
  }
  cursor += 4;
  return v;
}

// Skips decimal digits; false when there was none.
bool Scanner::skipDigits() {
  const char* begin = cursor;
  while (cursor != limit && *cursor >= '0' && *cursor <= '9') {
    ++cursor;
  }
  return cursor != begin;
}

// Validates a number and returns its text.
bool Scanner::scanNumber(std::string_view& text) {
  const char* begin = cursor;
  if (cursor != limit && *cursor == '-') {
    ++cursor;
  }
  if (cursor == limit) {
    return false;
  }
  if (*cursor == '0') {
    ++cursor;
  } else if (*cursor >= '1' && *cursor <= '9') {
    skipDigits();
  } else {
    return false;
  }
  if (cursor != limit && *cursor == '.') {
    ++cursor;
    if (!skipDigits()) {
      return false;
    }
  }
  if (cursor != limit && (*cursor == 'e' || *cursor == 'E')) {
    ++cursor;
    if (cursor != limit && (*cursor == '+' || *cursor == '-')) {
      ++cursor;
    }
    if (!skipDigits()) {
      return false;
    }
  }
  text = std::string_view(begin, static_cast<std::size_t>(cursor - begin));
  return true;
}

bool Scanner::Int(std::int64_t& out) {
  if (Null()) {
    return true;
  }
  std::string_view text;
  if (!scanNumber(text)) {
    return false;
  }
  std::int64_t v = 0;
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return false;
  }
  out = v;
  return true;
}

bool Scanner::Double(std::optional<double>& out) {
  if (Null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (!scanNumber(text)) {
    return false;
  }
  double v = 0;
  const auto [ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only overflow fails.
    const std::string copy(text);
    v = std::strtod(copy.c_str(), nullptr);
    if (v == std::numeric_limits<double>::infinity() ||
        v == -std::numeric_limits<double>::infinity()) {
      return false;
    }
  } else if (ec != std::errc()) {
    return false;
  }
  out = v;
  return true;
}

// Iterative, with its own stack of open containers, so that deep nesting
// cannot exhaust the call stack.
bool Scanner::Skip() {
  std::vector<char> stack;  // '{' or '['
  for (;;) {
    skipSpace();
    if (cursor == limit) {
      return false;
    }
    // One value.
    const char c = *cursor;
    if (c == '{' || c == '[') {
      if (stack.size() + depth >= kMaxDepth) {
        return false;
      }
      ++cursor;
      stack.push_back(c);
      if (consume(c == '{' ? '}' : ']')) {
        stack.pop_back();  // empty: done with this value
      } else if (c == '{') {
        skipSpace();
        if (!readString(nullptr, nullptr) || !consume(':')) {
          return false;
        }
        continue;  // read the member's value
      } else {
        continue;  // read the first element
      }
    }
    if (c == '"') {
      if (!readString(nullptr, nullptr)) {
        return false;
      }
    } else if (c == '{' || c == '[') {
      // An empty container, already consumed.
    } else if (c == 't') {
      if (!consumeLiteral("true")) {
        return false;
      }
    } else if (c == 'f') {
      if (!consumeLiteral("false")) {
        return false;
      }
    } else if (c == 'n') {
      if (!consumeLiteral("null")) {
        return false;
      }
    } else {
      std::string_view number;
      if (!scanNumber(number)) {
        return false;
      }
    }
    // After a value: close containers or go on to the next member/element.
    for (;;) {
      if (stack.empty()) {
        return true;
      }
      if (consume(',')) {
        if (stack.back() == '{') {
          skipSpace();
          if (!readString(nullptr, nullptr) || !consume(':')) {
            return false;
          }
        }
        break;
      }
      if (!consume(stack.back() == '{' ? '}' : ']')) {
        return false;
      }
      stack.pop_back();
    }
  }
}

}  // namespace pm::json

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

bool Scanner::ConsumeLiteral(std::string_view word) {
  if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
      std::memcmp(p_, word.data(), word.size()) == 0) {
    p_ += word.size();
    return true;
  }
  return false;
}

bool Scanner::Key(std::string_view& key) { return ReadString(nullptr, &key); }

bool Scanner::String(std::string& out) {
  if (Null()) {
    return true;
  }
  return ReadString(&out, nullptr);
}

// Scans a string (at its opening quote). When `out` is given the decoded
// text is stored there; `raw` receives the text for key comparison: the bytes
// between the quotes when they hold no escape, else a decoded copy.
bool Scanner::ReadString(std::string* out, std::string_view* raw) {
  if (p_ == end_ || *p_ != '"') {
    return false;
  }
  ++p_;
  const char* begin = p_;
  // Fast path: no escapes.
  p_ = ScanPlain(p_, end_);
  if (p_ == end_) {
    return false;
  }
  if (*p_ == '"') {
    const std::string_view text(begin, static_cast<std::size_t>(p_ - begin));
    ++p_;
    if (raw != nullptr) {
      *raw = text;
    }
    if (out != nullptr) {
      AssignText(*out, text);
    }
    return true;
  }
  if (static_cast<unsigned char>(*p_) < 0x20) {
    return false;
  }
  if (out == nullptr && raw == nullptr) {
    return SkipEscapedRest();
  }
  // Escapes follow: decode the rest the slow way.
  std::string decoded(begin, static_cast<std::size_t>(p_ - begin));
  while (true) {
    if (p_ == end_) {
      return false;
    }
    const char c = *p_;
    if (c == '"') {
      ++p_;
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return false;
    }
    if (c != '\\') {
      const char* run = p_;
      p_ = ScanPlain(p_, end_);
      decoded.append(run, static_cast<std::size_t>(p_ - run));
      continue;
    }
    ++p_;
    if (p_ == end_) {
      return false;
    }
    switch (*p_++) {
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
        int unit = ReadHex4();
        if (unit < 0) {
          return false;
        }
        char32_t rune = static_cast<char32_t>(unit);
        if (unit >= 0xD800 && unit < 0xDC00) {
          // A high surrogate pairs only with a following low one.
          const char* save = p_;
          int low = -1;
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            p_ += 2;
            low = ReadHex4();
            if (low < 0) {
              return false;
            }
          }
          if (low >= 0xDC00 && low < 0xE000) {
            rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                   (static_cast<char32_t>(low) - 0xDC00);
          } else {
            rune = util::kRuneError;
            p_ = save;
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
    escaped_key_ = std::move(decoded);
    *raw = escaped_key_;
  }
  return true;
}

// Validates the rest of a string from its first backslash on.
bool Scanner::SkipEscapedRest() {
  for (;;) {
    p_ = ScanPlain(p_, end_);
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) {
      return false;
    }
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    ++p_;  // the backslash
    if (p_ == end_) {
      return false;
    }
    switch (*p_++) {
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
        if (ReadHex4() < 0) {
          return false;
        }
        break;
      default:
        return false;
    }
  }
}

int Scanner::ReadHex4() {
  if (end_ - p_ < 4) {
    return -1;
  }
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = util::HexValue(p_[i]);
    if (h < 0) {
      return -1;
    }
    v = v * 16 + h;
  }
  p_ += 4;
  return v;
}

// Skips decimal digits; false when there was none.
bool Scanner::SkipDigits() {
  const char* begin = p_;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
    ++p_;
  }
  return p_ != begin;
}

// Validates a number and returns its text.
bool Scanner::ScanNumber(std::string_view& text) {
  const char* begin = p_;
  if (p_ != end_ && *p_ == '-') {
    ++p_;
  }
  if (p_ == end_) {
    return false;
  }
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    SkipDigits();
  } else {
    return false;
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (!SkipDigits()) {
      return false;
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
      ++p_;
    }
    if (!SkipDigits()) {
      return false;
    }
  }
  text = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
  return true;
}

bool Scanner::Int(std::int64_t& out) {
  if (Null()) {
    return true;
  }
  std::string_view text;
  if (!ScanNumber(text)) {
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
  if (!ScanNumber(text)) {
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
    SkipSpace();
    if (p_ == end_) {
      return false;
    }
    // One value.
    const char c = *p_;
    bool opened = false;
    if (c == '{' || c == '[') {
      if (stack.size() + depth_ >= kMaxDepth) {
        return false;
      }
      ++p_;
      stack.push_back(c);
      opened = true;
      if (Consume(c == '{' ? '}' : ']')) {
        stack.pop_back();
        opened = false;
      } else if (c == '{') {
        SkipSpace();
        if (!ReadString(nullptr, nullptr) || !Consume(':')) {
          return false;
        }
        continue;  // read the member's value
      } else {
        continue;  // read the first element
      }
    }
    if (!opened) {
      if (c == '"') {
        if (!ReadString(nullptr, nullptr)) {
          return false;
        }
      } else if (c == '{' || c == '[') {
        // An empty container, already consumed.
      } else if (c == 't') {
        if (!ConsumeLiteral("true")) {
          return false;
        }
      } else if (c == 'f') {
        if (!ConsumeLiteral("false")) {
          return false;
        }
      } else if (c == 'n') {
        if (!ConsumeLiteral("null")) {
          return false;
        }
      } else {
        std::string_view number;
        if (!ScanNumber(number)) {
          return false;
        }
      }
    }
    // After a value: close containers or go on to the next member/element.
    for (;;) {
      if (stack.empty()) {
        return true;
      }
      if (Consume(',')) {
        if (stack.back() == '{') {
          SkipSpace();
          if (!ReadString(nullptr, nullptr) || !Consume(':')) {
            return false;
          }
        }
        break;
      }
      if (!Consume(stack.back() == '{' ? '}' : ']')) {
        return false;
      }
      stack.pop_back();
    }
  }
}

}  // namespace pm::json

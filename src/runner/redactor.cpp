#include "runner/redactor.hpp"

#include "util/strings.hpp"

#include <cstddef>
#include <optional>
#include <utility>

namespace pm::runner {
namespace {

// The most backslashes before an escape: JSON nested three levels deep.
constexpr std::size_t kMaxBackslashes = 8;

// How a form of one character matched at a place in the text.
struct Step {
  enum class Kind { kNo, kPartial, kYes } kind = Kind::kNo;
  std::size_t end = 0;  // for kYes: just past the form
};

constexpr Step kNo{};
constexpr Step kPartial{Step::Kind::kPartial, 0};

// `hex_digits` hex digits at `at` spelling `want`.
Step HexForm(std::string_view text,
             std::size_t at,
             std::size_t hex_digits,
             unsigned want) {
  unsigned value = 0;
  for (std::size_t i = 0; i < hex_digits; ++i) {
    if (at + i >= text.size()) {
      // What has come so far must still be able to spell `want`.
      const auto shift = static_cast<unsigned>(4 * (hex_digits - i));
      return (want >> shift) == value ? kPartial : kNo;
    }
    const int d = util::HexValue(text[at + i]);
    if (d < 0) {
      return kNo;
    }
    value = value * 16 + static_cast<unsigned>(d);
  }
  return value == want ? Step{Step::Kind::kYes, at + hex_digits} : kNo;
}

// The token's character `c` spelled at `at`: literally, %XX, or a JSON
// escape (\uXXXX, or \/ for a slash) behind one or more backslashes.
Step CharAt(std::string_view text, std::size_t at, unsigned char c) {
  if (at >= text.size()) {
    return kPartial;
  }
  const char first = text[at];
  if (static_cast<unsigned char>(first) == c) {
    return {Step::Kind::kYes, at + 1};
  }
  if (first == '%') {
    return HexForm(text, at + 1, 2, c);
  }
  if (first != '\\') {
    return kNo;
  }
  std::size_t i = at;
  while (i < text.size() && text[i] == '\\') {
    if (++i - at > kMaxBackslashes) {
      return kNo;
    }
  }
  if (i >= text.size()) {
    return kPartial;
  }
  if (text[i] == '/' && c == '/') {
    return {Step::Kind::kYes, i + 1};
  }
  if (text[i] == 'u' && c < 0x80) {
    return HexForm(text, i + 1, 4, c);
  }
  return kNo;
}

// The whole token spelled from `at`, in any mixture of forms.
Step TokenAt(std::string_view text, std::size_t at, std::string_view token) {
  std::size_t pos = at;
  for (const char t : token) {
    const Step s = CharAt(text, pos, static_cast<unsigned char>(t));
    if (s.kind != Step::Kind::kYes) {
      return s;
    }
    pos = s.end;
  }
  return {Step::Kind::kYes, pos};
}

}  // namespace

Redactor::Redactor(std::string secret) : token(std::move(secret)) {}

std::string Redactor::Redact(std::string_view piece) {
  if (token.empty()) {
    return std::string(piece);
  }
  std::string text = std::exchange(held, std::string());
  text.append(piece);
  return scan(text, false);
}

std::string Redactor::Flush() {
  if (token.empty() || held.empty()) {
    return std::exchange(held, std::string());
  }
  const std::string text = std::exchange(held, std::string());
  return scan(text, true);
}

std::string Redactor::scan(std::string_view text, bool final) {
  std::string out;
  out.reserve(text.size());
  const char first = token.front();
  std::size_t from = 0;  // not yet copied to `out`
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c != first && c != '%' && c != '\\') {
      ++at;
      continue;
    }
    const Step s = TokenAt(text, at, token);
    if (s.kind == Step::Kind::kYes) {
      out.append(text.substr(from, at - from));
      out.append(kMask);
      from = at = s.end;
      continue;
    }
    if (s.kind == Step::Kind::kPartial && !final) {
      // The rest could be the start of an occurrence: hold it all back and
      // look again once more has come.
      out.append(text.substr(from, at - from));
      held.assign(text.substr(at));
      return out;
    }
    ++at;
  }
  out.append(text.substr(from));
  return out;
}

std::string MaskSecret(const std::string& secret, std::string_view text) {
  Redactor redactor(secret);
  std::string masked = redactor.Redact(text);
  masked += redactor.Flush();
  return masked;
}

}  // namespace pm::runner

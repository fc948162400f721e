#include "util/strings.hpp"

#include "util/utf8.hpp"

#include <array>
#include <charconv>

namespace pm::util {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(v >> shift) & 0xF]);
  }
}

}  // namespace

namespace {

// Appends `s` with the escapes of Quote; `quoted` escapes `"` and `\\` too,
// `keep_lf` leaves line feeds as they are.
void AppendEscaped(std::string& out,
                   std::string_view s,
                   bool quoted,
                   bool keep_lf = false) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      switch (d.rune) {
        case '"':
          out += quoted ? "\\\"" : "\"";
          break;
        case '\\':
          out += quoted ? "\\\\" : "\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += keep_lf ? "\n" : "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (IsPrintRune(d.rune)) {
            out.append(s.substr(0, d.size));
          } else if (d.rune < 0x80) {
            out += "\\x";
            AppendHex(out, d.rune, 2);
          } else if (d.rune < 0x10000) {
            out += "\\u";
            AppendHex(out, d.rune, 4);
          } else {
            out += "\\U";
            AppendHex(out, d.rune, 8);
          }
      }
    }
    s.remove_prefix(d.size);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  AppendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string EscapeUnprintable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

std::string EscapeUnprintableKeepLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false, true);
  return out;
}

std::optional<std::string_view> TakeLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 1);
  return line;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid || !IsSpaceRune(d.rune)) {
      break;
    }
    s.remove_prefix(d.size);
  }
  // Trailing: step back over whole characters.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0U) == 0x80U) {
      --start;
    }
    const DecodedRune d = DecodeRune(s.substr(start));
    if (!d.valid || start + d.size != s.size() || !IsSpaceRune(d.rune)) {
      break;
    }
    s.remove_suffix(d.size);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) {
    s.remove_suffix(1);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') {
      ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

std::string LowerFirst(std::string_view s) {
  std::string out(s);
  if (!out.empty()) {
    out.replace(0, 1, ToLower(out.substr(0, 1)));
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const bool space = d.valid && IsSpaceRune(d.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) {
    out.push_back(s.substr(start));
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += sep;
    }
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::optional<std::int64_t> ParseDecimal(std::string_view s) {
  if (s.empty() ||
      s.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace pm::util

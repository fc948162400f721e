#include "util/url.hpp"

namespace pm::util {
namespace {

constexpr std::string_view kUpperHex = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kUpperHex[c >> 4U]);
  out.push_back(kUpperHex[c & 0xFU]);
}

}  // namespace

std::string PathEscape(std::string_view s) {
  // "." and ".." are dot segments: a server or proxy that normalises the path
  // would take them for "this folder" and "the folder above".
  if (s == "." || s == "..") {
    std::string dots;
    for (std::size_t i = 0; i < s.size(); ++i) {
      dots += "%2E";
    }
    return dots;
  }
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Sub-delimiters that RFC 3986 allows inside a segment stay readable; `/`
    // and `;` `,` `?` would change the path's meaning and are escaped.
    if (Unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' ||
        c == '=' || c == '@') {
      out.push_back(ch);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

}  // namespace pm::util

// The streaming JSON scanner: validating a whole text must agree with the
// JSON reader on valid UTF-8, and the typed reads (records' shapes chosen by
// the first byte) must never crash.
#include "util/json.hpp"
#include "util/json_scanner.hpp"
#include "util/utf8.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_support.hpp"

namespace {

// A lone surrogate escape: the reader refuses it, the scanner reads U+FFFD.
bool HasSurrogateEscape(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u') {
      const char c = text[i + 2];
      if (c == 'd' || c == 'D') {
        return true;
      }
    }
  }
  return false;
}

bool Typed(pm::json::Scanner& s, std::uint8_t shape) {
  switch (shape % 5) {
    case 0: {
      std::string a;
      std::string b;
      return s.Object(std::array<std::string_view, 2>{"type", "session_id"},
                      std::array<std::string*, 2>{&a, &b});
    }
    case 1: {
      std::int64_t a = 0;
      std::int64_t b = 0;
      return s.Object(
          std::array<std::string_view, 2>{"input_tokens", "output_tokens"},
          std::array<std::int64_t*, 2>{&a, &b});
    }
    case 2:
      return s.Array([&] {
        std::optional<double> d;
        return s.Double(d);
      });
    case 3:
      return s.Object([&](std::string_view key) {
        if (key == "content") {
          return s.Array([&] { return s.Null() || s.Skip(); });
        }
        std::string out;
        return s.String(out);
      });
    default:
      return s.Skip();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view text = pm::fuzz::Text(data + 1, size - 1);
  pm::json::Scanner whole(text);
  const bool scanned = whole.Skip() && whole.AtEnd();
  if (pm::util::ValidUTF8(text) && !HasSurrogateEscape(text)) {
    // Skipping checks a number's grammar only; the reader also refuses one
    // beyond a double's range.
    auto parsed = pm::json::Parse(text);
    const bool out_of_range =
        !parsed && parsed.error().Message().ends_with("out of range");
    pm::fuzz::Check(out_of_range || scanned == static_cast<bool>(parsed),
                    "the scanner and the reader agree on valid JSON");
  }
  pm::json::Scanner typed(text);
  (void)Typed(typed, data[0]);
  return 0;
}

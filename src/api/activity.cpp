#include "api/activity.hpp"

#include "api/client.hpp"
#include "util/json.hpp"
#include "util/url.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace pm::api {
namespace {

// Escaped length of each ASCII byte: the two-character escapes, the \u00XX
// escapes (other controls and the HTML-sensitive <, >, &), plain bytes.
constexpr std::array<std::uint8_t, 128> kAsciiLen = [] {
  std::array<std::uint8_t, 128> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    t[c] = c < 0x20 ? 6 : 1;
  }
  t['"'] = 2;
  t['\\'] = 2;
  t['\n'] = 2;
  t['\r'] = 2;
  t['\t'] = 2;
  t['<'] = 6;
  t['>'] = 6;
  t['&'] = 6;
  return t;
}();

constexpr std::size_t kInvalidLen = 3;  // counted as U+FFFD

bool Cont(unsigned char b) { return (b & 0xC0U) == 0x80; }

// The byte length of the character at p[0] (p[0] >= 0x80) and, in `cost`,
// its escaped length. Overlong forms, surrogates and values above U+10FFFF
// are single invalid bytes, as the encoder sees them.
std::size_t DecodeWide(const unsigned char* p,
                       std::size_t avail,
                       std::size_t& cost) {
  const unsigned char b = p[0];
  cost = kInvalidLen;
  if (b >= 0xC2 && b <= 0xDF) {
    if (avail >= 2 && Cont(p[1])) {
      cost = 2;
      return 2;
    }
    return 1;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3) {
      return 1;
    }
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !Cont(p[2])) {
      return 1;
    }
    // U+2028 and U+2029 are written as \u escapes.
    cost =
        (b == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) ? 6 : 3;
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4) {
      return 1;
    }
    const unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !Cont(p[2]) || !Cont(p[3])) {
      return 1;
    }
    cost = 4;
    return 4;
  }
  return 1;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

std::size_t escapedLen(char32_t r) {
  if (r < 0x80) {
    return kAsciiLen[r];
  }
  if (r < 0x800) {
    return 2;
  }
  if (r == 0x2028 || r == 0x2029) {
    return 6;
  }
  if (r < 0x10000) {
    return 3;
  }
  return 4;
}

std::vector<std::string_view> splitChunk(std::string_view text,
                                         std::size_t limit) {
  std::vector<std::string_view> chunks;
  if (text.empty()) {
    return chunks;
  }
  chunks.reserve(text.size() / (limit > 0 ? limit : 1) + 1);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t start = 0;
  std::size_t total = 0;
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time while even eight six-byte escapes would
    // stay within the limit: no cut can fall among them.
    while (i + 8 <= n && total + 48 <= limit) {
      std::uint64_t word = 0;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & kHighBits) != 0) {
        break;
      }
      total += kAsciiLen[p[i]] + kAsciiLen[p[i + 1]] + kAsciiLen[p[i + 2]] +
               kAsciiLen[p[i + 3]] + kAsciiLen[p[i + 4]] + kAsciiLen[p[i + 5]] +
               kAsciiLen[p[i + 6]] + kAsciiLen[p[i + 7]];
      i += 8;
    }
    if (i >= n) {
      break;
    }
    std::size_t cost = 0;
    std::size_t len = 1;
    if (p[i] < 0x80) {
      cost = kAsciiLen[p[i]];
    } else {
      len = DecodeWide(p + i, n - i, cost);
    }
    if (total + cost > limit && i > start) {
      chunks.push_back(text.substr(start, i - start));
      start = i;
      total = 0;
    }
    total += cost;
    i += len;
  }
  chunks.push_back(text.substr(start));
  return chunks;
}

void appendChunkBody(std::string& out, std::string_view chunk) {
  out += R"({"chunk":)";
  json::AppendQuoted(out, chunk);
  out += '}';
}

util::Status Client::AppendActivity(const util::Context& ctx,
                                    std::string_view run_id,
                                    std::string_view text) const {
  const std::string path =
      "/api/client/runs/" + util::PathEscape(run_id) + "/activity";
  std::optional<std::string> body;
  for (std::string_view chunk : splitChunk(text, kChunkLimit)) {
    body.emplace();
    body->reserve(chunk.size() + 16);
    appendChunkBody(*body, chunk);
    util::Status st =
        retry(ctx, [&] { return send(ctx, "POST", path, body, nullptr); });
    if (!st) {
      return st;
    }
  }
  return util::Ok();
}

}  // namespace pm::api

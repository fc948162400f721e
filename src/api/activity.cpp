#include "api/activity.hpp"

#include "api/client.hpp"
#include "util/json.hpp"
#include "util/url.hpp"
#include "util/utf8.hpp"

#include <array>
#include <cstdint>
#include <cstring>

namespace pm::api {
namespace {

// The encoder's escaped length of each ASCII byte, as bytes for the
// eight-at-a-time sum below.
constexpr std::array<std::uint8_t, 128> kAsciiLen = [] {
  std::array<std::uint8_t, 128> t{};
  for (std::size_t c = 0; c < t.size(); ++c) {
    t[c] = json::kEscapedASCII[c].len;
  }
  return t;
}();

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

}  // namespace

std::size_t escapedLen(char32_t r) { return json::EscapedLen(r); }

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
    } else if (len = util::SequenceLength(p + i, n - i); len != 0) {
      cost = escapedLen(util::SequenceRune(p + i, len));
    } else {
      len = 1;  // an invalid byte, counted as U+FFFD
      cost = escapedLen(util::kRuneError);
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
                                    std::string_view text,
                                    ActivityProgress* progress) const {
  const std::string path =
      "/api/client/runs/" + util::PathEscape(run_id) + "/activity";
  std::size_t done = 0;
  std::optional<std::string> body;
  for (std::string_view chunk : splitChunk(text, kChunkLimit)) {
    body.emplace();
    body->reserve(chunk.size() + 16);
    appendChunkBody(*body, chunk);
    util::Status st =
        retry(ctx, [&] { return send(ctx, "POST", path, body, nullptr); });
    if (!st) {
      if (progress != nullptr) {
        *progress = ActivityProgress{done, chunk.size()};
      }
      return st;
    }
    done += chunk.size();
  }
  if (progress != nullptr) {
    *progress = ActivityProgress{done, 0};
  }
  return util::Ok();
}

}  // namespace pm::api

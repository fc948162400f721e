#include "api/activity.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>

namespace pm::api {
namespace {

// 64 MiB of harness-like output: mostly ASCII lines, with accented and CJK
// text, emoji, JSON and HTML fragments (quotes, backslashes, < > &), tabs,
// control bytes, line separators and invalid bytes mixed in.
const std::string& MixedText() {
  static const std::string text = [] {
    const std::string_view pieces[] = {
        "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\","
        "\"text\":\"Reading src/main.cpp\"}]}}\n",
        "    if (a < b && c > d) { return \"x\\\\y\"; }\n",
        // "\xA9" "e": a hex escape would swallow the following letter e.
        "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
        "e \xE2\x80\x94 "
        "na\xC3\xAFve\n",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82"
        "\xAD\xE3\x82\xB9\xE3\x83\x88\n",
        "done \xF0\x9F\x8E\x89\xF0\x9F\x9A\x80\n",
        "\tcolumn\tseparated\tvalues\r\n",
        "broken \xFF\xFE bytes \xC3 and \xE2\x80 tails\n",
        "para\xE2\x80\xA8graph\xE2\x80\xA9 \x1B[31mred\x1B[0m\n",
        "The quick brown fox jumps over the lazy dog. 0123456789 "
        "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n",
    };
    constexpr std::size_t kSize = std::size_t{64} << 20;
    std::mt19937 rng(7);
    // Plain lines are the common case, so they get most of the picks.
    std::discrete_distribution<std::size_t> pick({6, 4, 2, 1, 1, 1, 1, 1, 8});
    std::string s;
    s.reserve(kSize + 256);
    while (s.size() < kSize) {
      s += pieces[pick(rng)];
    }
    s.resize(kSize);
    return s;
  }();
  return text;
}

void BM_SplitAndEncode(benchmark::State& state) {
  const std::string& text = MixedText();
  std::string body;
  body.reserve(kChunkLimit * 2 + 16);
  for (auto _ : state) {
    for (std::string_view chunk : splitChunk(text, kChunkLimit)) {
      body.clear();
      appendChunkBody(body, chunk);
      benchmark::DoNotOptimize(body.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SplitAndEncode)->Unit(benchmark::kMillisecond);

void BM_SplitOnly(benchmark::State& state) {
  const std::string& text = MixedText();
  for (auto _ : state) {
    auto chunks = splitChunk(text, kChunkLimit);
    benchmark::DoNotOptimize(chunks.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SplitOnly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pm::api

// The JSON reader: one document (Parse) and the first value of a reply
// (ParseFirst). What parses is written out again by the encoder and must
// parse back to the same value.
#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = pm::fuzz::Text(data, size);
  (void)pm::json::ParseFirst(text);
  auto value = pm::json::Parse(text);
  if (!value) {
    return 0;
  }
  pm::json::Writer w;
  w.Value(*value);
  if (!w.status()) {
    return 0;
  }
  auto again = pm::json::Parse(w.str());
  pm::fuzz::Check(static_cast<bool>(again), "the encoding parses");
  pm::fuzz::Check(*again == *value, "the encoding reads back the same value");
  return 0;
}

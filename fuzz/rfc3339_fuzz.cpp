// RFC 3339 times: what parses is written out and must parse back to the same
// instant and offset.
#include "util/time.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  auto t = pm::util::ParseRFC3339(pm::fuzz::Text(data, size));
  if (!t) {
    return 0;
  }
  (void)pm::util::FormatRFC3339Millis(*t);
  (void)pm::util::FormatDateMinute(*t);
  auto again = pm::util::ParseRFC3339(pm::util::FormatRFC3339Nano(*t));
  pm::fuzz::Check(static_cast<bool>(again), "the written time parses");
  pm::fuzz::Check(*again == *t, "the written time reads back the same");
  return 0;
}

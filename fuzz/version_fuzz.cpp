// Version comparison: two versions separated by a line feed. The order is
// antisymmetric and every version equals itself.
#include "selfupdate/version.hpp"

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text = pm::fuzz::Text(data, size);
  const auto cut = text.find('\n');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b =
      cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  (void)pm::selfupdate::ParseVersion(text);
  const int ab = pm::selfupdate::Compare(a, b);
  pm::fuzz::Check(ab >= -1 && ab <= 1, "the result is -1, 0 or 1");
  pm::fuzz::Check(ab == -pm::selfupdate::Compare(b, a), "antisymmetric");
  pm::fuzz::Check(pm::selfupdate::Compare(a, a) == 0, "reflexive");
  return 0;
}

#include "platform/posix_support.hpp"
#include "util/strings.hpp"

#include <array>
#include <cstring>

namespace pm::platform::posix {
namespace {

// strerror_r comes in two forms: GNU's returns the text (not always in
// `buf`), the XSI one fills `buf` and returns 0 on success.
[[maybe_unused]] const char* ErrorText(const char* text, const char* /*buf*/) {
  return text;
}
[[maybe_unused]] const char* ErrorText(int failed, const char* buf) {
  return failed == 0 ? buf : "unknown error";
}

}  // namespace

std::string ErrnoText(int err) {
  // strerror_r rather than strerror: errors are described on many threads.
  std::array<char, 256> buf{};
  return util::LowerFirst(
      ErrorText(::strerror_r(err, buf.data(), buf.size()), buf.data()));
}

}  // namespace pm::platform::posix

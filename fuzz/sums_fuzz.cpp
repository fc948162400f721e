// SHA256SUMS: the whole text and the same text fed in pieces (as an HTTP
// body arrives) give the same table or the same error.
#include "selfupdate/sums.hpp"

#include <algorithm>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = std::size_t{data[0]} % 31 + 1;
  const std::string_view text = pm::fuzz::Text(data + 1, size - 1);
  auto whole = pm::selfupdate::ParseSums(text);

  pm::selfupdate::SumsParser parser;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    if (!parser.Feed(text.substr(at, piece))) {
      break;
    }
  }
  auto pieces = parser.Finish();
  pm::fuzz::Check(static_cast<bool>(whole) == static_cast<bool>(pieces),
                  "whole and in pieces both succeed or both fail");
  if (whole) {
    pm::fuzz::Check(*whole == *pieces, "whole and in pieces give one table");
    for (const auto& [name, digest] : *whole) {
      pm::fuzz::Check(digest.size() == 64 && !name.empty(),
                      "a digest of 64 digits for a named file");
    }
  } else {
    pm::fuzz::Check(whole.error().Message() == pieces.error().Message(),
                    "whole and in pieces give one error");
  }
  return 0;
}

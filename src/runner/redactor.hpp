#pragma once

#include <string>
#include <string_view>

namespace pm::runner {

// Masks a secret in streamed text: every occurrence of the token becomes
// `***`, also when it is cut across two pieces, and also when it is written
// escaped, character by character in any mixture: as a JSON escape (\u005f,
// hex digits in either case, `\/` for a slash, the backslash doubled any
// number of times up to eight, as JSON nested in JSON writes it) or
// percent-encoded (%5F, either case). Occurrences are found left to right
// and do not overlap; nothing else changes. To catch a cut occurrence it
// holds back the end of a piece only while it could begin one (at most the
// longest escaped form of the token less one byte). Not thread-safe: feed it
// from one task, in stream order.
class Redactor {
 public:
  static constexpr std::string_view kMask = "***";

  // An empty `secret` masks nothing and holds nothing back.
  explicit Redactor(std::string secret);

  // The next piece of the stream; returns the text that is safe to release
  // now (possibly empty).
  [[nodiscard]] std::string Redact(std::string_view piece);
  // Releases what is still held back, at the end of the stream.
  [[nodiscard]] std::string Flush();

 private:
  // Masks `text`; unless `final`, keeps back in `held` the tail from the
  // first place an occurrence could begin that the text ends inside.
  std::string scan(std::string_view text, bool final);

  std::string token;
  std::string held;  // a tail that could begin an occurrence
};

// `text` with every occurrence of `secret` masked, for a whole text (a
// tool's error words, which may echo what it was given).
std::string MaskSecret(const std::string& secret, std::string_view text);

}  // namespace pm::runner

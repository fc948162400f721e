#pragma once

#include <string>
#include <string_view>

namespace pm::runner {

// Masks a secret in streamed text: every occurrence of the token becomes
// `***`, also when it is cut across two pieces. The output, joined, equals
// the input joined with every non-overlapping occurrence (found left to
// right) replaced; nothing else changes. To catch a cut occurrence it holds
// back at most the token's length minus one bytes at the end of a piece, and
// only while they could begin the token. Not thread-safe: feed it from one
// task, in stream order.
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
  std::string token;
  std::string held;  // a proper prefix of token ending the stream so far
};

}  // namespace pm::runner

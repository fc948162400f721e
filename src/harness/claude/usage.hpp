#pragma once

// Claude Code's account usage: the OAuth credentials the tool keeps in the
// home folder and the vendor's usage endpoint.

#include "harness/usage.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pm::platform {
class HttpClient;
}

namespace pm::harness::claude {

// One window of the usage endpoint's reply.
struct usageWindow {  // NOLINT(readability-identifier-naming): design name
  std::optional<double> Utilization;  // a percentage
  std::string ResetsAt;

  // The utilization clamped to 0..100 and rounded half up; absent without
  // a utilization.
  [[nodiscard]] std::optional<std::int16_t> pct() const;
  // ResetsAt parsed as RFC 3339 keeping its offset; absent when empty or
  // unparsable.
  [[nodiscard]] std::optional<util::Time> resetTime() const;
};

// The usage in the body of a successful reply of the usage endpoint, with
// the account's `plan`. Fails with the decoder's error or "usage payload
// carried no windows".
util::Result<Usage> ReadUsageReply(std::string_view body, std::string plan);

inline constexpr const char* kDefaultUsageEndpoint =
    "https://api.anthropic.com/api/oauth/usage";

// Usage of the Claude Code account: the OAuth credentials the tool keeps in
// the home folder, and the vendor's usage endpoint. Empty settings take the
// defaults. Stateless; safe for concurrent use.
class oauthUsage final  // NOLINT(readability-identifier-naming)
    : public usageCollector {
 public:
  std::string credentialsPath;  // default ~/.claude/.credentials.json
  std::string endpoint;         // default kDefaultUsageEndpoint
  std::shared_ptr<const platform::HttpClient> http;  // default: 5 s client

  // Fails with the platform's or decoder's error unchanged, "no access
  // token", "access token expired", the HTTP client's error, "usage
  // endpoint: HTTP %d" or "usage payload carried no windows".
  [[nodiscard]] util::Result<Usage> Collect(
      const util::Context& ctx) const override;
};

}  // namespace pm::harness::claude

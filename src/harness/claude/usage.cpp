#include "harness/claude/usage.hpp"

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "util/json_fields.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pm::harness::claude {
namespace {

constexpr auto kUsageTimeout = std::chrono::seconds(5);
// A usage reply is a few hundred bytes; a reply far beyond that is refused
// rather than held. A refusal's body is never read: only its status counts.
constexpr platform::ReplyLimits kReplyLimits{.body = std::size_t{1} << 20,
                                             .refusal = 0};

constexpr auto kWindowFields = json::Fields<usageWindow>(
    "harness.usageWindow",
    json::Field{"utilization", &usageWindow::Utilization},
    json::Field{"resets_at", &usageWindow::ResetsAt});

// The usage endpoint's reply; an absent or null window gives nothing.
struct usageReply {  // NOLINT(readability-identifier-naming)
  std::optional<usageWindow> FiveHour;
  std::optional<usageWindow> SevenDay;
};
constexpr auto kReplyFields = json::Fields<usageReply>(
    "harness.usageReply",
    json::Nested{"five_hour", &usageReply::FiveHour, kWindowFields},
    json::Nested{"seven_day", &usageReply::SevenDay, kWindowFields});

// What the tool's credentials file holds for its account.
struct claudeOAuth {  // NOLINT(readability-identifier-naming)
  std::string AccessToken;
  std::int64_t ExpiresAt = 0;  // milliseconds since the epoch
  std::string SubscriptionType;
};
struct claudeCredentials {  // NOLINT(readability-identifier-naming)
  std::optional<claudeOAuth> ClaudeAiOauth;
};
constexpr auto kOAuthFields = json::Fields<claudeOAuth>(
    "harness.claudeOAuth",
    json::Field{"accessToken", &claudeOAuth::AccessToken},
    json::Field{"expiresAt", &claudeOAuth::ExpiresAt},
    json::Field{"subscriptionType", &claudeOAuth::SubscriptionType});
constexpr auto kCredentialsFields = json::Fields<claudeCredentials>(
    "harness.claudeCredentials",
    json::Nested{
        "claudeAiOauth", &claudeCredentials::ClaudeAiOauth, kOAuthFields});

}  // namespace

std::optional<std::int16_t> usageWindow::pct() const {
  if (!Utilization) {
    return std::nullopt;
  }
  double v = *Utilization;
  v = std::clamp(v, 0.0, 100.0);
  // lround, not a cast of v + 0.5: that sum rounds up in floating point for
  // the largest double below 0.5.
  return static_cast<std::int16_t>(std::lround(v));
}

std::optional<util::Time> usageWindow::resetTime() const {
  if (ResetsAt.empty()) {
    return std::nullopt;
  }
  auto t = util::ParseRFC3339(ResetsAt);
  if (!t) {
    return std::nullopt;
  }
  return *t;
}

util::Result<Usage> oauthUsage::Collect(const util::Context& ctx) const {
  std::string path = credentialsPath;
  if (path.empty()) {
    auto home = platform::HomeDir();
    if (!home) {
      return home.error();
    }
    path = platform::JoinPath(platform::JoinPath(*home, ".claude"),
                              ".credentials.json");
  }
  auto raw = platform::ReadFile(path);
  if (!raw) {
    return raw.error();
  }
  claudeCredentials creds;
  if (auto st = json::ParseInto(*raw, creds, kCredentialsFields); !st) {
    return st.error();
  }
  const claudeOAuth oauth = creds.ClaudeAiOauth.value_or(claudeOAuth{});
  if (oauth.AccessToken.empty()) {
    return util::Error::New("no access token");
  }
  if (oauth.ExpiresAt > 0) {
    const auto expiry = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(oauth.ExpiresAt));
    if (expiry < std::chrono::system_clock::now()) {
      return util::Error::New("access token expired");
    }
  }

  std::shared_ptr<const platform::HttpClient> client = http;
  if (!client) {
    client = std::make_shared<platform::HttpClient>(kUsageTimeout);
  }
  platform::HttpRequest req;
  req.method = "GET";
  req.url = endpoint.empty() ? kDefaultUsageEndpoint : endpoint;
  req.headers = {{"Authorization", "Bearer " + oauth.AccessToken},
                 {"anthropic-beta", "oauth-2025-04-20"}};
  auto got = client->Fetch(ctx, req, kReplyLimits);
  if (!got) {
    return got.error();
  }
  if (got->status != 200) {
    return util::Errorf("usage endpoint: HTTP %d", got->status);
  }
  return ReadUsageReply(got->body, oauth.SubscriptionType);
}

util::Result<Usage> ReadUsageReply(std::string_view body, std::string plan) {
  auto reply = json::ParseFirst(body);
  if (!reply) {
    return reply.error();
  }
  usageReply windows;
  if (auto st = json::Read(*reply, windows, kReplyFields); !st) {
    return st.error();
  }

  Usage usage;
  usage.Plan = std::move(plan);
  if (windows.FiveHour) {
    usage.SessionUsedPct = windows.FiveHour->pct();
    usage.SessionResetsAt = windows.FiveHour->resetTime();
  }
  if (windows.SevenDay) {
    usage.WeekUsedPct = windows.SevenDay->pct();
    usage.WeekResetsAt = windows.SevenDay->resetTime();
  }
  if (!usage.SessionUsedPct && !usage.WeekUsedPct) {
    return util::Error::New("usage payload carried no windows");
  }
  return usage;
}

}  // namespace pm::harness::claude

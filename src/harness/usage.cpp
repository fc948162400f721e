#include "harness/usage.hpp"

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/paths.hpp"
#include "util/json.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>

namespace pm::harness {
namespace {

constexpr auto kUsageTimeout = std::chrono::seconds(5);
// A usage reply is a few hundred bytes; reading stops far beyond that.
constexpr std::size_t kMaxReplyBytes = 1 << 20;

const std::map<std::string, std::shared_ptr<const usageCollector>>&
usageCollectors() {
  static const std::map<std::string, std::shared_ptr<const usageCollector>>
      kRegistry = {
          {"claude-code", std::make_shared<claudeUsageCollector>()},
      };
  return kRegistry;
}

// Reads one window member: absent or null gives nothing.
util::Result<std::optional<usageWindow>> ReadWindow(const json::Value& reply,
                                                    std::string_view key) {
  const json::Value* member = json::Find(reply, key);
  if (member == nullptr || member->is_null()) {
    return std::optional<usageWindow>();
  }
  usageWindow w;
  json::ObjectReader r(*member, "harness.usageWindow");
  r.OptionalDouble("utilization", w.Utilization)
      .String("resets_at", w.ResetsAt);
  if (auto st = r.Finish(); !st) {
    return st.error();
  }
  return std::optional<usageWindow>(w);
}

}  // namespace

std::optional<std::int16_t> usageWindow::pct() const {
  if (!Utilization) {
    return std::nullopt;
  }
  double v = *Utilization;
  if (v < 0) {
    v = 0;
  }
  if (v > 100) {
    v = 100;
  }
  return static_cast<std::int16_t>(v + 0.5);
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

util::Result<Usage> claudeUsageCollector::Collect(
    const util::Context& ctx) const {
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
  auto doc = json::Parse(*raw);
  if (!doc) {
    return doc.error();
  }
  std::string access_token;
  std::int64_t expires_at = 0;
  std::string subscription_type;
  {
    json::ObjectReader creds(*doc, "harness.claudeCredentials");
    if (const json::Value* oauth = creds.Member("claudeAiOauth")) {
      json::ObjectReader r(*oauth, "harness.claudeOAuth");
      r.String("accessToken", access_token)
          .Int("expiresAt", expires_at)
          .String("subscriptionType", subscription_type);
      if (auto st = r.Finish(); !st) {
        return st.error();
      }
    }
    if (auto st = creds.Finish(); !st) {
      return st.error();
    }
  }
  if (access_token.empty()) {
    return util::Error::New("no access token");
  }
  if (expires_at > 0) {
    const auto expiry = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(expires_at));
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
  req.headers = {{"Authorization", "Bearer " + access_token},
                 {"anthropic-beta", "oauth-2025-04-20"}};
  std::string body;
  auto status =
      client->Do(ctx, req, [&](int /*status*/, std::string_view piece) {
        body.append(piece.substr(0, kMaxReplyBytes - body.size()));
        return util::Result<bool>(body.size() < kMaxReplyBytes);
      });
  if (!status) {
    return status.error();
  }
  if (*status != 200) {
    return util::Errorf("usage endpoint: HTTP %d", *status);
  }
  auto reply = json::ParseFirst(body);
  if (!reply) {
    return reply.error();
  }
  if (!reply->is_object() && !reply->is_null()) {
    json::ObjectReader check(*reply, "harness.usageReply");
    return check.Finish().error();
  }
  auto five_hour = ReadWindow(*reply, "five_hour");
  if (!five_hour) {
    return five_hour.error();
  }
  auto seven_day = ReadWindow(*reply, "seven_day");
  if (!seven_day) {
    return seven_day.error();
  }

  Usage usage;
  usage.Plan = subscription_type;
  if (*five_hour) {
    usage.SessionUsedPct = (*five_hour)->pct();
    usage.SessionResetsAt = (*five_hour)->resetTime();
  }
  if (*seven_day) {
    usage.WeekUsedPct = (*seven_day)->pct();
    usage.WeekResetsAt = (*seven_day)->resetTime();
  }
  if (!usage.SessionUsedPct && !usage.WeekUsedPct) {
    return util::Error::New("usage payload carried no windows");
  }
  return usage;
}

std::pair<Usage, bool> CollectUsage(const util::Context& ctx,
                                    const std::string& harness_name) {
  const auto& registry = usageCollectors();
  const auto it = registry.find(harness_name);
  if (it == registry.end()) {
    return {Usage{}, false};
  }
  auto usage = it->second->Collect(ctx);
  if (!usage) {
    return {Usage{}, false};
  }
  return {*usage, true};
}

}  // namespace pm::harness

#pragma once

#include "util/json.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "devserver/server.hpp"
#include "devserver/service.hpp"
#include "devserver/store.hpp"

namespace pm::devserver::test {

inline constexpr std::string_view kToken = "agent-token-1";

// The account most tests start from: AI todos 7 (new), 8 (in_progress) and
// 11 (new, autonomous epic) marked ready, AI todo 9 not ready, todo 10 not an
// AI task.
Seed StandardSeed();
// Parses a seed written inline; fails the test on a bad document.
Seed SeedFrom(std::string_view json_text);

// Starts a development server in-process on 127.0.0.1, port 0, and talks to
// it over real HTTP. Every helper opens its own connection, so no connection
// outlives a call and Stop never waits for an idle keep-alive.
class DevServerTest : public ::testing::Test {
 public:
  void SetUp() override { Start(StandardSeed()); }
  void TearDown() override { Stop(); }

  // Replaces a running server with one built from `seed` and `options`
  // (options.token defaults to kToken).
  void Start(Seed seed, ServiceOptions options = {});
  void Stop();

  [[nodiscard]] int port() const { return server_->port(); }
  [[nodiscard]] std::unique_ptr<httplib::Client> NewClient() const;

  // Requests with "Authorization: Bearer <token>"; an empty token sends no
  // Authorization header.
  httplib::Result Get(const std::string& path,
                      std::string_view token = kToken) const;
  httplib::Result Post(const std::string& path,
                       const std::string& body,
                       std::string_view token = kToken) const;
  httplib::Result Patch(const std::string& path,
                        const std::string& body,
                        std::string_view token = kToken) const;
  httplib::Result Delete(const std::string& path,
                         const httplib::Headers& headers) const;

  // GET /_dev/state, parsed.
  json::Value State() const;
  // One JSON-RPC request to /api/mcp; `extra` headers added (session id).
  httplib::Result Mcp(const std::string& body,
                      const httplib::Headers& extra = {}) const;
  // A stateless tools/call as the worker sends it, returning the parsed
  // envelope (fails the test unless the reply is 200 JSON).
  json::Value CallTool(std::string_view name,
                       const json::Value& arguments) const;
  // Posts one fault to /_dev/faults (expects 204).
  void AddFault(const std::string& fault_json) const;

  std::unique_ptr<Service> service_;
  std::unique_ptr<Server> server_;
};

// Parses a reply body as JSON; a null value (and a test failure) otherwise.
json::Value BodyJson(const httplib::Result& res);
// The todo with `id` from a state document or listing, or null.
json::Value FindById(const json::Value& list, std::string_view id);

}  // namespace pm::devserver::test

#pragma once

#include <string>
#include <vector>

#include "devserver/http_types.hpp"
#include "devserver/store.hpp"

// The Pallmark client REST API under /api/client/: settings, runs, run
// activity and harness reports.
namespace pm::devserver {

// Most runs one listing returns, also when no limit is asked for.
inline constexpr std::int64_t kMaxListedRuns = 100;

// Answers one request whose bearer token was already accepted. `segments`
// are the decoded path segments, starting "api", "client".
HttpReply ServeClientApi(Store& store,
                         const HttpRequest& req,
                         const std::vector<std::string>& segments);

// Parses a request body as one JSON object; errors read "invalid JSON body:
// ...".
util::Result<json::Value> ParseObjectBody(const HttpRequest& req);

}  // namespace pm::devserver

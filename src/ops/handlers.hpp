#pragma once

#include <string>
#include <string_view>

#include "ops/snapshot.hpp"

// The routes of the local health and metrics endpoint, as plain functions of
// a snapshot: no socket, no clock, no locks. The listener (platform/) only
// carries their answers.
namespace pm::ops {

struct Reply {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// A look at the server counts as recent within this many intervals.
inline constexpr int kHealthyIntervals = 3;

// Routes one request: GET /healthz, /metrics and /status.json (a query is
// ignored); 405 for another method on them, 404 for any other path.
Reply Serve(std::string_view method,
            std::string_view target,
            const Snapshot& s);

// 200 "ok" while the last poll of the server succeeded within
// kHealthyIntervals intervals, or while runs are at work and the latest
// server exchange succeeded (a busy worker polls only between runs); 503
// with the age of the last good poll and the last error otherwise.
Reply Health(const Snapshot& s);
// The Prometheus text format (version 0.0.4), every series named
// pm_client_*.
Reply Metrics(const Snapshot& s);
// The worker's state as one JSON object.
Reply Status(const Snapshot& s);

}  // namespace pm::ops

/*
 * Answers the local health, metrics and status requests, each from one snapshot passed in by the
 * caller. A request is matched by path, then by method, and the chosen handler builds a complete
 * reply with status, content type and body. Handlers read the time from the snapshot instead of a
 * clock, so all ages within a reply agree. Metrics text is gathered in a small builder that
 * remembers the current family, so a family's header has to be written before its samples. Run
 * durations are counted per bucket as they are added and turned into running totals only when the
 * metrics are written.
 */
#include "ops/handlers.hpp"

#include "util/json.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace pm::ops {
namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";
constexpr std::string_view kMetricsType =
    "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kJSONType = "application/json";

// Rounds down to whole milliseconds, so 1.5 becomes 1500 ms; floor also takes times before the
// epoch to the earlier millisecond, where a plain cast would go towards zero.
util::Time AsTime(UnixSeconds s) {
  const auto ms = static_cast<std::int64_t>(std::floor(s * 1000));
  return util::Time{util::SysNanos(std::chrono::milliseconds(ms))};
}

// 59.9 gives 59 s and -5 gives 0. With 0.0 as the first argument of max, a NaN also ends up as 0,
// because the comparison with it is false.
std::chrono::nanoseconds Seconds(double s) {
  // Whole seconds read better in an age, and a clock set back gives 0.
  return std::chrono::seconds(static_cast<std::int64_t>(std::max(0.0, s)));
}

// A label value in the text format: backslash, double quote and line feed
// escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  // Going byte by byte is enough for UTF-8: no byte of a multi-byte character equals one of the
  // three escaped here.
  for (const char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

// A sample value: integers without a fraction, others as the shortest text
// that reads back the same.
std::string Number(double v) {
  // Infinity and NaN are handled first because printf would spell them "inf" and "nan", not in the
  // form the metrics text uses.
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  if (std::isnan(v)) {
    return "NaN";
  }
  // The 1e15 limit keeps the cast well inside the range of int64. 3600.0 is written as "3600",
  // while 0.5 goes on to the printf form.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    return std::to_string(static_cast<std::int64_t>(v));
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Writes the families one after the other.
class Exposition {
 public:
  // Sets the name that later Sample calls write, so it comes before them: "runs" becomes
  // "pm_client_runs". The help text is written unescaped and must hold no line feed or backslash.
  void Family(std::string_view name,
              std::string_view type,
              std::string_view help) {
    current = "pm_client_";
    current += name;
    text += "# HELP " + current + " " + std::string(help) + "\n";
    text += "# TYPE " + current + " " + std::string(type) + "\n";
  }
  // One sample of the current family; `labels` are name/value pairs.
  void Sample(std::initializer_list<
                  std::pair<std::string_view, std::string_view>> labels,
              double value,
              std::string_view suffix = "") {
    // One call gives one line, such as pm_client_runs{state="running"} 2. The suffix lets a
    // histogram's _bucket, _sum and _count lines share one family header.
    text += current;
    text += suffix;
    // Without labels the braces are left out altogether.
    if (labels.size() > 0) {
      text += '{';
      bool first = true;
      for (const auto& [k, v] : labels) {
        if (!first) {
          text += ',';
        }
        first = false;
        text += k;
        text += "=\"";
        AppendLabelValue(text, v);
        text += '"';
      }
      text += '}';
    }
    text += ' ';
    text += Number(value);
    text += '\n';
  }
  // Moves the text out, so this is the last call on the object.
  std::string Take() { return std::move(text); }

 private:
  std::string current;
  std::string text;
};

}  // namespace

// The comparison is strict, so a duration equal to a bound stays in that bound's bucket: 60 goes
// to index 0, 61 to index 1, and 30000 passes all eight bounds to the last entry. One entry rises
// per call, which keeps Total equal to the sum of Counts.
void DurationHistogram::Add(double seconds) {
  std::size_t i = 0;
  while (i < std::size(kRunDurationBounds) && seconds > kRunDurationBounds[i]) {
    ++i;
  }
  ++Counts[i];
  Sum += seconds;
  ++Total;
}

Reply Serve(std::string_view method,
            std::string_view target,
            const Snapshot& s) {
  // Without a '?' find returns npos and substr keeps the whole target. The match is exact:
  // "/metrics?x=1" is found, "/metrics/" is not.
  const std::string_view path = target.substr(0, target.find('?'));
  Reply (*route)(const Snapshot&) = nullptr;
  if (path == "/healthz") {
    route = Health;
  } else if (path == "/metrics") {
    route = Metrics;
  } else if (path == "/status.json") {
    route = Status;
  } else {
    return {404, std::string(kTextType), "not found\n"};
  }
  // Checked after the path, so a POST to an unknown path gets 404 and a POST to /healthz gets 405.
  // HEAD is refused as well.
  if (method != "GET") {
    return {405, std::string(kTextType), "method not allowed\n"};
  }
  return route(s);
}

Reply Health(const Snapshot& s) {
  // Milliseconds to seconds: the default interval of 300000 gives 300 * 3 = 900 seconds, and an
  // age of exactly 900 still counts as recent.
  const double window =
      static_cast<double>(s.Interval.count()) / 1000 * kHealthyIntervals;
  const bool recent =
      s.LastPollSuccess.has_value() && s.Now - *s.LastPollSuccess <= window;
  // Runs alone are not enough: a worker that has never polled successfully stays unhealthy however
  // many it carries.
  const bool busy =
      !s.Runs.empty() && s.LastPollSuccess.has_value() && !s.LastRequestFailed;
  if (recent || busy) {
    return {200, std::string(kTextType), "ok\n"};
  }
  std::string body = "unhealthy: ";
  if (s.LastPollSuccess) {
    body += "last successful poll of the server " +
            util::FormatDuration(Seconds(s.Now - *s.LastPollSuccess)) + " ago";
  } else {
    body += "no successful poll of the server since the start " +
            util::FormatDuration(Seconds(s.Now - s.StartedAt)) + " ago";
  }
  body += " (healthy within " +
          util::FormatDuration(s.Interval * kHealthyIntervals) + ")";
  if (!s.LastError.empty()) {
    body += "; last error: " + s.LastError;
  }
  body += '\n';
  return {503, std::string(kTextType), std::move(body)};
}

Reply Metrics(const Snapshot& s) {
  Exposition m;
  m.Family("runs", "gauge", "Runs by state: running now, and idle slots.");
  // Signed, so that the subtraction below can go negative and be clamped: 3 runs with a
  // concurrency of 2 show 0 idle slots.
  const auto running = static_cast<std::int64_t>(s.Runs.size());
  m.Sample({{"state", "running"}}, static_cast<double>(running));
  m.Sample(
      {{"state", "idle"}},
      static_cast<double>(std::max<std::int64_t>(0, s.Concurrency - running)));

  m.Family("runs_started_total", "counter", "Runs started, by harness.");
  for (const auto& [harness, n] : s.RunsStarted) {
    m.Sample({{"harness", harness}}, static_cast<double>(n));
  }
  m.Family(
      "runs_ended_total", "counter", "Runs ended, by harness and outcome.");
  for (const auto& [key, n] : s.RunsEnded) {
    m.Sample({{"harness", key.first}, {"outcome", key.second}},
             static_cast<double>(n));
  }
  m.Family("run_duration_seconds", "histogram", "How long runs took.");
  // Each bucket line includes all shorter runs: counts of 2, 1, 0 are written as 2, 3, 3. The
  // final +Inf line therefore equals the _count value.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kRunDurationBuckets; ++i) {
    cumulative += s.RunDuration.Counts[i];
    const std::string le = i < std::size(kRunDurationBounds)
                               ? Number(kRunDurationBounds[i])
                               : std::string("+Inf");
    m.Sample({{"le", le}}, static_cast<double>(cumulative), "_bucket");
  }
  m.Sample({}, s.RunDuration.Sum, "_sum");
  m.Sample({}, static_cast<double>(s.RunDuration.Total), "_count");

  m.Family("concurrency", "gauge", "How many runs may work at once.");
  m.Sample({}, static_cast<double>(s.Concurrency));

  m.Family("harness_paused",
           "gauge",
           "1 while a harness waits for its usage limit to reset.");
  // Paused harnesses are added in case one is not in the configured list. Sorting comes first
  // because unique drops only neighbouring duplicates, and a name left twice would give the same
  // series twice.
  std::vector<std::string> names = s.Harnesses;
  for (const auto& p : s.Paused) {
    names.push_back(p.Harness);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (const auto& name : names) {
    const bool paused =
        std::any_of(s.Paused.begin(), s.Paused.end(), [&](const auto& p) {
          return p.Harness == name;
        });
    m.Sample({{"harness", name}}, paused ? 1 : 0);
  }

  m.Family("api_requests_total",
           "counter",
           "Requests to the server's REST endpoints, by endpoint and status.");
  for (const auto& [key, n] : s.APIRequests) {
    m.Sample({{"endpoint", key.first}, {"status", key.second}},
             static_cast<double>(n));
  }
  m.Family("activity_bytes_uploaded_total",
           "counter",
           "Bytes of run activity the server took.");
  m.Sample({}, static_cast<double>(s.ActivityBytesUploaded));
  m.Family("activity_chunk_uploads_failed_total",
           "counter",
           "Activity chunks that still failed after their retries.");
  m.Sample({}, static_cast<double>(s.ActivityChunkUploadsFailed));
  m.Family(
      "tokens_total", "counter", "Tokens the runs used, by harness and kind.");
  for (const auto& [key, n] : s.Tokens) {
    m.Sample({{"harness", key.first}, {"kind", key.second}},
             static_cast<double>(n));
  }
  m.Family("errors_total", "counter", "Log records by level.");
  m.Sample({{"level", "warn"}}, static_cast<double>(s.Warnings));
  m.Sample({{"level", "error"}}, static_cast<double>(s.Errors));
  m.Family("last_poll_success_timestamp_seconds",
           "gauge",
           "When the last poll of the server succeeded (0: none yet).");
  m.Sample({}, s.LastPollSuccess.value_or(0));
  m.Family("version_info", "gauge", "The program's version.");
  // The value is a constant 1; the version itself is carried by the label.
  m.Sample({{"version", s.Version}}, 1);
  m.Family("draining", "gauge", "1 while the worker is stopping.");
  m.Sample({}, s.Draining ? 1 : 0);

  m.Family("process_cpu_seconds_total",
           "counter",
           "User and system CPU time of the worker process.");
  m.Sample({}, s.CPUSeconds);
  m.Family("process_resident_memory_bytes",
           "gauge",
           "Resident memory of the worker process.");
  m.Sample({}, static_cast<double>(s.ResidentBytes));
  m.Family("process_start_time_seconds",
           "gauge",
           "When the worker process started.");
  m.Sample({}, s.ProcessStart);
  return {200, std::string(kMetricsType), m.Take()};
}

Reply Status(const Snapshot& s) {
  json::Writer w(2);
  w.BeginObject();
  w.Key("version").String(s.Version);
  w.Key("pid").Int(s.Pid);
  w.Key("started_at").String(util::FormatRFC3339Nano(AsTime(s.StartedAt)));
  // Whole seconds, and 0 if the clock was set back behind the start time.
  w.Key("uptime_seconds")
      .Int(static_cast<std::int64_t>(std::max(0.0, s.Now - s.StartedAt)));
  w.Key("draining").Bool(s.Draining);
  w.Key("concurrency").Int(s.Concurrency);
  w.Key("runs").BeginArray();
  for (const auto& r : s.Runs) {
    w.BeginObject();
    w.Key("run").String(r.Run);
    w.Key("todo").String(r.Todo);
    w.Key("harness").String(r.Harness);
    w.Key("folder").String(r.Folder);
    w.Key("started_at").String(util::FormatRFC3339Nano(AsTime(r.StartedAt)));
    w.Key("elapsed_seconds")
        .Int(static_cast<std::int64_t>(std::max(0.0, s.Now - r.StartedAt)));
    w.EndObject();
  }
  w.EndArray();
  w.Key("paused").BeginArray();
  for (const auto& p : s.Paused) {
    w.BeginObject();
    w.Key("harness").String(p.Harness);
    w.Key("until").String(util::FormatRFC3339Nano(AsTime(p.Until)));
    w.EndObject();
  }
  w.EndArray();
  // The key is always written, so exactly one value has to follow it: the time, or null before the
  // first successful poll.
  w.Key("last_poll_success");
  if (s.LastPollSuccess) {
    w.String(util::FormatRFC3339Nano(AsTime(*s.LastPollSuccess)));
  } else {
    w.Null();
  }
  w.Key("last_error").String(s.LastError);
  w.EndObject();
  std::string body = w.Take();
  body += '\n';
  return {200, std::string(kJSONType), std::move(body)};
}

}  // namespace pm::ops

#include "harness/opencode/stream_observer.hpp"

#include "harness/launcher.hpp"
#include "util/json_scanner.hpp"
#include "util/strings.hpp"
#include "util/time.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <utility>

// Most bytes are in tool inputs and outputs the worker does not need, so the
// streaming scanner validates each line whole and materialises only the
// members below.
namespace pm::harness::opencode {
namespace {

using Clock = std::chrono::system_clock;

// The tool names an MCP server's tools <server>_<tool>.
constexpr std::string_view kServerPrefix = "pallmark_";
constexpr std::string_view kAgentTool = "pallmark_set_todo_agent";
constexpr std::string_view kBareAgentTool = "set_todo_agent";
// The tool that stands for a call of a tool the model was not offered.
constexpr std::string_view kInvalidTool = "invalid";
// A call's error when `run` answered its permission request (no one can).
constexpr std::string_view kRejected = "The user rejected permission";
// A call's error when a rule of the configuration denies it.
constexpr std::string_view kDenied = "The user has specified a rule which";
constexpr std::string_view kSessionNotFound = "Session not found";
constexpr std::string_view kUnknownError = "UnknownError";
// How many logged causes are kept to match an UnknownError's reference.
constexpr std::size_t kLoggedErrorsKept = 8;
constexpr int kTooManyRequests = 429;

struct Input {
  std::string id;
  std::string todoID;  // the name some servers give the id
  std::string agent;
  std::string model;
  std::string tool;  // the invalid tool's: the name the model called
};

struct State {
  std::string status;
  Input input;
  std::string error;
};

struct Tokens {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t reasoning = 0;
  std::int64_t cacheRead = 0;
  std::int64_t cacheWrite = 0;
};

struct Part {
  std::string tool;
  State state;
  std::optional<Tokens> tokens;
  std::optional<double> cost;
};

struct ErrorData {
  std::string message;
  std::int64_t statusCode = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string ref;
};

struct ErrorInfo {
  std::string name;
  ErrorData data;
};

struct Record {
  std::string type;
  std::int64_t timestamp = 0;
  std::string sessionID;
  Part part;
  ErrorInfo error;
};

// A member whose type is not the worker's business unless it is text (a
// tool's input is the model's choice).
bool TextOrSkip(json::Scanner& s, std::string& out) {
  return s.AtString() ? s.String(out) : s.Skip();
}

bool ReadInput(json::Scanner& s, Input& in) {
  if (s.Null()) {
    return true;
  }
  if (s.AtString()) {
    return s.Skip();
  }
  static constexpr std::array<std::string_view, 5> kKeys = {
      "id", "agent", "model", "tool", "todo_id"};
  return s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return TextOrSkip(s, in.id);
      case 1:
        return TextOrSkip(s, in.agent);
      case 2:
        return TextOrSkip(s, in.model);
      case 3:
        return TextOrSkip(s, in.tool);
      case 4:
        return TextOrSkip(s, in.todoID);
      default:
        return s.Skip();
    }
  });
}

bool ReadState(json::Scanner& s, State& st) {
  if (s.Null()) {
    return true;
  }
  static constexpr std::array<std::string_view, 3> kKeys = {
      "status", "input", "error"};
  return s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return s.String(st.status);
      case 1:
        return ReadInput(s, st.input);
      case 2:
        return TextOrSkip(s, st.error);
      default:
        return s.Skip();
    }
  });
}

bool ReadTokens(json::Scanner& s, std::optional<Tokens>& tokens) {
  if (s.Null()) {
    return true;
  }
  Tokens& t = tokens.emplace();
  static constexpr std::array<std::string_view, 4> kKeys = {
      "input", "output", "reasoning", "cache"};
  static constexpr std::array<std::string_view, 2> kCacheKeys = {"read",
                                                                 "write"};
  return s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return s.Int(t.input);
      case 1:
        return s.Int(t.output);
      case 2:
        return s.Int(t.reasoning);
      case 3:
        return s.Null() ||
               s.Object(kCacheKeys, std::array{&t.cacheRead, &t.cacheWrite});
      default:
        return s.Skip();
    }
  });
}

bool ReadPart(json::Scanner& s, Part& p) {
  if (s.Null()) {
    return true;
  }
  static constexpr std::array<std::string_view, 4> kKeys = {
      "tool", "state", "tokens", "cost"};
  return s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return s.String(p.tool);
      case 1:
        return ReadState(s, p.state);
      case 2:
        return ReadTokens(s, p.tokens);
      case 3:
        return s.Double(p.cost);
      default:
        return s.Skip();
    }
  });
}

bool ReadHeaders(json::Scanner& s,
                 std::vector<std::pair<std::string, std::string>>& headers) {
  if (s.Null()) {
    return true;
  }
  return s.Object([&](std::string_view key) {
    std::string value;
    if (!TextOrSkip(s, value)) {
      return false;
    }
    headers.emplace_back(std::string(key), std::move(value));
    return true;
  });
}

bool ReadErrorData(json::Scanner& s, ErrorData& d) {
  if (s.Null()) {
    return true;
  }
  static constexpr std::array<std::string_view, 4> kKeys = {
      "message", "statusCode", "responseHeaders", "ref"};
  return s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return TextOrSkip(s, d.message);
      case 1:
        return s.Int(d.statusCode);
      case 2:
        return ReadHeaders(s, d.headers);
      case 3:
        return TextOrSkip(s, d.ref);
      default:
        return s.Skip();
    }
  });
}

bool ReadError(json::Scanner& s, ErrorInfo& e) {
  if (s.Null()) {
    return true;
  }
  static constexpr std::array<std::string_view, 2> kKeys = {"name", "data"};
  return s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return s.String(e.name);
      case 1:
        return ReadErrorData(s, e.data);
      default:
        return s.Skip();
    }
  });
}

bool ReadRecord(std::string_view line, Record& rec) {
  json::Scanner s(line);
  if (s.AtEnd()) {
    return false;
  }
  static constexpr std::array<std::string_view, 5> kKeys = {
      "type", "timestamp", "sessionID", "part", "error"};
  const bool ok = s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return s.String(rec.type);
      case 1:
        return s.Int(rec.timestamp);
      case 2:
        return s.String(rec.sessionID);
      case 3:
        return ReadPart(s, rec.part);
      case 4:
        return ReadError(s, rec.error);
      default:
        return s.Skip();
    }
  });
  return ok && s.AtEnd();
}

// Calls `field(key, value)` for each key=value of a logfmt line (a quoted
// value unescaped).
template <class Fn>
void EachLogField(std::string_view line, Fn&& field) {
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') {
      ++i;
    }
    const std::size_t eq = line.find('=', i);
    const std::size_t blank = line.find(' ', i);
    if (eq == std::string_view::npos ||
        (blank != std::string_view::npos && blank < eq)) {
      return;  // not key=value any more
    }
    const std::string_view key = line.substr(i, eq - i);
    i = eq + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\' && i + 1 < line.size()) {
          ++i;
          value += line[i] == 'n' ? '\n' : line[i] == 't' ? '\t' : line[i];
        } else {
          value += line[i];
        }
        ++i;
      }
      ++i;  // the closing quote
    } else {
      const std::size_t end = std::min(line.find(' ', i), line.size());
      value.assign(line.substr(i, end - i));
      i = end;
    }
    field(key, value);
  }
}

std::optional<double> Number(std::string_view text) {
  text = util::TrimSpace(text);
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::nullopt;
  }
  return value;
}

// A wait of `s` seconds, at most about 31 years: no reset lies further,
// and every instant it gives stays within what the clock holds.
constexpr double kMaxWaitSeconds = 1e9;
Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(s, kMaxWaitSeconds)));
}

// "6m0s", "1h2m3.5s", "20ms", "3s" or a bare number of seconds.
std::optional<Clock::duration> GoDuration(std::string_view text) {
  text = util::TrimSpace(text);
  if (auto bare = Number(text)) {
    return Seconds(*bare);
  }
  double total = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() &&
           ((text[j] >= '0' && text[j] <= '9') || text[j] == '.')) {
      ++j;
    }
    const auto n = Number(text.substr(i, j - i));
    if (!n || j == i || j == text.size()) {
      return std::nullopt;
    }
    const std::string_view rest = text.substr(j);
    if (util::HasPrefix(rest, "ms")) {
      total += *n / 1000;
      i = j + 2;
    } else if (rest[0] == 'h') {
      total += *n * 3600;
      i = j + 1;
    } else if (rest[0] == 'm') {
      total += *n * 60;
      i = j + 1;
    } else if (rest[0] == 's') {
      total += *n;
      i = j + 1;
    } else {
      return std::nullopt;
    }
  }
  return Seconds(total);
}

// An HTTP date: "Sun, 06 Nov 1994 08:49:37 GMT".
std::optional<Clock::time_point> HTTPDate(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan",
                                                               "Feb",
                                                               "Mar",
                                                               "Apr",
                                                               "May",
                                                               "Jun",
                                                               "Jul",
                                                               "Aug",
                                                               "Sep",
                                                               "Oct",
                                                               "Nov",
                                                               "Dec"};
  const auto words = util::Fields(text);
  if (words.size() != 6 || words[5] != "GMT" || words[4].size() != 8) {
    return std::nullopt;
  }
  const auto day = util::ParseDecimal(words[1]);
  const auto year = util::ParseDecimal(words[3]);
  const auto* const month = std::find(kMonths.begin(), kMonths.end(), words[2]);
  const std::string_view hms = words[4];
  const auto h = util::ParseDecimal(hms.substr(0, 2));
  const auto m = util::ParseDecimal(hms.substr(3, 2));
  const auto sec = util::ParseDecimal(hms.substr(6, 2));
  constexpr std::int64_t kFirstYear = 1970;
  constexpr std::int64_t kLastYear = 2200;
  if (!day || !year || *year < kFirstYear || *year > kLastYear ||
      month == kMonths.end() || !h || !m || !sec || *h > 23 || *m > 59 ||
      *sec > 60 || hms[2] != ':' || hms[5] != ':') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{
      std::chrono::year(static_cast<int>(*year)),
      std::chrono::month(static_cast<unsigned>(month - kMonths.begin() + 1)),
      std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) {
    return std::nullopt;
  }
  return std::chrono::sys_days(date) + std::chrono::hours(*h) +
         std::chrono::minutes(*m) + std::chrono::seconds(*sec);
}

// The sum of token counts, a negative one taken as none, held at the
// largest count there is.
std::int64_t Sum(std::initializer_list<std::int64_t> counts) {
  std::int64_t total = 0;
  for (const std::int64_t n : counts) {
    if (n > 0) {
      total = n > std::numeric_limits<std::int64_t>::max() - total
                  ? std::numeric_limits<std::int64_t>::max()
                  : total + n;
    }
  }
  return total;
}

}  // namespace

std::optional<Clock::time_point> RateLimitReset(
    const std::vector<std::pair<std::string, std::string>>& headers,
    Clock::time_point at) {
  // The latest: work can go on once every limit named has reset.
  std::optional<Clock::time_point> latest;
  const auto later = [&latest](Clock::time_point t) {
    if (!latest || t > *latest) {
      latest = t;
    }
  };
  for (const auto& [raw_name, value] : headers) {
    const std::string name = util::ToLower(raw_name);
    if (name == "retry-after-ms") {
      if (auto ms = Number(value)) {
        later(at + Seconds(*ms / 1000));
      }
    } else if (name == "retry-after") {
      if (auto s = Number(value)) {
        later(at + Seconds(*s));
      } else if (auto date = HTTPDate(value)) {
        later(*date);
      }
    } else if (name == "x-ratelimit-reset-requests" ||
               name == "x-ratelimit-reset-tokens") {
      if (auto d = GoDuration(value)) {
        later(at + *d);
      }
    } else if (name == "x-ratelimit-reset") {
      // Unix seconds, or seconds from now: no reset is decades away.
      constexpr double kUnixSecondsFrom = 1e9;
      constexpr double kUnixSecondsTo = 7e9;  // the year 2191
      if (auto n = Number(value); n && *n <= kUnixSecondsTo) {
        later(
            *n >= kUnixSecondsFrom
                ? Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(*n)))
                : at + Seconds(*n));
      }
    } else if (util::HasPrefix(name, "anthropic-ratelimit-") &&
               util::HasSuffix(name, "-reset")) {
      constexpr double kUnixSecondsTo = 7e9;
      if (auto t = util::ParseRFC3339(value)) {
        later(std::chrono::time_point_cast<Clock::duration>(t->utc));
      } else if (auto n = Number(value); n && *n <= kUnixSecondsTo) {
        later(Clock::time_point(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(*n))));
      }
    }
  }
  return latest;
}

void streamState::observe(std::string_view line) {
  Record rec;
  if (!ReadRecord(line, rec)) {
    if (util::HasPrefix(line, "timestamp=")) {
      std::string level;
      std::string message;
      std::string server;
      std::string error;
      std::string ref;
      EachLogField(line, [&](std::string_view key, std::string& value) {
        if (key == "level") {
          level = std::move(value);
        } else if (key == "message") {
          message = std::move(value);
        } else if (key == "key") {
          server = std::move(value);
        } else if (key == "error") {
          error = std::move(value);
        } else if (key == "ref") {
          ref = std::move(value);
        }
      });
      if (message == "server unavailable" && server == kMCPServerName &&
          !(pallmark && pallmark->Connected)) {
        pallmark = MCPHealth::Failed();
      }
      if (level == "ERROR" && !ref.empty() && !error.empty()) {
        if (ref == unknownRef) {
          lastError = ToolErrorText(error);
        }
        loggedErrors.emplace_back(std::move(ref), std::move(error));
        if (loggedErrors.size() > kLoggedErrorsKept) {
          loggedErrors.erase(loggedErrors.begin());
        }
      }
      return;
    }
    if (line.find(kSessionNotFound) != std::string_view::npos) {
      sessionNotFound = true;
      lastError = std::string(kSessionNotFound);
    }
    return;
  }
  sawEvent = true;
  progressed = true;
  if (sessionID.empty()) {
    sessionID = std::move(rec.sessionID);
  }
  if (rec.type == "tool_use") {
    const std::string& tool = rec.part.tool;
    const State& st = rec.part.state;
    const bool of_pallmark = util::HasPrefix(tool, kServerPrefix);
    if (st.status == "completed") {
      if (of_pallmark) {
        pallmark = MCPHealth::Up();
        const std::string& id =
            st.input.id.empty() ? st.input.todoID : st.input.id;
        if (tool == kAgentTool && !id.empty()) {
          records.push_back({id, st.input.agent, st.input.model});
        }
      } else if (tool == kInvalidTool &&
                 (util::HasPrefix(st.input.tool, kServerPrefix) ||
                  st.input.tool == kBareAgentTool) &&
                 !pallmark) {
        // The model asked for the server's tool, which the tool did not
        // offer: the server did not connect.
        pallmark = MCPHealth::Failed();
      }
    } else if (st.status == "error") {
      const bool rejected_call = util::HasPrefix(st.error, kRejected);
      if (rejected_call || util::HasPrefix(st.error, kDenied)) {
        ++(of_pallmark ? refusedPallmark : refusedOther);
      }
      if (rejected_call) {
        rejected.push_back(tool);
      }
    }
    return;
  }
  if (rec.type == "step_finish") {
    if (const auto& t = rec.part.tokens) {
      RunUsage& u = usage ? *usage : usage.emplace();
      u.InputTokens =
          Sum({u.InputTokens, t->input, t->cacheRead, t->cacheWrite});
      u.OutputTokens = Sum({u.OutputTokens, t->output, t->reasoning});
      u.TotalTokens = Sum({u.InputTokens, u.OutputTokens});
      if (rec.part.cost && std::isfinite(*rec.part.cost) &&
          *rec.part.cost >= 0) {
        const double cost = u.CostUSD.value_or(0) + *rec.part.cost;
        if (std::isfinite(cost)) {
          u.CostUSD = cost;
        }
      }
    }
    return;
  }
  if (rec.type == "error") {
    const ErrorInfo& e = rec.error;
    std::string words = e.data.message.empty() ? e.name : e.data.message;
    if (e.data.statusCode > 0) {
      words += " (HTTP " + std::to_string(e.data.statusCode) + ")";
    }
    lastError = ToolErrorText(words);
    if (e.name == kUnknownError) {
      // Its only words are "Unexpected server error"; the log has the cause.
      unknownRef = e.data.ref;
      for (const auto& [ref, cause] : loggedErrors) {
        if (!ref.empty() && ref == unknownRef) {
          lastError = ToolErrorText(cause);
        }
      }
    }
    if (e.data.statusCode == kTooManyRequests) {
      // When the tool printed it (milliseconds since 1970); one that the
      // clock could not hold is taken as now.
      constexpr std::int64_t kLastMillis = 7'000'000'000'000;  // 2191
      const Clock::time_point at =
          rec.timestamp > 0 && rec.timestamp <= kLastMillis
              ? Clock::time_point(std::chrono::milliseconds(rec.timestamp))
              : Clock::now();
      usageLimit = UsageLimitHit{RateLimitReset(e.data.headers, at)};
    }
  }
}

}  // namespace pm::harness::opencode

#include "harness/gemini/stream_observer.hpp"

#include "harness/launcher.hpp"
#include "harness/observer_json.hpp"
#include "util/json_scanner.hpp"
#include "util/strings.hpp"

#include <array>
#include <cstdint>
#include <utility>

// Most bytes are in tool results the worker does not need, so the streaming
// scanner validates each line whole and materialises only the members below.
namespace pm::harness::gemini {
namespace {

// The tool names an MCP server's tools mcp_<server>_<tool>; a model that
// calls the bare name reaches the same tool when it is registered.
constexpr std::string_view kServerPrefix = "mcp_pallmark_";
constexpr std::string_view kAgentTool = "set_todo_agent";
// Its notice (standard error) when an MCP server could not be reached.
constexpr std::string_view kMCPIssues = "MCP issues detected";
constexpr std::string_view kNotRegistered = "tool_not_registered";

// The todo-agent tool's arguments, as the model gave them.
struct Parameters {
  std::string id;
  std::string agent;
  std::string model;
};

struct Stats {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
};

struct ErrorInfo {
  std::string type;
  std::string message;
};

struct Record {
  std::string type;
  std::string session_id;
  std::string model;
  std::string tool_name;
  std::string tool_id;
  std::string status;
  Parameters parameters;
  ErrorInfo error;
  std::optional<Stats> stats;
};

bool ReadParameters(json::Scanner& s, Parameters& p) {
  return ReadAgentArguments(s, p.id, p.agent, p.model);
}

bool ReadError(json::Scanner& s, ErrorInfo& e) {
  if (s.Null()) {
    e = ErrorInfo{};
    return true;
  }
  static constexpr std::array<std::string_view, 2> kKeys = {"type", "message"};
  return s.Object(kKeys, std::array{&e.type, &e.message});
}

bool ReadStats(json::Scanner& s, std::optional<Stats>& stats) {
  static constexpr std::array<std::string_view, 3> kKeys = {
      "input_tokens", "output_tokens", "total_tokens"};
  return ReadOptionalObject(s, stats, kKeys, [](Stats& t) {
    return std::array{&t.input_tokens, &t.output_tokens, &t.total_tokens};
  });
}

bool ReadRecord(std::string_view line, Record& rec) {
  static constexpr std::array<std::string_view, 9> kKeys = {"type",
                                                            "session_id",
                                                            "model",
                                                            "tool_name",
                                                            "tool_id",
                                                            "status",
                                                            "parameters",
                                                            "error",
                                                            "stats"};
  return ReadRecordLine(line, kKeys, [&rec](json::Scanner& s, int key) {
    switch (key) {
      case 0:
        return s.String(rec.type);
      case 1:
        return s.String(rec.session_id);
      case 2:
        return s.String(rec.model);
      case 3:
        return s.String(rec.tool_name);
      case 4:
        return s.String(rec.tool_id);
      case 5:
        return s.String(rec.status);
      case 6:
        return ReadParameters(s, rec.parameters);
      case 7:
        return ReadError(s, rec.error);
      case 8:
        return ReadStats(s, rec.stats);
      default:
        return s.Skip();
    }
  });
}

// A tool of the `pallmark` server, by the name the model called it by.
bool PallmarkTool(std::string_view name) {
  return util::HasPrefix(name, kServerPrefix) || name == kAgentTool;
}

// What the tool says when the model API refused it for the account's quota:
// "[API Error: Resource has been exhausted (e.g. check quota)...",
// "[API Error: You have exhausted your daily quota on this model.]".
bool TellsOfUsageLimit(std::string_view message) {
  const std::string lower = util::ToLower(message);
  return lower.find("exhausted") != std::string::npos ||
         lower.find("quota") != std::string::npos ||
         lower.find("429") != std::string::npos;
}

}  // namespace

void streamState::observe(std::string_view line) {
  Record rec;
  if (!ReadRecord(line, rec)) {
    if (line.find(kMCPIssues) != std::string_view::npos) {
      pallmark = MCPHealth::Failed();
    }
    return;
  }
  if (rec.type == "init") {
    progressed = true;
    if (sessionID.empty()) {
      sessionID = std::move(rec.session_id);
    }
    if (model.empty()) {
      model = std::move(rec.model);
    }
    return;
  }
  if (rec.type == "tool_use") {
    if (rec.tool_id.empty() || !PallmarkTool(rec.tool_name)) {
      return;
    }
    // Any of the server's tools tells its health by its answer; only a
    // todo-agent call that names a todo is a record.
    AgentRecord& record = pending[rec.tool_id];
    record = AgentRecord{};
    if (util::HasSuffix(rec.tool_name, kAgentTool)) {
      record = AgentRecord{std::move(rec.parameters.id),
                           std::move(rec.parameters.agent),
                           std::move(rec.parameters.model)};
    }
    return;
  }
  if (rec.type == "tool_result") {
    const auto it = pending.find(rec.tool_id);
    if (it == pending.end()) {
      return;
    }
    AgentRecord record = std::move(it->second);
    pending.erase(it);
    if (rec.status == "success") {
      if (!pallmark || !pallmark->Connected) {
        pallmark = MCPHealth::Up();
      }
      if (!record.TodoID.empty()) {
        records.push_back(std::move(record));
      }
    } else if (rec.error.type == kNotRegistered && !pallmark) {
      // The tool offered no such tool: its server did not connect.
      pallmark = MCPHealth::Failed();
    }
    return;
  }
  if (rec.type == "result") {
    sawResult = true;
    if (rec.stats) {
      RunUsage u;
      u.InputTokens = rec.stats->input_tokens;
      u.OutputTokens = rec.stats->output_tokens;
      u.TotalTokens = rec.stats->total_tokens;
      usage = u;
    }
    if (rec.status == "error") {
      lastError = ToolErrorText(rec.error.message);
      if (TellsOfUsageLimit(rec.error.message)) {
        usageLimit = UsageLimitHit{};
      }
    }
  }
}

}  // namespace pm::harness::gemini

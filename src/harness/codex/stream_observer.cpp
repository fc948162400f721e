#include "harness/codex/stream_observer.hpp"

#include "harness/launcher.hpp"
#include "harness/observer_json.hpp"
#include "util/json_scanner.hpp"
#include "util/strings.hpp"

#include <array>
#include <cstdint>
#include <utility>

// As for Claude Code, most bytes are in items the worker does not need
// (command output, agent messages), so the streaming scanner validates each
// line whole and materialises only the members below.
namespace pm::harness::codex {
namespace {

constexpr std::string_view kServer = kMCPServerName;
constexpr std::string_view kAgentTool = "set_todo_agent";
// What the tool logs (standard error, merged into the output) when an MCP
// server of its configuration cannot be used, e.g.
//   ... WARN codex_mcp_startup: MCP server unavailable server_name="pallmark"
//   reason="initialization failed"
constexpr std::string_view kMCPUnavailable = "MCP server unavailable";
constexpr std::string_view kMCPServerField = "server_name=\"pallmark\"";

struct Arguments {
  std::string id;
  std::string agent;
  std::string model;
};

struct Item {
  std::string type;
  std::string server;
  std::string tool;
  Arguments arguments;
  std::string status;
  std::string error;  // error.message
};

struct Totals {
  std::int64_t input = 0;
  std::int64_t output = 0;
};

struct Record {
  std::string type;
  std::string thread_id;
  std::optional<Totals> usage;
  Item item;
  std::string message;  // of an `error` event
  std::string error;    // error.message of a `turn.failed` event
};

// The watched fields, level by level. A member of another JSON type fails
// the whole line; a null one gives the empty value.

bool ReadArguments(json::Scanner& s, Arguments& args) {
  return ReadAgentArguments(s, args.id, args.agent, args.model);
}

// An item's `error`: an object with a text message; any other shape is
// passed over (it is only the reason's wording).
bool ReadErrorLeniently(json::Scanner& s, std::string& message) {
  if (s.Null()) {
    return true;
  }
  if (s.AtString()) {
    return s.Skip();
  }
  return s.Object([&](std::string_view key) {
    if (key == "message" && s.AtString()) {
      return s.String(message);
    }
    return s.Skip();
  });
}

bool ReadItem(json::Scanner& s, Item& item) {
  if (s.Null()) {
    item = Item{};
    return true;
  }
  static constexpr std::array<std::string_view, 6> kKeys = {
      "type", "server", "tool", "arguments", "status", "error"};
  return s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return s.String(item.type);
      case 1:
        return s.String(item.server);
      case 2:
        return s.String(item.tool);
      case 3:
        return ReadArguments(s, item.arguments);
      case 4:
        return s.AtString() ? s.String(item.status) : s.Skip();
      case 5:
        return ReadErrorLeniently(s, item.error);
      default:
        return s.Skip();
    }
  });
}

bool ReadUsage(json::Scanner& s, std::optional<Totals>& usage) {
  static constexpr std::array<std::string_view, 2> kKeys = {"input_tokens",
                                                            "output_tokens"};
  return ReadOptionalObject(s, usage, kKeys, [](Totals& t) {
    return std::array{&t.input, &t.output};
  });
}

bool ReadError(json::Scanner& s, std::string& message) {
  if (s.Null()) {
    message.clear();
    return true;
  }
  static constexpr std::array<std::string_view, 1> kKeys = {"message"};
  return s.Object(kKeys, std::array{&message});
}

// The whole line as one event (or null, which reads as an empty one).
bool ReadRecord(std::string_view line, Record& rec) {
  static constexpr std::array<std::string_view, 6> kKeys = {
      "type", "thread_id", "usage", "item", "message", "error"};
  return ReadRecordLine(line, kKeys, [&rec](json::Scanner& s, int key) {
    switch (key) {
      case 0:
        return s.String(rec.type);
      case 1:
        return s.String(rec.thread_id);
      case 2:
        return ReadUsage(s, rec.usage);
      case 3:
        return ReadItem(s, rec.item);
      case 4:
        return s.String(rec.message);
      case 5:
        return ReadError(s, rec.error);
      default:
        return s.Skip();
    }
  });
}

// What the tool says when the model API refused it for the account's limit:
// "exceeded retry limit, last status: 429 Too Many Requests", or a usage
// limit in words.
bool tellsOfUsageLimit(std::string_view message) {
  const std::string lower = util::ToLower(message);
  return lower.find("429") != std::string::npos ||
         lower.find("too many requests") != std::string::npos ||
         lower.find("usage limit") != std::string::npos;
}

}  // namespace

void streamState::observe(std::string_view line) {
  Record rec;
  if (!ReadRecord(line, rec)) {
    if (const std::string_view trimmed = util::TrimSpace(line);
        util::HasPrefix(trimmed, "Error: ")) {
      lastError = ToolErrorText(trimmed.substr(7));
    }
    if (line.find(kMCPUnavailable) != std::string_view::npos &&
        line.find(kMCPServerField) != std::string_view::npos) {
      pallmark = MCPHealth::Failed();
    }
    return;
  }
  if (rec.type == "thread.started") {
    progressed = true;
    if (sessionID.empty()) {
      sessionID = std::move(rec.thread_id);
    }
    return;
  }
  if (rec.type == "turn.failed" && !util::TrimSpace(rec.error).empty()) {
    lastError = ToolErrorText(rec.error);
  } else if (rec.type == "error" && !util::TrimSpace(rec.message).empty() &&
             !util::HasPrefix(rec.message, "Reconnecting")) {
    lastError = ToolErrorText(rec.message);
  }
  if ((rec.type == "error" && tellsOfUsageLimit(rec.message)) ||
      (rec.type == "turn.failed" && tellsOfUsageLimit(rec.error))) {
    usageLimit = UsageLimitHit{};
    return;
  }
  if (rec.type == "turn.completed" && rec.usage) {
    // Sums wrap around instead of overflowing: absurd counts must not be
    // undefined behaviour.
    RunUsage totals;
    totals.InputTokens = rec.usage->input;
    totals.OutputTokens = rec.usage->output;
    totals.TotalTokens = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(rec.usage->input) +
        static_cast<std::uint64_t>(rec.usage->output));
    usage = totals;
    usageMeaning = UsageMeaning::kSessionTotal;
    return;
  }
  // item.started carries the same call before it ran: only the completed
  // item counts, once. A call the tool refused (status "failed") still
  // names the todo the agent worked on, as a Claude Code tool_use does.
  Item& item = rec.item;
  if (rec.type == "item.completed" && item.type == "mcp_tool_call" &&
      item.server == kServer && item.status == "failed" &&
      util::ToLower(item.error).find("approval") != std::string::npos) {
    ++refusedPallmark;
  }
  if (rec.type == "item.completed" && item.type == "mcp_tool_call" &&
      item.server == kServer && item.tool == kAgentTool &&
      !item.arguments.id.empty()) {
    records.push_back(AgentRecord{std::move(item.arguments.id),
                                  std::move(item.arguments.agent),
                                  std::move(item.arguments.model)});
  }
}

bool retryNotice(std::string_view line) {
  // Cheap before the scan: nearly every line is something else.
  if (line.find("Reconnecting") == std::string_view::npos) {
    return false;
  }
  Record rec;
  return ReadRecord(line, rec) && rec.type == "error" &&
         util::HasPrefix(rec.message, "Reconnecting");
}

}  // namespace pm::harness::codex

#include "harness/claude/stream_observer.hpp"

#include "harness/launcher.hpp"
#include "harness/observer_json.hpp"
#include "util/json_scanner.hpp"
#include "util/strings.hpp"

#include <array>
#include <cstdint>
#include <utility>

// The tool's output is dominated by large tool results that the observer
// does not need, and a general JSON parser that builds a tree of every line
// is several times slower than the tool can write. The streaming scanner
// validates each whole line but materialises only the members below.
namespace pm::harness::claude {
namespace {

struct Block {
  std::string type;
  std::string name;
  std::string id;
  std::string agent;
  std::string model;
};

struct UsageCounts {
  std::int64_t input = 0;
  std::int64_t cache_creation = 0;
  std::int64_t cache_read = 0;
  std::int64_t output = 0;
};

// A rate_limit_event's rate_limit_info.
struct RateLimitInfo {
  std::string status;
  std::int64_t resetsAt = 0;  // Unix seconds; 0: not given
};

struct Record {
  std::string type;
  std::int64_t api_error_status = 0;
  std::optional<RateLimitInfo> rate_limit;
  std::string session_id;
  std::string model;
  std::vector<std::pair<std::string, std::string>> mcp_servers;
  std::optional<double> total_cost_usd;
  std::optional<UsageCounts> usage;
  std::vector<Block> blocks;
};

// The watched fields, level by level. A member of another JSON type fails
// the whole line; a null one gives the empty value.

bool ReadUsage(json::Scanner& s, std::optional<UsageCounts>& usage) {
  static constexpr std::array<std::string_view, 4> kKeys = {
      "input_tokens",
      "cache_creation_input_tokens",
      "cache_read_input_tokens",
      "output_tokens"};
  return ReadOptionalObject(s, usage, kKeys, [](UsageCounts& u) {
    return std::array{&u.input, &u.cache_creation, &u.cache_read, &u.output};
  });
}

bool ReadMCPServers(json::Scanner& s,
                    std::vector<std::pair<std::string, std::string>>& servers) {
  servers.clear();
  if (s.Null()) {
    return true;
  }
  static constexpr std::array<std::string_view, 2> kKeys = {"name", "status"};
  return s.Array([&] {
    auto& entry = servers.emplace_back();
    if (s.Null()) {
      return true;
    }
    return s.Object(kKeys, std::array{&entry.first, &entry.second});
  });
}

bool ReadInput(json::Scanner& s, Block& block) {
  return ReadAgentArguments(s, block.id, block.agent, block.model);
}

bool ReadContent(json::Scanner& s, std::vector<Block>& blocks) {
  blocks.clear();
  if (s.Null()) {
    return true;
  }
  static constexpr std::array<std::string_view, 3> kKeys = {
      "type", "name", "input"};
  return s.Array([&] {
    auto& block = blocks.emplace_back();
    if (s.Null()) {
      return true;
    }
    return s.Object([&](std::string_view key) {
      switch (json::MatchKey(key, kKeys)) {
        case 0:
          return s.String(block.type);
        case 1:
          return s.String(block.name);
        case 2:
          return ReadInput(s, block);
        default:
          return s.Skip();
      }
    });
  });
}

bool ReadMessage(json::Scanner& s, std::vector<Block>& blocks) {
  if (s.Null()) {
    blocks.clear();
    return true;
  }
  static constexpr std::array<std::string_view, 1> kKeys = {"content"};
  return s.Object([&](std::string_view key) {
    if (json::MatchKey(key, kKeys) == 0) {
      return ReadContent(s, blocks);
    }
    return s.Skip();
  });
}

bool ReadRateLimitInfo(json::Scanner& s, std::optional<RateLimitInfo>& info) {
  if (s.Null()) {
    info.reset();
    return true;
  }
  RateLimitInfo& i = info ? *info : info.emplace();
  static constexpr std::array<std::string_view, 2> kKeys = {"status",
                                                            "resetsAt"};
  return s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return s.String(i.status);
      case 1:
        return s.Int(i.resetsAt);
      default:
        return s.Skip();
    }
  });
}

// The whole line as one record (or null, which reads as an empty one).
bool ReadRecord(std::string_view line, Record& rec) {
  static constexpr std::array<std::string_view, 9> kKeys = {"type",
                                                            "session_id",
                                                            "model",
                                                            "mcp_servers",
                                                            "total_cost_usd",
                                                            "usage",
                                                            "message",
                                                            "api_error_status",
                                                            "rate_limit_info"};
  return ReadRecordLine(line, kKeys, [&rec](json::Scanner& s, int key) {
    switch (key) {
      case 0:
        return s.String(rec.type);
      case 1:
        return s.String(rec.session_id);
      case 2:
        return s.String(rec.model);
      case 3:
        return ReadMCPServers(s, rec.mcp_servers);
      case 4:
        return s.Double(rec.total_cost_usd);
      case 5:
        return ReadUsage(s, rec.usage);
      case 6:
        return ReadMessage(s, rec.blocks);
      case 7:
        return s.Int(rec.api_error_status);
      case 8:
        return ReadRateLimitInfo(s, rec.rate_limit);
      default:
        return s.Skip();
    }
  });
}

// A refused tool call, as a permission_denied record or an element of a
// result's permission_denials names it.
struct Denial {
  std::string tool_name;
  std::string tool_use_id;
};

bool ReadDenial(json::Scanner& s, Denial& d) {
  if (s.Null()) {
    return true;
  }
  static constexpr std::array<std::string_view, 2> kKeys = {"tool_name",
                                                            "tool_use_id"};
  return s.Object(kKeys, std::array{&d.tool_name, &d.tool_use_id});
}

// What a system/permission_denied record says. Its `message` is a text, so
// the record reader passes the line over; this one reads only these keys.
bool ReadDeniedRecord(std::string_view line, Denial& d) {
  json::Scanner s(line);
  std::string type;
  std::string subtype;
  static constexpr std::array<std::string_view, 4> kKeys = {
      "type", "subtype", "tool_name", "tool_use_id"};
  const bool ok = s.Object(
      kKeys, std::array{&type, &subtype, &d.tool_name, &d.tool_use_id});
  return ok && s.AtEnd() && type == "system" && subtype == "permission_denied";
}

// The members of a result record that tell of a failure and of refusals.
// Read apart from the record, so that a shape the worker does not know here
// costs only these.
struct ResultFacts {
  bool is_error = false;
  std::string result;
  std::vector<std::string> errors;
  std::vector<Denial> denials;
};

bool ReadResultFacts(std::string_view line, ResultFacts& f) {
  json::Scanner s(line);
  static constexpr std::array<std::string_view, 4> kKeys = {
      "is_error", "result", "errors", "permission_denials"};
  const bool ok = s.Object([&](std::string_view key) {
    switch (json::MatchKey(key, kKeys)) {
      case 0:
        return s.Bool(f.is_error);
      case 1:
        return s.AtString() ? s.String(f.result) : s.Skip();
      case 2:
        return s.Null() || s.Array([&] {
          return s.AtString() ? s.String(f.errors.emplace_back()) : s.Skip();
        });
      case 3:
        return s.Null() ||
               s.Array([&] { return ReadDenial(s, f.denials.emplace_back()); });
      default:
        return s.Skip();
    }
  });
  return ok && s.AtEnd();
}

constexpr std::string_view kPallmarkToolPrefix = "mcp__pallmark__";

}  // namespace

void streamState::observe(std::string_view line) {
  const auto refused = [this](const Denial& d) {
    if (d.tool_name.empty() || (!d.tool_use_id.empty() &&
                                !refusedCalls.insert(d.tool_use_id).second)) {
      return;
    }
    ++(util::HasPrefix(d.tool_name, kPallmarkToolPrefix) ? refusedPallmark
                                                         : refusedOther);
  };
  Record rec;
  if (!ReadRecord(line, rec)) {
    if (line.find("permission_denied") != std::string_view::npos) {
      if (Denial d; ReadDeniedRecord(line, d)) {
        refused(d);
      }
    }
    return;
  }
  if (rec.type == "result") {
    if (ResultFacts f; ReadResultFacts(line, f)) {
      for (const Denial& d : f.denials) {
        refused(d);
      }
      if (f.is_error) {
        std::string words = f.result;
        if (util::TrimSpace(words).empty()) {
          words = util::Join(f.errors, "; ");
        }
        if (!util::TrimSpace(words).empty()) {
          lastError = ToolErrorText(words);
        }
      }
    }
  }
  if (sessionID.empty()) {
    sessionID = rec.session_id;
  }
  if (model.empty()) {
    model = rec.model;
  }
  if (rec.type == "assistant") {
    progressed = true;
  }
  if (rec.type == "result" && rec.usage) {
    const UsageCounts& u = *rec.usage;
    // Sums wrap around instead of overflowing: absurd counts must not be
    // undefined behaviour.
    auto add = [](std::int64_t a, std::int64_t b) {
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) +
                                       static_cast<std::uint64_t>(b));
    };
    RunUsage totals;
    totals.InputTokens = add(add(u.input, u.cache_creation), u.cache_read);
    totals.OutputTokens = u.output;
    totals.TotalTokens = add(totals.InputTokens, totals.OutputTokens);
    totals.CostUSD = rec.total_cost_usd;
    usage = totals;
  }
  // The tool's own words for a refusal by the account's usage limit: a
  // failed result with status 429, or (subscription accounts) a rate limit
  // event that says rejected, with the reset time.
  if (rec.type == "result" && rec.api_error_status == 429 && !usageLimit) {
    usageLimit.emplace();
  }
  if (rec.type == "rate_limit_event" && rec.rate_limit &&
      rec.rate_limit->status == "rejected") {
    UsageLimitHit& hit = usageLimit ? *usageLimit : usageLimit.emplace();
    if (rec.rate_limit->resetsAt > 0 &&
        rec.rate_limit->resetsAt < (std::int64_t{1} << 40)) {
      hit.ResetsAt = std::chrono::system_clock::time_point(
          std::chrono::seconds(rec.rate_limit->resetsAt));
    }
  }
  for (auto& [name, status] : rec.mcp_servers) {
    if (!mcpServers) {
      mcpServers.emplace();
    }
    if (name == kMCPServerName) {
      pallmark = MCPHealth{status == "connected", status};
    }
    (*mcpServers)[name] = status;
  }
  for (Block& block : rec.blocks) {
    if (block.type == "tool_use" &&
        util::HasSuffix(block.name, "set_todo_agent") && !block.id.empty()) {
      records.push_back(AgentRecord{
          std::move(block.id), std::move(block.agent), std::move(block.model)});
    }
  }
}

}  // namespace pm::harness::claude

#include "harness/harness.hpp"

#include "harness/tools.hpp"
#include "util/strings.hpp"

namespace pm::harness {
namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

}  // namespace

std::string MCPEndpoint(std::string_view server_url) {
  return std::string(util::TrimRight(server_url, '/')) + "/api/mcp";
}

util::Result<std::shared_ptr<Harness>> ByName(const std::string& name) {
  if (const Tool* tool = FindTool(name);
      tool != nullptr && tool->make != nullptr) {
    return tool->make();
  }
  return util::Errorf(
      "unknown harness %q (supported: %s)", name, RunnableToolNames());
}

void Conclude(const Facts& facts,
              const LaunchSpec& spec,
              const std::string& resume_id,
              RunResult& result) {
  result.SessionID = facts.sessionID;
  result.Model = facts.model;
  result.AgentRecords = facts.records;
  result.PallmarkMCP = facts.pallmark;
  result.UsageLimit = facts.usageLimit;
  result.LastError = facts.lastError;
  result.RefusedPallmarkCalls = facts.refusedPallmark;
  result.RefusedOtherCalls = facts.refusedOther;
  result.Usage.reset();
  result.SessionTotal.reset();
  result.UsageUnknown = false;
  if (!facts.usage) {
    return;
  }
  if (facts.usageMeaning == UsageMeaning::kPerRun) {
    result.Usage = facts.usage;
    return;
  }
  const RunUsage& total = *facts.usage;
  result.SessionTotal = total;
  // A session that began in this launch used its whole total here; a
  // resumed one the part beyond what it had before, when that is known.
  if (resume_id.empty() || !util::EqualFold(resume_id, facts.sessionID)) {
    result.Usage = total;
    return;
  }
  const auto& before = spec.SessionTotal;
  if (before && before->InputTokens <= total.InputTokens &&
      before->OutputTokens <= total.OutputTokens) {
    RunUsage own;
    own.InputTokens = total.InputTokens - before->InputTokens;
    own.OutputTokens = total.OutputTokens - before->OutputTokens;
    own.TotalTokens = own.InputTokens + own.OutputTokens;
    result.Usage = own;
    return;
  }
  // Better no figure than the whole session's as this run's.
  result.UsageUnknown = true;
}

bool IsSessionUUID(std::string_view id) {
  if (id.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot ? id[i] != '-' : !IsHex(id[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace pm::harness

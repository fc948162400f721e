#include "runner/session_records.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace pm::runner {

void RecordSessions(const util::Context& ctx,
                    const mcp::Client& tools,
                    util::Logger& log,
                    const std::string& todo_id,
                    const harness::RunResult& result) {
  if (result.SessionID.empty()) {
    return;
  }
  std::vector<harness::AgentRecord> records = result.AgentRecords;
  if (!todo_id.empty() &&
      std::none_of(records.begin(), records.end(), [&](const auto& r) {
        return r.TodoID == todo_id;
      })) {
    harness::AgentRecord record;
    record.TodoID = todo_id;
    records.push_back(std::move(record));
  }
  for (const auto& record : records) {
    const std::string& model =
        record.Model.empty() ? result.Model : record.Model;
    if (auto st = tools.SetTodoAgent(
            ctx, record.TodoID, result.SessionID, record.Agent, model);
        !st) {
      log.Warn("recording session on todo failed",
               {{"todo", record.TodoID}, {"error", st.error()}});
    }
  }
}

}  // namespace pm::runner

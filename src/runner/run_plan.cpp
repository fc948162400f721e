/*
 * Copies the model, effort and pre-prompt from the settings; the dedicated flag and spacing keep
 * their defaults, so a parallel run needs them set on the result.
 */
#include "runner/run_plan.hpp"

#include <utility>

namespace pm::runner {

RunPlan PlanFor(const api::Settings& effective,
                std::shared_ptr<harness::Harness> h,
                std::string session_id,
                std::string todo_id) {
  RunPlan plan;
  plan.harness = std::move(h);
  plan.session_id = std::move(session_id);
  plan.todo_id = std::move(todo_id);
  plan.pre_prompt = effective.PrePrompt;
  plan.model = effective.Model;
  plan.effort = effective.Effort;
  return plan;
}

}  // namespace pm::runner

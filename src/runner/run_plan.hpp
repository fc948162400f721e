#pragma once

#include "api/client.hpp"
#include "harness/harness.hpp"
#include "runner/supervisor.hpp"

#include <memory>
#include <string>

namespace pm::runner {

// What an iteration hands to one run.
struct RunPlan {
  std::shared_ptr<harness::Harness> harness;
  std::string session_id;  // to resume; empty: a fresh session
  std::string todo_id;     // may be empty (one run over the whole list)
  std::string pre_prompt;
  std::string model;
  std::string effort;
  bool dedicated = false;  // a parallel run that works only its own todo
  // Spaces the harness's start from the other parallel runs'; may be null.
  StartGate* spacing = nullptr;
};

// The plan of a run of `h` with the `effective` settings, resuming
// `session_id` (empty: a fresh session) for `todo_id`; not dedicated and not
// spaced.
RunPlan PlanFor(const api::Settings& effective,
                std::shared_ptr<harness::Harness> h,
                std::string session_id,
                std::string todo_id);

}  // namespace pm::runner

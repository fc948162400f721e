/*
 * Assembles a run's opening prompt and its system prompt by plain concatenation, keeping no state
 * between calls.
 */
#include "runner/prompts.hpp"

namespace pm::runner {
namespace {

constexpr std::string_view kStartPrompt =
    "Work the AI tasks now, following the standing routine in your "
    "instructions.";
constexpr std::string_view kContinuePrompt =
    "Continue working the AI tasks, following the standing routine in your "
    "instructions.";

}  // namespace

std::string BuildPrompt(std::string_view session_id,
                        std::string_view todo_id,
                        bool dedicated) {
  std::string prompt;
  if (!session_id.empty()) {
    prompt = kContinuePrompt;
    if (!todo_id.empty()) {
      prompt += " Task ";
      prompt += todo_id;
      prompt += " has new work for you — start with it.";
    }
  } else {
    prompt = kStartPrompt;
  }
  if (dedicated && !todo_id.empty()) {
    prompt += "\n\nThis run is dedicated to task ";
    prompt += todo_id;
    prompt +=
        ": work ONLY that task and skip the rest of the list — other tasks are "
        "handled by parallel runs.";
  }
  return prompt;
}

std::string BuildSystemPrompt(std::string_view pre_prompt) {
  const std::string_view routine = BuiltinRoutine();
  if (pre_prompt.empty()) {
    return std::string(routine);
  }
  std::string out;
  // The 2 counts the line feeds: 100 bytes of pre_prompt and 500 of routine reserve 602, so the
  // appends need no reallocation.
  out.reserve(pre_prompt.size() + 2 + routine.size());
  out += pre_prompt;
  out += "\n\n";
  out += routine;
  return out;
}

}  // namespace pm::runner

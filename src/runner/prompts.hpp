#pragma once

#include "workspace/routine.hpp"

#include <string>
#include <string_view>

namespace pm::runner {

// The routine text lives in the workspace library, which writes it into the
// workspace as a custom command and may not depend on the runner; the runner
// uses the very same text.
using workspace::BuiltinRoutine;

// The short prompt that starts a run: the continue prompt (with a hint naming
// `todo_id` when there is one) when a session is resumed, else the start
// prompt; a dedicated run with a todo id gets the dedication appended.
std::string BuildPrompt(std::string_view session_id,
                        std::string_view todo_id,
                        bool dedicated);

// The system prompt: `pre_prompt` exactly as stored, two line feeds and
// BuiltinRoutine(); BuiltinRoutine() alone when `pre_prompt` is empty.
std::string BuildSystemPrompt(std::string_view pre_prompt);

}  // namespace pm::runner

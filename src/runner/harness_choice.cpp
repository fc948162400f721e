#include "runner/harness_choice.hpp"

namespace pm::runner {

api::Settings overlay(const api::Settings& settings, const mcp::Todo& todo) {
  api::Settings out = settings;
  if (!todo.AIHarness.empty()) {
    out.Harness = todo.AIHarness;
  }
  if (!todo.AIModel.empty()) {
    out.Model = todo.AIModel;
  }
  if (!todo.AIEffort.empty()) {
    out.Effort = todo.AIEffort;
  }
  return out;
}

HarnessChoice::HarnessChoice(std::shared_ptr<harness::Harness> configured_h,
                             std::shared_ptr<util::Logger> logger)
    : configured(std::move(configured_h)), log(std::move(logger)) {}

std::shared_ptr<harness::Harness> HarnessChoice::Named(
    const std::string& name) const {
  if (name.empty() || name == configured->Name()) {
    return configured;
  }
  if (auto h = harness::ByName(name)) {
    return *h;
  }
  log->Warn("server-selected harness not supported — using configured one",
            {{"harness", name}, {"configured", configured->Name()}});
  return configured;
}

std::pair<api::Settings, std::shared_ptr<harness::Harness>> HarnessChoice::For(
    const api::Settings& settings,
    const mcp::Todo& todo,
    const harness::Harness& default_harness) const {
  api::Settings effective = overlay(settings, todo);
  std::shared_ptr<harness::Harness> h = Named(effective.Harness);
  // The account's model and effort are meant for the account's harness; a
  // todo that picks another tool gets that tool's defaults, unless it names
  // its own (codex would be asked for a Claude model, and fail).
  if (h->Name() != default_harness.Name()) {
    effective.Model = todo.AIModel;
    effective.Effort = todo.AIEffort;
  }
  return {effective, h};
}

}  // namespace pm::runner

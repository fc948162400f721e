/*
 * Looks up a harness's row and asks its collector for the usage, turning every failure into empty
 * usage and false.
 */
#include "harness/usage.hpp"

#include "harness/tools.hpp"

namespace pm::harness {

std::pair<Usage, bool> CollectUsage(const util::Context& ctx,
                                    const std::string& harness_name) {
  const Tool* tool = FindTool(harness_name);
  // An unknown name and a row without a collector, such as codex, end here before any collecting
  // starts.
  if (tool == nullptr || !tool->usage) {
    return {Usage{}, false};
  }
  auto usage = tool->usage->Collect(ctx);
  if (!usage) {
    return {Usage{}, false};
  }
  return {*usage, true};
}

}  // namespace pm::harness

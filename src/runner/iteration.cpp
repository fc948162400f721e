// Placeholder: replaced by the worker's iteration. Until then the loop cycles
// without looking at the server.
#include "runner/runner.hpp"

namespace pm::runner {

util::Status Runner::iteration(const util::Context& /*ctx*/,
                               const std::string& /*todo_id*/) {
  return util::Ok();
}

void Runner::reportHarnesses(const util::Context& /*ctx*/) {}

}  // namespace pm::runner

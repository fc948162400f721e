#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <string>

namespace pm::runner {

// The detail of an Update error the user must act on (the site serves a
// binary other than the release it announces): the loop logs it at ERROR
// rather than as a passing warning.
struct UpdateNeedsAttention {};

// The detail of an Update error the updater has logged itself, in its own
// words and as often as it sees fit: the loop adds nothing.
struct UpdateReported {};

// Keeps the running executable current. Implementations are used from the
// run loop's task only.
class Updater {
 public:
  virtual ~Updater() = default;
  // Checks for a newer release and installs it in place of the running
  // executable. Returns its version when one was installed, the empty text
  // when there is nothing newer (nothing changed), or the error of the check
  // or the installation. Blocks; honours ctx.
  virtual util::Result<std::string> Update(const util::Context& ctx) = 0;
};

}  // namespace pm::runner

#pragma once

#include "util/context.hpp"
#include "util/result.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace pm::workspace {

// git, found on the search path and driven with argument lists, never a
// shell string. Every call runs `git -C <dir> ...` with no standard input,
// no terminal prompt and GIT_OPTIONAL_LOCKS=0 (a status query must never
// take a lock that makes a commit running beside it fail); the caller's
// GIT_DIR-like variables are left out, so `dir` alone decides the
// repository. Copies are cheap; safe for concurrent use.
class Git {
 public:
  explicit Git(std::string exe) : program(std::move(exe)) {}

  // git on the search path, or "git not found: <cause>".
  static util::Result<Git> Find();

  // Runs git in `dir` with `args` and returns its standard output (at most
  // 1 MiB is kept; more is read and dropped). Fails with "git <first
  // argument>: <exit status>: <the last line git wrote on standard error>"
  // or the start failure; killed when ctx ends or `timeout` passes. Blocks.
  [[nodiscard]] util::Result<std::string> Run(
      const util::Context& ctx,
      const std::string& dir,
      const std::vector<std::string>& args,
      std::chrono::nanoseconds timeout) const;

  [[nodiscard]] const std::string& Path() const { return program; }

 private:
  std::string program;
};

}  // namespace pm::workspace

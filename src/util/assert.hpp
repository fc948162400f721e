#pragma once

// Checks for programming errors, kept in every build (release and Windows
// builds included): a bug found in the field must stop the program where it
// happened rather than run on with a broken invariant. Failures of the world
// outside (a server, a file, the user's input) are errors, never asserts.

// Aborts after printing "<file>:<line>: assertion failed: <condition>" on
// standard error when `condition` is false. Append `&& "why"` to the
// condition to say what the caller got wrong.
#define PM_ASSERT(condition)          \
  ((condition) ? static_cast<void>(0) \
               : ::pm::util::AssertionFailed(__FILE__, __LINE__, #condition))

namespace pm::util {

// Prints where an assertion failed and its condition, then aborts. Called by
// PM_ASSERT only; never returns.
[[noreturn]] void AssertionFailed(const char* file,
                                  int line,
                                  const char* condition);

}  // namespace pm::util

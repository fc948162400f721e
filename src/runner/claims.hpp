#pragma once

#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::runner {

// The name of the file, beside the workspace lock, that counts each todo's
// runs that ended in a row without handing it in.
inline constexpr const char* kClaimFileName = ".pm-client-claims.json";
// After this many such ends in a row a todo is set to blocked instead of
// being given back, so that a task that cannot succeed does not loop.
inline constexpr std::size_t kBlockAfterFailedEnds = 3;

// One todo's failed ends in a row, as the file keeps them.
struct FailedEnds {
  std::string Todo;
  std::vector<std::string> Reasons;  // oldest first
  bool operator==(const FailedEnds&) const = default;
};

// The failed ends of the todos the worker gave back, kept in a small file
// (one record per todo, written whole and atomically) so that the count
// survives a restart. A damaged or unreadable file counts as empty and is
// replaced at the next change. Each reason is kept to its first 500 bytes,
// and a file that would outgrow the size it is read at gives up the todos
// that failed longest ago. Thread-safe within one process; the
// workspace lock keeps other workers away.
class FailedEndCounts {
 public:
  explicit FailedEndCounts(std::string path) : file(std::move(path)) {}

  // Adds `reason` to the todo's ends in a row and returns them all, oldest
  // first (at most kBlockAfterFailedEnds are kept). The count holds in this
  // process even when the file cannot be written; that failure is returned
  // in `write_error`.
  std::vector<std::string> Add(const std::string& todo,
                               const std::string& reason,
                               std::optional<util::Error>& write_error);
  // The todo was handed in or blocked: its count starts over.
  util::Status Clear(const std::string& todo);
  // Every todo's ends recorded.
  [[nodiscard]] std::vector<FailedEnds> All();

 private:
  [[nodiscard]] std::vector<FailedEnds> readLocked() const;
  [[nodiscard]] util::Status writeLocked(
      const std::vector<FailedEnds>& all) const;

  const std::string file;
  std::mutex mu;
  // What this process recorded, in case the file could not be written.
  std::vector<FailedEnds> held;  // mu
};

// The note a todo given back gets, in its owner's terms: "[pm-client] run
// 123 ended before this task was handed in: <reason>." and, when the run has
// a session, "Its session is kept; the next run resumes it."
std::string ReleaseNote(const std::string& run_id,
                        const std::string& reason,
                        bool session_kept);
// The note of a todo set to blocked after its failed ends, naming them.
std::string BlockNote(const std::string& run_id,
                      const std::vector<std::string>& reasons);

}  // namespace pm::runner

#pragma once

#include "util/logger.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pm::runner {

// The name of the file, beside the workspace lock, in which a running worker
// says what it is doing.
inline constexpr const char* kStateFileName = ".pm-client-state.json";

// One run the worker is working.
struct ActiveRun {
  std::string Run;
  std::string Todo;  // empty: a run over the whole list
  std::string Harness;
  util::Time Started;
  std::string Folder;  // where the harness works
  bool operator==(const ActiveRun&) const = default;
};

// What a running worker is: the state file's content, and the snapshot a
// local health view serves.
struct WorkerSnapshot {
  std::int64_t PID = 0;
  util::Time Started;
  std::string Version;
  std::vector<ActiveRun> Runs;  // in the order they started
  bool operator==(const WorkerSnapshot&) const = default;
};

// The snapshot as the file holds it (indented JSON, one field table).
std::string EncodeWorkerSnapshot(const WorkerSnapshot& s);
// Reads a state file; fails when it is missing, too large or not a
// snapshot.
util::Result<WorkerSnapshot> ReadWorkerState(const std::string& path);

// The running worker's state, kept in its file: rewritten whole and
// atomically at every change, deleted when the worker ends. A file that
// cannot be written only costs `status` its view; the worker goes on.
// Thread-safe.
class WorkerState {
 public:
  WorkerState(std::string path, WorkerSnapshot start);
  // Deletes the file.
  ~WorkerState();
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;
  WorkerState(WorkerState&&) = delete;
  WorkerState& operator=(WorkerState&&) = delete;

  // Writes the first snapshot; the failure, if any.
  util::Status Publish();
  util::Status RunStarted(ActiveRun run);
  util::Status RunEnded(const std::string& run_id);
  [[nodiscard]] WorkerSnapshot Snapshot() const;

 private:
  [[nodiscard]] util::Status writeLocked() const;

  const std::string file;
  mutable std::mutex mu;
  WorkerSnapshot now;  // mu
};

// The state of the Loop or Once under way: where its runs record themselves
// and where the endpoint and the drain read them. Empty outside a Loop or
// Once. Thread-safe.
class WorkerStateSlot {
 public:
  // A fresh state, its file written (a failure is logged), held in the slot
  // while the scope lives; the file is deleted at its end.
  class Scope {
   public:
    Scope(WorkerStateSlot& slot,
          std::string path,
          WorkerSnapshot start,
          util::Logger& log);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope(Scope&&) = delete;
    Scope& operator=(Scope&&) = delete;

   private:
    WorkerStateSlot& owner;
  };

  // The state in force, or null.
  [[nodiscard]] std::shared_ptr<WorkerState> Current() const;
  // How many runs are in flight, as the state lists them.
  [[nodiscard]] std::size_t Running() const;

 private:
  mutable std::mutex mu;
  std::shared_ptr<WorkerState> state;  // mu
};

}  // namespace pm::runner

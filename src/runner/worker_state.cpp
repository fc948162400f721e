/*
 * Publishes what a running worker is doing as a JSON file and shares the same state within the
 * process. A WorkerStateSlot::Scope creates the WorkerState, puts it in the slot and writes the
 * first snapshot; RunStarted and RunEnded then change the list and rewrite the file. Readers in
 * the process take a copy through Current and Snapshot, while ReadWorkerState parses the file. The
 * slot and the state each have their own mutex.
 */
#include "runner/worker_state.hpp"

#include "platform/files.hpp"
#include "util/json_fields.hpp"

#include <algorithm>
#include <utility>

namespace pm::runner {
namespace {

// A state file lists at most a few runs; anything far larger is not ours.
constexpr std::uint64_t kMaxStateFileBytes = std::uint64_t{256} * 1024;

constexpr auto kActiveRunFields =
    json::Fields<ActiveRun>("ActiveRun",
                            json::Field{"run", &ActiveRun::Run},
                            json::Field{"todo", &ActiveRun::Todo},
                            json::Field{"harness", &ActiveRun::Harness},
                            json::Field{"started", &ActiveRun::Started},
                            json::Field{"folder", &ActiveRun::Folder});
constexpr auto kWorkerSnapshotFields = json::Fields<WorkerSnapshot>(
    "WorkerSnapshot",
    json::Field{"pid", &WorkerSnapshot::PID},
    json::Field{"started", &WorkerSnapshot::Started},
    json::Field{"version", &WorkerSnapshot::Version},
    json::Nested{"runs", &WorkerSnapshot::Runs, kActiveRunFields});

}  // namespace

std::string EncodeWorkerSnapshot(const WorkerSnapshot& s) {
  json::Writer w(2);
  json::Write(w, s, kWorkerSnapshotFields);
  std::string text = w.Take();
  text += '\n';
  return text;
}

util::Result<WorkerSnapshot> ReadWorkerState(const std::string& path) {
  auto info = platform::Stat(path);
  if (!info) {
    return info.error();
  }
  // Checked before reading, so an oversized file is not loaded into memory; one of exactly 256 KiB
  // still passes.
  if (info->is_dir || info->size > kMaxStateFileBytes) {
    return util::Errorf("%s is not a worker state file", path);
  }
  auto text = platform::ReadFile(path);
  if (!text) {
    return text.error();
  }
  WorkerSnapshot s;
  if (auto st = json::ParseInto(*text, s, kWorkerSnapshotFields); !st) {
    return st.error();
  }
  return s;
}

WorkerState::WorkerState(std::string path, WorkerSnapshot start)
    : file(std::move(path)), now(std::move(start)) {}

// A failed removal is dropped because a destructor has no way to return it.
WorkerState::~WorkerState() { (void)platform::Remove(file); }

// The caller holds mu through the write as well as the change. Otherwise two changes could reach
// the disk in the wrong order and leave the older snapshot in the file.
util::Status WorkerState::writeLocked() const {
  return platform::WriteFileAtomic(file, EncodeWorkerSnapshot(now), 0644);
}

util::Status WorkerState::Publish() {
  std::lock_guard<std::mutex> lock(mu);
  return writeLocked();
}

util::Status WorkerState::RunStarted(ActiveRun run) {
  std::lock_guard<std::mutex> lock(mu);
  // The run stays listed even if the write fails, so the next successful write includes it.
  now.Runs.push_back(std::move(run));
  return writeLocked();
}

util::Status WorkerState::RunEnded(const std::string& run_id) {
  std::lock_guard<std::mutex> lock(mu);
  // An unknown id removes nothing, yet the file is still rewritten.
  std::erase_if(now.Runs, [&](const ActiveRun& r) { return r.Run == run_id; });
  return writeLocked();
}

WorkerSnapshot WorkerState::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return now;
}

WorkerStateSlot::Scope::Scope(WorkerStateSlot& slot,
                              std::string path,
                              WorkerSnapshot start,
                              util::Logger& log)
    : owner(slot) {
  auto fresh = std::make_shared<WorkerState>(std::move(path), std::move(start));
  {
    // The slot's lock covers only the pointer swap, so Current need not wait for the file write. A
    // run recorded before Publish is not lost, since Publish writes the state as it then stands.
    std::lock_guard lock(owner.mu);
    owner.state = fresh;
  }
  if (auto st = fresh->Publish(); !st) {
    log.Warn("worker state not saved", {{"error", st.error()}});
  }
}

WorkerStateSlot::Scope::~Scope() {
  // Declared outside the block so that it is released after the lock. If someone still holds a
  // pointer from Current, the state and its file last until that pointer goes.
  std::shared_ptr<WorkerState> gone;
  {
    std::lock_guard lock(owner.mu);
    gone.swap(owner.state);
  }
  // The file goes with the last holder, outside the slot's lock.
}

std::shared_ptr<WorkerState> WorkerStateSlot::Current() const {
  std::lock_guard lock(mu);
  return state;
}

std::size_t WorkerStateSlot::Running() const {
  // One pointer is kept for both the null test and the count, because the slot may be emptied in
  // between. Current has released the slot's lock before Snapshot takes the state's, so the two
  // are not nested.
  const std::shared_ptr<WorkerState> st = Current();
  return st ? st->Snapshot().Runs.size() : 0;
}

}  // namespace pm::runner

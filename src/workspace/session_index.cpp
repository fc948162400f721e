#include "workspace/session_index.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/json_fields.hpp"

#include <algorithm>
#include <vector>

namespace pm::workspace {
namespace {

constexpr std::string_view kIndexName = ".pm-client-sessions.json";
// Far beyond kSessionIndexEntries entries: a larger file is not ours.
constexpr std::uint64_t kMaxIndexBytes = 4 << 20;

struct IndexFile {
  std::vector<SessionPlace> Sessions;
};

constexpr auto kPlaceFields = json::Fields<SessionPlace>(
    "session",
    json::Field{"session_id", &SessionPlace::SessionID},
    json::Field{"harness", &SessionPlace::Harness},
    json::Field{"dir", &SessionPlace::Dir},
    json::Field{"todo_id", &SessionPlace::TodoID, json::kOmitEmpty},
    json::Field{"used_at", &SessionPlace::UsedAt},
    json::Field{"total_input_tokens",
                &SessionPlace::TotalInputTokens,
                json::kOmitEmpty},
    json::Field{"total_output_tokens",
                &SessionPlace::TotalOutputTokens,
                json::kOmitEmpty});

constexpr auto kIndexFields = json::Fields<IndexFile>(
    "session index",
    json::Nested{"sessions", &IndexFile::Sessions, kPlaceFields});

IndexFile load(const std::string& path) {
  IndexFile index;
  auto info = platform::Stat(path);
  if (!info || info->size > kMaxIndexBytes) {
    return index;
  }
  auto text = platform::ReadFile(path);
  if (!text || !json::ParseInto(*text, index, kIndexFields)) {
    return IndexFile{};
  }
  return index;
}

}  // namespace

SessionIndex::SessionIndex(const std::string& workspace)
    : path(platform::JoinPath(workspace, kIndexName)) {}

std::optional<SessionPlace> SessionIndex::Find(
    const std::string& session_id) const {
  std::lock_guard lock(mu);
  const IndexFile index = load(path);
  for (const SessionPlace& place : index.Sessions) {
    if (place.SessionID == session_id) {
      return place;
    }
  }
  return std::nullopt;
}

bool SessionIndex::HasSessionIn(const std::string& dir) const {
  std::lock_guard lock(mu);
  const IndexFile index = load(path);
  return std::any_of(
      index.Sessions.begin(),
      index.Sessions.end(),
      [&](const SessionPlace& place) { return place.Dir == dir; });
}

util::Status SessionIndex::Record(const SessionPlace& place,
                                  std::vector<SessionPlace>* dropped) {
  std::lock_guard lock(mu);
  IndexFile index = load(path);
  SessionPlace entry = place;
  for (const SessionPlace& known : index.Sessions) {
    if (known.SessionID == place.SessionID && !place.TotalInputTokens) {
      entry.TotalInputTokens = known.TotalInputTokens;
      entry.TotalOutputTokens = known.TotalOutputTokens;
    }
  }
  std::vector<SessionPlace> gone;
  std::erase_if(index.Sessions, [&](const SessionPlace& p) {
    if (p.SessionID == place.SessionID) {
      return true;
    }
    if (place.UsedAt.utc - p.UsedAt.utc > kSessionIndexAge) {
      gone.push_back(p);
      return true;
    }
    return false;
  });
  index.Sessions.insert(index.Sessions.begin(), entry);  // newest first
  if (index.Sessions.size() > kSessionIndexEntries) {
    gone.insert(gone.end(),
                index.Sessions.begin() + kSessionIndexEntries,
                index.Sessions.end());
    index.Sessions.resize(kSessionIndexEntries);
  }
  json::Writer w(2);
  json::Write(w, index, kIndexFields);
  std::string text = w.Take();
  text += '\n';
  if (auto st = platform::WriteFileAtomic(path, text, 0644); !st) {
    return util::Errorf("write %s: %w", path, st.error());
  }
  if (dropped != nullptr) {
    *dropped = std::move(gone);
  }
  return util::Ok();
}

}  // namespace pm::workspace

#include "harness/gemini/sessions.hpp"

#include "harness/gemini/gemini_launch.hpp"
#include "harness/gemini/projects.hpp"
#include "harness/harness.hpp"
#include "harness/worker_folders.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"
#include "workspace/todo_folder.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

namespace pm::harness::gemini {
namespace {

constexpr std::string_view kChatPrefix = "session-";
constexpr std::string_view kChatSuffix = ".jsonl";
constexpr std::size_t kShortIDChars = 8;
// The header and the first message (the session context: the folders, a
// listing of them, the routine) come first and take some tens of KiB;
// nothing past this is read.
constexpr std::size_t kHeadBytes = std::size_t{1} << 20;
// A .project_root holds one path.
constexpr std::size_t kRootBytes = 64 << 10;

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// The 8 characters of the session's id that end a chat file's name
// (session-<stamp>-<short id>.jsonl); empty for any other name.
std::string shortIDOf(std::string_view name) {
  if (!util::HasPrefix(name, kChatPrefix) ||
      !util::HasSuffix(name, kChatSuffix)) {
    return "";
  }
  name.remove_suffix(kChatSuffix.size());
  if (name.size() < kChatPrefix.size() + kShortIDChars + 1 ||
      name[name.size() - kShortIDChars - 1] != '-') {
    return "";
  }
  const std::string_view id = name.substr(name.size() - kShortIDChars);
  return std::all_of(id.begin(), id.end(), alnum) ? std::string(id) : "";
}

// The text of a message record's content: a string, or the texts of its
// parts.
std::string textOf(const json::Value& content) {
  if (content.is_string()) {
    return content.get<std::string>();
  }
  std::string text;
  if (content.is_array()) {
    for (const json::Value& part : content) {
      if (part.is_object() && part.contains("text") &&
          part["text"].is_string()) {
        text += part["text"].get_ref<const std::string&>();
      }
    }
  }
  return text;
}

// True when the session context names a launch's routine folder.
bool namesRoutineFolder(std::string_view context) {
  if (!util::HasPrefix(context, "<session_context>")) {
    return false;
  }
  const std::string routines(kRoutinesDir);
  const std::initializer_list<char> separators = {'/', '\\'};
  return std::ranges::any_of(separators, [&](char sep) {
    const std::string mark =
        std::string(1, sep) + ".gemini" + sep + routines + sep;
    return context.find(mark) != std::string_view::npos;
  });
}

// What a chat file tells of itself.
struct ChatHead {
  std::string sessionID;
  bool workers = false;  // its first message names a routine folder
};

// The chat file's header and whether it is the worker's; none when it does
// not start as the tool's chat files do.
std::optional<ChatHead> readHead(const std::string& path) {
  auto text = platform::ReadFilePrefix(path, kHeadBytes);
  if (!text) {
    return std::nullopt;
  }
  std::string_view rest = *text;
  const auto first = util::TakeLine(rest);
  if (!first) {
    return std::nullopt;
  }
  auto header = json::Parse(*first);
  if (!header || !header->is_object() || !header->contains("sessionId") ||
      !(*header)["sessionId"].is_string()) {
    return std::nullopt;
  }
  ChatHead head;
  head.sessionID = (*header)["sessionId"].get<std::string>();
  if (!IsSessionUUID(head.sessionID)) {
    return std::nullopt;
  }
  // The first message: in a record of its own, or in the first update of
  // the messages.
  while (const auto line = util::TakeLine(rest)) {
    auto record = json::Parse(*line);
    if (!record || !record->is_object()) {
      break;
    }
    const json::Value* message = nullptr;
    if (record->contains("$set")) {
      const json::Value& set = (*record)["$set"];
      if (set.is_object() && set.contains("messages") &&
          set["messages"].is_array() && !set["messages"].empty()) {
        message = &set["messages"][0];
      }
    } else if (record->contains("type")) {
      message = &*record;
    }
    if (message == nullptr) {
      continue;
    }
    head.workers = message->is_object() && message->contains("type") &&
                   (*message)["type"] == "user" &&
                   message->contains("content") &&
                   namesRoutineFolder(textOf((*message)["content"]));
    break;
  }
  return head;
}

// A session's own name in the tool's folders: its id as the tool keeps it
// in file names (letters, digits, '-' and '_').
bool plainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return alnum(c) || c == '-' || c == '_';
  });
}

// Removes what the project `project` (tmp/<slug>) keeps of the session (or
// subagent) `id` besides its chat files.
void removeArtifacts(const std::string& project, const std::string& id) {
  if (!plainName(id)) {
    return;
  }
  const std::string name = "session-" + id;
  (void)platform::Remove(
      platform::JoinPath(platform::JoinPath(project, "logs"), name + ".jsonl"));
  (void)platform::RemoveAll(
      platform::JoinPath(platform::JoinPath(project, "tool-outputs"), name));
  // The ids the tool makes never name one of its own folders.
  const std::string lower = util::ToLower(id);
  if (lower != "chats" && lower != "logs" && lower != "tool-outputs") {
    (void)platform::RemoveAll(platform::JoinPath(project, id));
  }
}

// Removes the session `id` of the project `project`: its subagents' and its
// own artifacts first, its chat files `chats` last, so that what a failure
// leaves is still found as the session next time.
void removeSession(const std::string& project,
                   const std::string& id,
                   const std::vector<std::string>& chats) {
  const std::string chats_dir = platform::JoinPath(project, "chats");
  const std::string subagents = platform::JoinPath(chats_dir, id);
  if (auto names = platform::ListDir(subagents)) {
    for (const std::string& name : *names) {
      if (util::HasSuffix(name, kChatSuffix)) {
        removeArtifacts(project,
                        name.substr(0, name.size() - kChatSuffix.size()));
      }
    }
  }
  (void)platform::RemoveAll(subagents);
  removeArtifacts(project, id);
  for (const std::string& chat : chats) {
    (void)platform::Remove(platform::JoinPath(chats_dir, chat));
  }
}

// A chat file of the project.
struct Chat {
  std::string name;
  platform::FileTime written;
};

// Sweeps one project folder (tmp/<slug>); adds the ids removed.
void sweepProject(const std::string& project,
                  util::SysNanos before,
                  std::vector<std::string>& removed) {
  const std::string chats_dir = platform::JoinPath(project, "chats");
  auto names = platform::ListDir(chats_dir);
  if (!names) {
    return;
  }
  // The files of one session share the short id; the session stays while
  // any of them is recent. Only the files of sessions that are not are
  // read.
  std::map<std::string, std::vector<Chat>> by_short_id;
  for (const std::string& name : *names) {
    std::string short_id = shortIDOf(name);
    if (short_id.empty()) {
      continue;
    }
    auto info = platform::Stat(platform::JoinPath(chats_dir, name));
    if (!info || info->is_dir) {
      continue;
    }
    by_short_id[std::move(short_id)].push_back({name, info->mtime});
  }
  for (const auto& [short_id, chats] : by_short_id) {
    if (std::any_of(chats.begin(), chats.end(), [&](const Chat& c) {
          return c.written >= before;
        })) {
      continue;
    }
    // Two sessions may share a short id: each goes by its own files. A
    // file that is not the tool's keeps all that share its short id.
    struct Session {
      std::vector<std::string> chats;
      bool workers = false;
    };
    std::map<std::string, Session> sessions;
    bool all_read = true;
    for (const Chat& chat : chats) {
      const auto head = readHead(platform::JoinPath(chats_dir, chat.name));
      if (!head || head->sessionID.substr(0, kShortIDChars) != short_id) {
        all_read = false;
        break;
      }
      Session& session = sessions[head->sessionID];
      session.chats.push_back(chat.name);
      session.workers = session.workers || head->workers;
    }
    if (!all_read) {
      continue;
    }
    for (const auto& [id, session] : sessions) {
      if (session.workers) {
        removeSession(project, id, session.chats);
        removed.push_back(id);
      }
    }
  }
}

}  // namespace

std::vector<std::string> sweepIn(const std::string& gemini_dir,
                                 const std::string& workspace,
                                 util::SysNanos before) {
  std::vector<std::string> removed;
  const WorkerFolders folders(workspace);

  const std::string tmp = platform::JoinPath(gemini_dir, "tmp");
  auto slugs = platform::ListDir(tmp);
  if (!slugs) {
    return removed;
  }
  std::sort(slugs->begin(), slugs->end());
  for (const std::string& slug : *slugs) {
    if (!validSlug(slug)) {
      continue;
    }
    const std::string project = platform::JoinPath(tmp, slug);
    auto owner = platform::ReadFilePrefix(
        platform::JoinPath(project, ".project_root"), kRootBytes);
    if (owner && folders.Holds(util::TrimSpace(*owner))) {
      sweepProject(project, before, removed);
    }
  }
  return removed;
}

void Sweep(const SweepScope& scope) {
  if (const std::string tool = toolDir(); !tool.empty()) {
    (void)sweepIn(tool, scope.workspace, scope.before);
  }
}

}  // namespace pm::harness::gemini

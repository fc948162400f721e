#include "workspace/todo_folder.hpp"

#include "platform/paths.hpp"
#include "platform/sha256.hpp"
#include "util/strings.hpp"

#include <algorithm>
#include <array>

namespace pm::workspace {
namespace {

constexpr std::size_t kMaxPlainName = 40;
constexpr std::size_t kReadablePart = 16;
constexpr std::size_t kDigestDigits = 20;

bool isLowerAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isPlainChar(char c) { return isLowerAlnum(c) || c == '_' || c == '-'; }

// Names Windows gives to devices in every folder, whatever the extension.
bool isDeviceName(std::string_view name) {
  constexpr std::array<std::string_view, 4> kDevices = {
      "con", "prn", "aux", "nul"};
  if (std::find(kDevices.begin(), kDevices.end(), name) != kDevices.end()) {
    return true;
  }
  return name.size() == 4 &&
         (util::HasPrefix(name, "com") || util::HasPrefix(name, "lpt")) &&
         name[3] >= '0' && name[3] <= '9';
}

bool isPlainName(std::string_view id) {
  return !id.empty() && id.size() <= kMaxPlainName && isLowerAlnum(id[0]) &&
         std::all_of(id.begin(), id.end(), isPlainChar) && !isDeviceName(id);
}

}  // namespace

std::string TodoFolderName(std::string_view todo_id) {
  if (isPlainName(todo_id)) {
    return std::string(todo_id);
  }
  std::string readable;
  for (const char c : todo_id) {
    if (readable.size() == kReadablePart) {
      break;
    }
    const char lower = util::ToLower(std::string_view(&c, 1))[0];
    if (isPlainChar(lower) && (isLowerAlnum(lower) || !readable.empty())) {
      readable.push_back(lower);
    }
  }
  platform::Sha256 digest;
  digest.Update(todo_id);
  return readable + "~" + digest.Final().substr(0, kDigestDigits);
}

std::string TodoFolderPath(std::string_view workspace_dir,
                           std::string_view todo_id) {
  return platform::JoinPath(
      platform::JoinPath(platform::AbsolutePath(workspace_dir), kWorktreesDir),
      TodoFolderName(todo_id));
}

}  // namespace pm::workspace

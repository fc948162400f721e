/*
 * Finds the tool's directory, then deletes from it whatever is recorded for one folder. The
 * folder's names are worked out once and matched against both the marker files and the registry
 * keys. The slug directories go first and the registry entry last, and neither step depends on the
 * other having succeeded.
 */
#include "harness/gemini/projects.hpp"

#include "harness/worker_folders.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "util/json.hpp"
#include "util/strings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

namespace pm::harness::gemini {
namespace {

constexpr int kRegistryMode = 0644;
constexpr int kLockMode = 0755;

// Drops the folder's entries from projects.json under the tool's lock.
void dropEntries(const std::string& registry_path,
                 const std::vector<std::string>& dir_names) {
  // The tool locks the file with a folder beside its real path.
  auto real = platform::ResolveSymlinks(registry_path);
  // The lock, the read and the write all use this resolved path, so a linked registry is edited
  // where it really lies.
  if (!real) {
    return;
  }
  const std::string lock = *real + ".lock";
  // Creating the folder is itself the lock test, since it fails if the folder exists. From here on
  // nothing may return early: the Remove at the end releases the lock.
  if (!platform::MkdirExclusive(lock, kLockMode)) {
    return;  // the tool is at it: the entry stays
  }
  if (auto text = platform::ReadFile(*real)) {
    if (auto registry = json::Parse(*text);
        registry && registry->is_object() && registry->contains("projects") &&
        (*registry)["projects"].is_object()) {
      json::Value& projects = (*registry)["projects"];
      // Matching keys are collected first, because erasing inside the loop would invalidate the
      // iterator it runs on.
      std::vector<std::string> drop;
      for (const auto& [path, slug] : projects.items()) {
        if (namedBy(dir_names, path)) {
          drop.push_back(path);
        }
      }
      for (const std::string& path : drop) {
        projects.erase(path);
      }
      if (!drop.empty()) {
        json::Writer w(2);
        w.Value(*registry);
        if (w.status()) {
          (void)platform::WriteFileAtomic(*real, w.Take(), kRegistryMode);
        }
      }
    }
  }
  (void)platform::Remove(lock);
}

}  // namespace

bool namedBy(const std::vector<std::string>& names_of_dir,
             std::string_view path) {
  // Trimming lets a marker that ends in a line feed still match.
  return NamedBy(names_of_dir, util::TrimSpace(path));
}

bool validSlug(std::string_view slug) {
  // all_of is true for an empty range, hence the separate test. "my-app-2" passes; "..", "a/b" and
  // "App" do not.
  return !slug.empty() && std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

void forgetFolderIn(const std::string& gemini_dir, const std::string& dir) {
  const std::vector<std::string> dir_names = FolderNames(dir);
  // The tool finds a folder's slug by these marks as well, when its registry
  // lost the entry.
  for (const char* base : {"tmp", "history"}) {
    const std::string parent = platform::JoinPath(gemini_dir, base);
    auto slugs = platform::ListDir(parent);
    if (!slugs) {
      continue;
    }
    for (const std::string& slug : *slugs) {
      if (!validSlug(slug)) {
        continue;
      }
      const std::string folder = platform::JoinPath(parent, slug);
      // Only a folder that says it is that folder's.
      auto owner =
          platform::ReadFile(platform::JoinPath(folder, ".project_root"));
      // A folder whose marker is missing or unreadable stays.
      if (owner && namedBy(dir_names, *owner)) {
        (void)platform::RemoveAll(folder);
      }
    }
  }
  dropEntries(platform::JoinPath(gemini_dir, "projects.json"), dir_names);
}

std::string toolDir() {
  std::string home = platform::Getenv("GEMINI_CLI_HOME");
  // An empty variable counts as unset.
  if (home.empty()) {
    auto user_home = platform::HomeDir();
    if (!user_home) {
      return "";
    }
    home = *user_home;
  }
  return platform::JoinPath(home, ".gemini");
}

void ForgetFolder(const std::string& dir) {
  if (const std::string tool = toolDir(); !tool.empty()) {
    forgetFolderIn(tool, dir);
  }
}

}  // namespace pm::harness::gemini

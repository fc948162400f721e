#include "runner/lock.hpp"

#include "platform/files.hpp"
#include "platform/paths.hpp"

#include <string>

namespace pm::runner {

util::Result<ReleaseFn> lock(const std::string& workspace) {
  const std::string path = platform::JoinPath(workspace, kLockFileName);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = platform::CreateExclusive(path, 0644);
    if (file) {
      // The content is for people looking at the file; it is never read back.
      (void)(*file)->Write(std::to_string(platform::ProcessID()) + "\n");
      (void)(*file)->Close();
      return ReleaseFn([path] { (void)platform::Remove(path); });
    }
    if (!util::Is(file.error(), platform::kErrExist)) {
      return util::Errorf("take lock %s: %w", path, file.error());
    }
    auto info = platform::Stat(path);
    if (info && std::chrono::system_clock::now() - info->mtime <
                    std::chrono::duration_cast<platform::FileTime::duration>(
                        kLockStaleAfter)) {
      return util::Errorf(
          "another pm-client holds %s — is a run already active?", path);
    }
    // Left behind by a worker that did not end cleanly.
    (void)platform::Remove(path);
  }
  return util::Errorf("could not take lock %s", path);
}

}  // namespace pm::runner

/*
 * Tests the owner's execute bit alone; status follows symbolic links to their target.
 */
#include "selfupdate/exe_dir.hpp"

namespace pm::selfupdate::test {

bool Runnable(const std::filesystem::path& path) {
  return (std::filesystem::status(path).permissions() &
          std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
}

}  // namespace pm::selfupdate::test

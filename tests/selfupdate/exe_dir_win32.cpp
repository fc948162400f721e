/*
 * Accepts a regular file as a program, ignoring its permissions.
 */
#include "selfupdate/exe_dir.hpp"

namespace pm::selfupdate::test {

bool Runnable(const std::filesystem::path& path) {
  return std::filesystem::is_regular_file(path);
}

}  // namespace pm::selfupdate::test

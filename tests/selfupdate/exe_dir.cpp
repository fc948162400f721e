/*
 * Creates the program that tests replace, setting mode 0755 explicitly after writing.
 */
#include "selfupdate/exe_dir.hpp"

namespace pm::selfupdate::test {

namespace fs = std::filesystem;

ExeDir::ExeDir() {
  exe = tmp.Write("bin/pm-client", "old build");
  fs::permissions(exe, fs::perms(0755));
}

}  // namespace pm::selfupdate::test

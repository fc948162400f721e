#include "support/source_tree.hpp"

namespace pm::test {

std::string SourcePath(std::string_view relative) {
  std::string path = PM_SOURCE_DIR;
  path += '/';
  path += relative;
  return path;
}

}  // namespace pm::test

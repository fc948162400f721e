/*
 * Lists the names in environ by cutting each "name=value" entry at its first equals sign.
 */
#include "support/child.hpp"

#include <unistd.h>

namespace pm::test {

std::vector<std::string> OwnEnvironmentNames() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry = *e;
    names.push_back(entry.substr(0, entry.find('=')));
  }
  return names;
}

}  // namespace pm::test

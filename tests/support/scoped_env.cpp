#include "support/scoped_env.hpp"

namespace pm::test {

ScopedEnv::ScopedEnv(const EnvChanges& vars) {
  for (const auto& [name, value] : vars) {
    saved_.emplace_back(name, Getenv(name));
    Setenv(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    Setenv(it->first, it->second);
  }
}

}  // namespace pm::test

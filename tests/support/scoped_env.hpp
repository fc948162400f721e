#pragma once

// Changes to this process's own environment for one scope.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pm::test {

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Applies `vars` to this process's environment, where the platform layer
// reads it, and restores the earlier values on destruction. Not
// thread-safe: construct and destroy only while no other thread reads the
// environment.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvChanges& vars);
  // For a list written in place: {{"HOME", "/home/dev"}} would otherwise
  // also read as a map built from two pointers.
  ScopedEnv(std::initializer_list<EnvChanges::value_type> vars)
      : ScopedEnv(EnvChanges(vars)) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variable `name` of this process's environment, or none when unset.
std::optional<std::string> Getenv(const std::string& name);
// Sets (a value) or removes (nullopt) the variable `name`.
void Setenv(const std::string& name, const std::optional<std::string>& value);

}  // namespace pm::test

#pragma once

// Real git repositories for tests: made and changed with the git on the
// search path, independently of the code under test.

#include <string>
#include <vector>

namespace pm::test {

// Runs `git -C dir args...` and returns its standard output; a failure is
// recorded as a test failure (and the output returned as it is).
std::string RunGit(const std::string& dir,
                   const std::vector<std::string>& args);

// Makes `dir` a repository with an identity of its own and one commit holding
// README.md (branch main); returns the commit.
std::string MakeRepo(const std::string& dir);

// Makes `dir` a bare repository, adds it to `repo` as remote "origin" and
// pushes main there, so that origin/main exists.
void AddOrigin(const std::string& repo, const std::string& dir);

// The commit HEAD names in `dir`.
std::string HeadOf(const std::string& dir);

}  // namespace pm::test

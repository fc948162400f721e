/*
 * Builds git repositories by running the real git as a child process. The helpers all go through
 * RunGit, which records a failure but does not stop the test, so later steps still run after one
 * that failed.
 */
#include "support/git_repo.hpp"

#include "support/child.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace pm::test {

using namespace std::chrono_literals;

std::string RunGit(const std::string& dir,
                   const std::vector<std::string>& args) {
  ChildOptions opts;
  opts.argv = {"git", "-C", dir};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Keeps git's warnings out of the returned text, which HeadOf takes as a commit name.
  opts.separate_err = true;
  const ChildResult r = RunChild(opts, 60s);
  // The message uses args.front(), so `args` must not be empty.
  EXPECT_EQ(r.status, 0) << "git " << args.front() << " in " << dir << ":\n"
                         << r.err;
  return r.out;
}

std::string MakeRepo(const std::string& dir) {
  std::filesystem::create_directories(dir);
  RunGit(dir, {"init", "-q", "-b", "main"});
  // Identity and signing are set in the repository itself, so the commit depends neither on the
  // user's name nor on a signing key.
  RunGit(dir, {"config", "user.name", "Test"});
  RunGit(dir, {"config", "user.email", "test@example.invalid"});
  RunGit(dir, {"config", "commit.gpgsign", "false"});
  std::ofstream(std::filesystem::path(dir) / "README.md") << "hello\n";
  RunGit(dir, {"add", "README.md"});
  RunGit(dir, {"commit", "-q", "-m", "first"});
  return HeadOf(dir);
}

void AddOrigin(const std::string& repo, const std::string& dir) {
  std::filesystem::create_directories(dir);
  RunGit(dir, {"init", "-q", "--bare", "-b", "main"});
  RunGit(repo, {"remote", "add", "origin", dir});
  // Needs a commit on main in `repo`, such as MakeRepo leaves.
  RunGit(repo, {"push", "-q", "origin", "main"});
  RunGit(repo, {"fetch", "-q", "origin"});
}

std::string HeadOf(const std::string& dir) {
  std::string head = RunGit(dir, {"rev-parse", "HEAD"});
  // Strips the line ending, so that the result can be compared with other commit names.
  while (!head.empty() && (head.back() == '\n' || head.back() == '\r')) {
    head.pop_back();
  }
  return head;
}

}  // namespace pm::test

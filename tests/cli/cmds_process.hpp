#pragma once

#include "support/child.hpp"

#include <memory>
#include <string>
#include <vector>

// Runs the built pm-client the way a user does: with answers on its standard
// input, or on a terminal where each answer is typed once its question shows.
namespace pm::test {

// Where and how the program runs.
struct CmdsEnv {
  EnvChanges env;   // on top of this process's environment
  std::string dir;  // working directory; empty: ours
};

// Starts pm-client with `args`, standard output and error collected apart,
// standard input the null device.
std::unique_ptr<Child> StartClient(const std::vector<std::string>& args,
                                   const CmdsEnv& how);

// Runs pm-client with `args` to its end (at most a minute).
ChildResult RunClient(const std::vector<std::string>& args,
                      const EnvChanges& env = {});

// Runs pm-client with `args`, `input` on its standard input (then closed),
// standard output and error captured apart. Waits at most two minutes.
ChildResult RunClientWithInput(const std::vector<std::string>& args,
                               const std::string& input,
                               const CmdsEnv& how);

// One exchange on the terminal: wait until `question` shows, then type
// `answer` and Enter.
struct TypedAnswer {
  std::string question;
  std::string answer;
};

// Runs pm-client on a new pseudo-terminal (its controlling terminal, with
// standard input, output and error all on it) and answers its questions one
// by one. A question that does not show within a minute fails the run
// (status -1). The output is what the terminal showed, echoed answers and
// carriage returns included.
ChildResult RunClientOnTerminal(const std::vector<std::string>& args,
                                const std::vector<TypedAnswer>& answers,
                                const CmdsEnv& how);

}  // namespace pm::test

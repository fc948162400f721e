#pragma once

#include <string>
#include <vector>

#include "child.hpp"

// Runs the built pm-client the way a user does: with answers on its standard
// input, or on a terminal where each answer is typed once its question shows.
namespace pm::test {

struct CmdsResult {
  int status = -1;  // exit status; -1 when killed or not ended in time
  std::string out;  // standard output (on a terminal: everything shown)
  std::string err;  // standard error (empty on a terminal)
};

// Where and how the program runs.
struct CmdsEnv {
  EnvChanges env;   // on top of this process's environment
  std::string dir;  // working directory; empty: ours
};

// Runs pm-client with `args`, `input` on its standard input (then closed),
// standard output and error captured apart. Waits at most two minutes.
CmdsResult RunClientWithInput(const std::vector<std::string>& args,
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
CmdsResult RunClientOnTerminal(const std::vector<std::string>& args,
                               const std::vector<TypedAnswer>& answers,
                               const CmdsEnv& how);

}  // namespace pm::test

#include "cmds_process.hpp"

#include <chrono>

namespace pm::test {
namespace {

using namespace std::chrono_literals;

ChildOptions ClientOptions(const std::vector<std::string>& args,
                           const CmdsEnv& how) {
  ChildOptions opts;
  opts.argv = {PM_CLIENT_EXE};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.dir = how.dir;
  opts.env = how.env;
  opts.separate_err = true;
  return opts;
}

// `arg` in single quotes for the shell, each quote of its own written '\''.
std::string ShellQuote(const std::string& arg) {
  std::string out = "'";
  for (const char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::unique_ptr<Child> StartClient(const std::vector<std::string>& args,
                                   const CmdsEnv& how) {
  return Child::Start(ClientOptions(args, how));
}

ChildResult RunClient(const std::vector<std::string>& args,
                      const EnvChanges& env) {
  return RunChild(ClientOptions(args, CmdsEnv{env, ""}), 1min);
}

ChildResult RunClientWithInput(const std::vector<std::string>& args,
                               const std::string& input,
                               const CmdsEnv& how) {
  ChildOptions opts = ClientOptions(args, how);
  opts.pipe_input = true;
  return RunChild(opts, 2min, input);
}

ChildResult RunClientOnTerminal(const std::vector<std::string>& args,
                                const std::vector<TypedAnswer>& answers,
                                const CmdsEnv& how) {
  // script(1) runs the program on a new pseudo-terminal that becomes its
  // controlling one, passes what we write on to it as typed keys, and shows
  // what the terminal shows; -e hands back the program's status. Its shell
  // is named, since the program's search path may be empty.
  std::string command = "exec " + ShellQuote(PM_CLIENT_EXE);
  for (const std::string& arg : args) {
    command += " " + ShellQuote(arg);
  }
  ChildOptions opts;
  opts.argv = {"/usr/bin/script", "-qefc", command, "/dev/null"};
  opts.dir = how.dir;
  opts.env = how.env;
  opts.env["SHELL"] = "/bin/sh";
  opts.pipe_input = true;
  auto child = Child::Start(opts);
  if (!child) {
    return ChildResult{};
  }
  std::size_t seen_up_to = 0;
  for (const TypedAnswer& a : answers) {
    if (!child->WaitForOutput(a.question, 1min, seen_up_to)) {
      ChildResult failed = child->Finish(0ms);
      failed.status = -1;
      return failed;
    }
    seen_up_to =
        child->Output().find(a.question, seen_up_to) + a.question.size();
    child->WriteInput(a.answer + "\n");
  }
  ChildResult result = child->Finish(2min);
  child->CloseInput();
  return result;
}

}  // namespace pm::test

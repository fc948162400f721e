#include "cmds_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <stdexcept>

extern char** environ;

namespace pm::test {
namespace {

using Clock = std::chrono::steady_clock;

// The child's environment, built before fork: only async-signal-safe calls
// may follow a fork in a process that runs threads (the test servers do).
struct ExecPlan {
  std::string exe = PM_CLIENT_EXE;
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string dir;

  ExecPlan(const std::vector<std::string>& args, const CmdsEnv& how)
      : dir(how.dir) {
    argv_text.push_back(exe);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) {
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }
    for (const auto& [k, v] : how.env) {
      if (v) {
        env[k] = *v;
      } else {
        env.erase(k);
      }
    }
    for (const auto& [k, v] : env) {
      env_text.push_back(k + "=" + v);
    }
    for (auto& a : argv_text) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : env_text) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
  }

  // In the child after fork.
  [[noreturn]] void Exec() {
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
};

// Waits for `pid` until `end`; kills it after that. The exit status, or -1.
int Reap(pid_t pid, Clock::time_point end) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    ::usleep(10'000);
  }
}

// Reads what `fd` has within `timeout_ms` into `into`; false at its end.
bool ReadSome(int fd, std::string& into, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready < 0) {
    return errno == EINTR;
  }
  if (ready == 0) {
    return true;
  }
  char buf[4096];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  if (got < 0 && errno == EINTR) {
    return true;
  }
  if (got <= 0) {
    return false;  // end of output; EIO on a terminal whose other side closed
  }
  into.append(buf, static_cast<std::size_t>(got));
  return true;
}

}  // namespace

CmdsResult RunClientWithInput(const std::vector<std::string>& args,
                              const std::string& input,
                              const CmdsEnv& how) {
  ExecPlan plan(args, how);
  int in[2];
  int out[2];
  int err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    plan.Exec();
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The answers are small enough for the pipe's buffer.
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n =
        ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);

  CmdsResult result;
  const auto end = Clock::now() + std::chrono::minutes(2);
  bool out_open = true;
  bool err_open = true;
  while ((out_open || err_open) && Clock::now() < end) {
    if (out_open) {
      out_open = ReadSome(out[0], result.out, 20);
    }
    if (err_open) {
      err_open = ReadSome(err[0], result.err, 20);
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  result.status = Reap(pid, end);
  return result;
}

CmdsResult RunClientOnTerminal(const std::vector<std::string>& args,
                               const std::vector<TypedAnswer>& answers,
                               const CmdsEnv& how) {
  ExecPlan plan(args, how);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    throw std::runtime_error("posix_openpt");
  }
  char name[128];
  if (::ptsname_r(master, name, sizeof name) != 0) {
    throw std::runtime_error("ptsname_r");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    // A new session whose first terminal opened becomes its controlling one.
    ::setsid();
    const int slave = ::open(name, O_RDWR);
    if (slave < 0) {
      ::_exit(125);
    }
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    plan.Exec();
  }

  CmdsResult result;
  const auto end = Clock::now() + std::chrono::minutes(2);
  bool open = true;
  std::size_t seen_up_to = 0;
  for (const TypedAnswer& a : answers) {
    const auto ask_end = Clock::now() + std::chrono::minutes(1);
    std::size_t at = std::string::npos;
    while (open && Clock::now() < ask_end &&
           (at = result.out.find(a.question, seen_up_to)) ==
               std::string::npos) {
      open = ReadSome(master, result.out, 50);
    }
    if (at == std::string::npos) {
      at = result.out.find(a.question, seen_up_to);
    }
    if (at == std::string::npos) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(master);
      result.status = -1;
      return result;
    }
    seen_up_to = at + a.question.size();
    const std::string line = a.answer + "\n";
    if (::write(master, line.data(), line.size()) !=
        static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("write to terminal");
    }
  }
  while (open && Clock::now() < end) {
    open = ReadSome(master, result.out, 50);
  }
  result.status = Reap(pid, end);
  ::close(master);
  return result;
}

}  // namespace pm::test

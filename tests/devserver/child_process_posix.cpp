#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "child_process.hpp"

namespace pm::devserver::test {
namespace {

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) {
    out.push_back(const_cast<char*>(s.c_str()));
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child StartChild(const std::vector<std::string>& argv,
                 const std::vector<std::string>& env) {
  Child child;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    return child;
  }
  // Everything the child needs is prepared before fork: only
  // async-signal-safe calls run between fork and exec.
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return child;
  }
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
    }
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    // Its own process group, so that a kill on time-out reaches the whole
    // tree the tool starts.
    setpgid(0, 0);
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
  close(fds[1]);
  child.pid = pid;
  child.output = fds[0];
  return child;
}

void InterruptChild(const Child& child) {
  if (child.pid > 0) {
    kill(child.pid, SIGINT);
  }
}

void TerminateChild(const Child& child) {
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
  }
}

ChildResult WaitChild(Child& child, std::chrono::milliseconds timeout) {
  ChildResult result;
  if (child.pid <= 0) {
    return result;
  }
  result.started = true;
  const pid_t pid = child.pid;
  const int out = child.output;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  int status = 0;
  bool exited = false;
  bool open_pipe = true;
  // Reads until the child has exited and the pipe is drained; a helper the
  // tool leaves behind may hold the pipe open, so exit ends the reading.
  while (open_pipe) {
    if (!exited) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      exited = w == pid;
    }
    if (!exited && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      exited = true;
    }
    pollfd p{out, POLLIN, 0};
    int ready = poll(&p, 1, exited ? 0 : 100);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      if (exited) {
        break;
      }
      continue;
    }
    ssize_t n = read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      open_pipe = false;
      continue;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  close(out);
  child.output = -1;
  child.pid = -1;
  if (!exited) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status) && !result.timed_out) {
    result.exit_code = WEXITSTATUS(status);
  }
  return result;
}

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout) {
  Child child = StartChild(argv, env);
  return WaitChild(child, timeout);
}

}  // namespace pm::devserver::test

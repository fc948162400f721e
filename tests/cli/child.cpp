/*
 * Runs the client program as a child process with chosen arguments and environment, and collects
 * its output and exit status. The constructor forks; WaitForErr and Finish then both drive Pump,
 * which appends to the shared result_, so output read during a wait is still in the final result.
 * A pid_ or descriptor of -1 means finished, which tells the destructor what is left to kill or
 * close.
 */
#include "child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>

namespace pm::test {

Child::Child(const std::vector<std::string>& args, const EnvChanges& env) {
  int out[2];
  int err[2];
  // Close-on-exec drops the original pipe ends in the new program; the copies made by dup2 lack
  // the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are made.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] =
        eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  // A value sets the variable, nullopt removes it.
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) {
    env_strings.push_back(k + "=" + v);
  }
  // Holds pointers into env_strings, so that vector must be complete and must not change any more.
  std::vector<char*> envp;
  for (auto& e : env_strings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string exe = PM_CLIENT_EXE;
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (auto& a : copy) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execve(exe.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; with one still open, read would not report the end
  // of the stream.
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
  }
  if (err_fd_ >= 0) {
    ::close(err_fd_);
  }
}

// Reads what is there; false when both streams have ended.
bool Child::Pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) {
    fds[n++] = {out_fd_, POLLIN, 0};
  }
  if (err_fd_ >= 0) {
    fds[n++] = {err_fd_, POLLIN, 0};
  }
  if (n == 0) {
    return false;
  }
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) {
    // A quiet period also counts as "not ended"; the callers keep the deadline.
    return true;
  }
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents == 0) {
      continue;
    }
    char buf[4096];
    const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    const bool is_out = fds[i].fd == out_fd_;
    if (got <= 0) {
      ::close(fds[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
      continue;
    }
    (is_out ? result_.out : result_.err).append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool Child::WaitForErr(const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Searches all text so far, so a match split over two reads is found.
  while (result_.err.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end || !Pump(100)) {
      return result_.err.find(text) != std::string::npos;
    }
  }
  return true;
}

// Call this before Finish, which sets pid_ to -1: kill would take that as every process it may
// signal.
void Child::Signal(int signo) { ::kill(pid_, signo); }

ChildResult Child::Finish(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Output is drained before waiting, because a child blocked on a full pipe would not exit.
  while (std::chrono::steady_clock::now() < end && Pump(100)) {
  }
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      pid_ = -1;
      // Death by a signal gives -1, as does running past the limit below.
      result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      result_.status = -1;
      break;
    }
    ::usleep(20'000);
  }
  return result_;
}

ChildResult RunClient(const std::vector<std::string>& args,
                      const EnvChanges& env) {
  Child c(args, env);
  return c.Finish(std::chrono::seconds(60));
}

}  // namespace pm::test

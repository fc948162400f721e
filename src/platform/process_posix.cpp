#include "platform/posix_support.hpp"
#include "platform/process.hpp"
#include "platform/process_child.hpp"
#include "util/strings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace pm::platform {
namespace {

using posix::ErrnoText;

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & 0111) != 0;
}

bool SameName(std::string_view a, std::string_view b) { return a == b; }

// The environment for the child: ours with the changes of `opts`.
std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    inherited.emplace_back(*e);
  }
  return ChildEnvironment(inherited, opts, SameName);
}

// A pipe whose two ends are close-on-exec: dup2 in the child clears the flag
// on its standard descriptors only, so no sibling started meanwhile
// inherits our ends.
util::Status MakePipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return util::Error::New("pipe: " + ErrnoText(errno));
  }
  return util::Ok();
}

class PosixProcess final : public ChildProcess {
 public:
  ~PosixProcess() override {
    endBeforeDestruction(pid_ > 0);
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    CloseFd(in_fd_);
    CloseFd(wake_r_);
    CloseFd(wake_w_);
  }

  util::Status Spawn(const util::Context& ctx,
                     const ProcessOptions& opts) override;

  util::Result<OutputPiece> ReadEither(char* buf, std::size_t n) override {
    for (;;) {
      if (stopped_.load() || (out_fd_ < 0 && err_fd_ < 0)) {
        return OutputPiece{};
      }
      // Negative descriptors (a pipe not made, or ended) are ignored by poll.
      pollfd fds[3] = {
          {wake_r_, POLLIN, 0}, {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      const int rc = ::poll(fds, 3, -1);
      if (rc < 0) {
        if (errno == EINTR) {
          continue;
        }
        return util::Error::New("read output: " + ErrnoText(errno));
      }
      if ((fds[0].revents & POLLIN) != 0) {
        return OutputPiece{};
      }
      for (int i = 1; i < 3; ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        int& fd = i == 1 ? out_fd_ : err_fd_;
        const ssize_t got = ::read(fd, buf, n);
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) {
            continue;
          }
          return util::Error::New("read output: " + ErrnoText(errno));
        }
        if (got == 0) {
          CloseFd(fd);
          continue;
        }
        return OutputPiece{static_cast<std::size_t>(got),
                           i == 1 ? Stream::kOutput : Stream::kError};
      }
    }
  }

  void StopReading() override {
    stopped_.store(true);
    if (wake_w_ >= 0) {
      const char c = 0;
      (void)!::write(wake_w_, &c, 1);
    }
  }

  util::Status WriteInput(std::string_view data) override {
    if (in_fd_ < 0) {
      return util::Error::New("write input: no input pipe");
    }
    // A child that closed its input would raise SIGPIPE, which ends a
    // process by default: hold it back on this thread and drop it.
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    util::Status result = util::Ok();
    while (!data.empty()) {
      const ssize_t n = ::write(in_fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        const int err = errno;
        if (err == EPIPE) {
          const timespec none{};
          ::sigtimedwait(&pipe_only, nullptr, &none);
        }
        result = util::Error::New("write input: " + ErrnoText(err));
        break;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
  }

  void CloseInput() override { CloseFd(in_fd_); }

  util::Result<ExitStatus> Wait() override {
    // Wait without reaping, so that a concurrent kill never signals a
    // recycled process id; reap under the lock.
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) ==
          0) {
        break;
      }
      if (errno != EINTR) {
        return util::Error::New("wait: " + ErrnoText(errno));
      }
    }
    int raw = 0;
    bool canceled = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      ended_ = true;
      canceled = canceled_;
    }
    ExitStatus status;
    if (WIFEXITED(raw)) {
      status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      status.code = -1;
      status.signal = WTERMSIG(raw);
      status.canceled = canceled;
    }
    return status;
  }

  [[nodiscard]] long Pid() const override { return pid_; }

 protected:
  void killLocked() override {
    if (pid_ > 0) {
      ::kill(kill_target_, SIGKILL);
    }
  }

  util::Status signalLocked(Signal sig, bool group) override {
    if (group && kill_target_ == pid_) {
      return util::Error::New("signal: the child shares our process group");
    }
    const int signo = sig == Signal::kInterrupt ? SIGINT : SIGTERM;
    if (::kill(group ? kill_target_ : pid_, signo) != 0) {
      return util::Error::New("signal: " + ErrnoText(errno));
    }
    return util::Ok();
  }

 private:
  pid_t pid_ = -1;
  pid_t kill_target_ = -1;  // -pid_ (the group), or pid_ outside our own
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  int wake_r_ = -1;
  int wake_w_ = -1;
  std::atomic<bool> stopped_{false};
};

util::Status PosixProcess::Spawn(const util::Context& ctx,
                                 const ProcessOptions& opts) {
  std::string program = opts.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) {
      return found.error();
    }
    program = *found;
  }

  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return util::Error::New("pipe: " + ErrnoText(errno));
  }
  wake_r_ = wake[0];
  wake_w_ = wake[1];

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int in_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out_pipe, err_pipe, in_pipe}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  util::Status piped = util::Ok();
  if (opts.output != OutputMode::kInherit) {
    piped = MakePipe(out_pipe);
  }
  if (piped && opts.output == OutputMode::kSeparatePipes) {
    piped = MakePipe(err_pipe);
  }
  if (piped && opts.input == InputMode::kPipe) {
    piped = MakePipe(in_pipe);
  }
  if (!piped) {
    close_all();
    return piped;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (opts.input) {
    case InputMode::kNull:
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      break;
    case InputMode::kPipe:
      posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
      break;
    case InputMode::kInherit:
      break;
  }
  switch (opts.output) {
    case OutputMode::kMergedPipe:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
      break;
    case OutputMode::kOutputOnly:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case OutputMode::kSeparatePipes:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
      break;
    case OutputMode::kInherit:
      break;
  }
  if (!opts.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, opts.dir.c_str());
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group unless asked otherwise: a console interrupt then
  // reaches only us.
  int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals survive exec; the child starts with default handling.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(flags));

  std::vector<std::string> env = BuildEnv(opts);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::vector<std::string> args = opts.argv;
  std::vector<char*> argvp;
  argvp.reserve(args.size() + 1);
  for (auto& a : args) {
    argvp.push_back(a.data());
  }
  argvp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(
      &pid, program.c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    struct stat st {};
    if (!opts.dir.empty() && ::stat(opts.dir.c_str(), &st) != 0) {
      return util::Error::New("chdir " + opts.dir + ": " + ErrnoText(errno));
    }
    return util::Error::New("fork/exec " + program + ": " + ErrnoText(rc));
  }
  pid_ = pid;
  kill_target_ = opts.own_group ? -pid : pid;
  // Our copies of the child's ends go now, so that end of output comes when
  // the child (and whatever inherited them) closes them.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(in_pipe[0]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  in_fd_ = in_pipe[1];
  watchContext(ctx);
  return util::Ok();
}

}  // namespace

std::unique_ptr<ChildProcess> NewChildProcess() {
  return std::make_unique<PosixProcess>();
}

std::string SignalName(int sig) {
  const char* text = ::strsignal(sig);
  return text != nullptr ? util::LowerFirst(text)
                         : "signal " + std::to_string(sig);
}

util::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) {
      return name;
    }
    return util::Errorf("exec: %q: executable file not found", name);
  }
  if (!name.empty()) {
    const char* path_env = std::getenv("PATH");
    std::string_view rest = path_env != nullptr ? path_env : "";
    while (true) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      // Relative entries (the empty one means ".") would make the result
      // depend on the working directory; they are not searched.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate(dir);
        if (candidate.back() != '/') {
          candidate += '/';
        }
        candidate += name;
        if (IsExecutableFile(candidate)) {
          return candidate;
        }
      }
      if (colon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(colon + 1);
    }
  }
  return util::Errorf("exec: %q: executable file not found in $PATH", name);
}

}  // namespace pm::platform

#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace pm::platform {
namespace {

// What goes to the child's descriptors 1 and 2.
enum class Wiring {
  kMerged,      // 1 and 2 into one pipe
  kInherit,     // ours
  kStdoutOnly,  // 1 into a pipe, 2 to the null device
  kSeparate,    // 1 and 2 into two pipes
};

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Messages start in lower case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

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

// The inherited environment with `extra` laid over it.
std::vector<std::string> BuildEnv(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra) {
      if (k == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : extra) {
    env.push_back(k + "=" + v);
  }
  return env;
}

class PosixProcess final : public Process {
 public:
  PosixProcess() = default;
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  ~PosixProcess() override {
    // Unregister first: the callback must not run against a dying object.
    registration_ = {};
    if (pid_ > 0 && !reaped_) {
      KillGroup();
      (void)Wait();
    }
    CloseFd(out_fd_);
    CloseFd(err_fd_);
    CloseFd(wake_r_);
    CloseFd(wake_w_);
  }

  util::Status Spawn(const util::Context& ctx,
                     const ProcessOptions& opts,
                     Wiring wiring);

  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (out_fd_ < 0) {
      return std::size_t{0};
    }
    for (;;) {
      if (stopped_.load()) {
        return std::size_t{0};
      }
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) {
          continue;
        }
        return util::Error::New("read output: " + ErrnoText(errno));
      }
      if ((fds[1].revents & POLLIN) != 0) {
        return std::size_t{0};
      }
      if (fds[0].revents == 0) {
        continue;
      }
      const ssize_t got = ::read(out_fd_, buf, n);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        return util::Error::New("read output: " + ErrnoText(errno));
      }
      return static_cast<std::size_t>(got);
    }
  }

  void StopReading() override {
    stopped_.store(true);
    if (wake_w_ >= 0) {
      const char c = 0;
      (void)!::write(wake_w_, &c, 1);
    }
  }

  util::Result<ExitStatus> Wait() override {
    // Wait without reaping, so that a concurrent KillGroup never signals a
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
      reaped_ = true;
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

  void KillGroup() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (pid_ > 0) {
      ::kill(kill_target_, SIGKILL);
    }
  }

  [[nodiscard]] long Pid() const override { return pid_; }

  // Reads whichever of the two separate pipes has data; `which` is 1 or 2,
  // or 0 once both have ended.
  util::Result<std::size_t> ReadEither(char* buf, std::size_t n, int& which) {
    for (;;) {
      if (out_fd_ < 0 && err_fd_ < 0) {
        which = 0;
        return std::size_t{0};
      }
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      const int rc = ::poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) {
          continue;
        }
        return util::Error::New("read output: " + ErrnoText(errno));
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) {
          continue;
        }
        int& fd = i == 0 ? out_fd_ : err_fd_;
        const ssize_t got = ::read(fd, buf, n);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        }
        if (got <= 0) {
          CloseFd(fd);  // poll ignores negative descriptors
          continue;
        }
        which = i + 1;
        return static_cast<std::size_t>(got);
      }
    }
  }

  void WatchContext(const util::Context& ctx) {
    ctx_ = ctx;
    registration_ = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      if (!reaped_) {
        canceled_ = true;
        ::kill(kill_target_, SIGKILL);
      }
    });
  }

  [[nodiscard]] std::optional<util::Error> ContextErr() const {
    return ctx_.Err();
  }

 private:
  pid_t pid_ = -1;
  pid_t kill_target_ = -1;  // -pid_ (the group), or pid_ outside our own
  int out_fd_ = -1;
  int err_fd_ = -1;
  int wake_r_ = -1;
  int wake_w_ = -1;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  bool reaped_ = false;
  bool canceled_ = false;
  util::Context ctx_;
  util::Context::Registration registration_;
};

util::Status PosixProcess::Spawn(const util::Context& ctx,
                                 const ProcessOptions& opts,
                                 Wiring wiring) {
  if (opts.argv.empty()) {
    return util::Error::New("start: no program given");
  }
  if (auto err = ctx.Err()) {
    return *err;
  }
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

  // Pipes are close-on-exec: dup2 in the child clears the flag on 1 and 2
  // only, so no sibling started meanwhile inherits our ends.
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    CloseFd(out_pipe[0]);
    CloseFd(out_pipe[1]);
    CloseFd(err_pipe[0]);
    CloseFd(err_pipe[1]);
  };
  if (wiring != Wiring::kInherit && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return util::Error::New("pipe: " + ErrnoText(errno));
  }
  if (wiring == Wiring::kSeparate && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    close_all();
    return util::Error::New("pipe: " + ErrnoText(err));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!opts.inherit_stdin) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  switch (wiring) {
    case Wiring::kMerged:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
      break;
    case Wiring::kStdoutOnly:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      break;
    case Wiring::kSeparate:
      posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
      posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
      break;
    case Wiring::kInherit:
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

  std::vector<std::string> env = BuildEnv(opts.extra_env);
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
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  WatchContext(ctx);
  return util::Ok();
}

util::Result<std::unique_ptr<PosixProcess>> StartWired(
    const util::Context& ctx, const ProcessOptions& opts, Wiring wiring) {
  auto proc = std::make_unique<PosixProcess>();
  if (auto st = proc->Spawn(ctx, opts, wiring); !st) {
    return st.error();
  }
  return proc;
}

}  // namespace

util::Status ExitError(const ExitStatus& status,
                       const std::optional<util::Error>& ctx_err) {
  if (status.Success()) {
    return util::Ok();
  }
  if (status.signal == 0) {
    return util::Errorf("exit status %d", status.code);
  }
  const char* sig_text = ::strsignal(status.signal);
  std::string name = sig_text != nullptr
                         ? std::string(sig_text)
                         : "signal " + std::to_string(status.signal);
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') {
    name[0] = static_cast<char>(name[0] - 'A' + 'a');
  }
  if (status.canceled && ctx_err) {
    return util::Errorf("signal: %s (%w)", name, *ctx_err);
  }
  return util::Errorf("signal: %s", name);
}

util::Result<std::unique_ptr<Process>> Process::Start(
    const util::Context& ctx, const ProcessOptions& opts) {
  auto proc = StartWired(
      ctx,
      opts,
      opts.output == OutputMode::kInherit ? Wiring::kInherit : Wiring::kMerged);
  if (!proc) {
    return proc.error();
  }
  return std::unique_ptr<Process>(std::move(*proc));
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

util::Result<std::string> RunCapture(const util::Context& ctx,
                                     const std::vector<std::string>& argv,
                                     std::chrono::nanoseconds timeout) {
  // A probe's output is small; more than this is read and dropped so a
  // chatty program cannot grow our memory.
  constexpr std::size_t kMaxCapture = 1 << 20;
  auto limited = util::WithTimeout(ctx, timeout);
  ProcessOptions opts;
  opts.argv = argv;
  auto proc = StartWired(limited.ctx, opts, Wiring::kStdoutOnly);
  if (!proc) {
    return proc.error();
  }
  // A descendant that keeps the pipe open must not hold us past the limit.
  PosixProcess* raw = proc->get();
  auto stop = limited.ctx.OnDone([raw] { raw->StopReading(); });
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = (*proc)->Read(buf, sizeof buf);
    if (!got || *got == 0) {
      break;
    }
    if (out.size() < kMaxCapture) {
      out.append(buf, std::min(*got, kMaxCapture - out.size()));
    }
  }
  auto status = (*proc)->Wait();
  if (!status) {
    return status.error();
  }
  if (auto err = ExitError(*status, (*proc)->ContextErr()); !err) {
    return err.error();
  }
  return out;
}

TeeResult RunTee(const util::Context& ctx,
                 const std::vector<std::string>& argv,
                 const std::function<void(std::string_view)>& on_out,
                 const std::function<void(std::string_view)>& on_err) {
  TeeResult result;
  ProcessOptions opts;
  opts.argv = argv;
  auto proc = StartWired(ctx, opts, Wiring::kSeparate);
  if (!proc) {
    result.status = proc.error();
    return result;
  }
  char buf[8192];
  for (;;) {
    int which = 0;
    auto got = (*proc)->ReadEither(buf, sizeof buf, which);
    if (!got || which == 0) {
      break;
    }
    const std::string_view piece(buf, *got);
    result.output.append(piece);
    const auto& fn = which == 1 ? on_out : on_err;
    if (fn) {
      fn(piece);
    }
  }
  auto status = (*proc)->Wait();
  if (!status) {
    result.status = status.error();
  } else {
    result.status = ExitError(*status, (*proc)->ContextErr());
  }
  return result;
}

}  // namespace pm::platform

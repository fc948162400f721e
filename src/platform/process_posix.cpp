#include "platform/files.hpp"
#include "platform/posix_support.hpp"
#include "platform/process.hpp"
#include "platform/process_child.hpp"
#include "util/strings.hpp"

#include <fcntl.h>
#include <poll.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

// As POSIX declares it: a mutable global that no header need declare.
// NOLINTNEXTLINE(readability-redundant-declaration,cppcoreguidelines-avoid-non-const-global-variables)
extern char** environ;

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

// The children that a Process owns, its child and the child's group keeper,
// which are waited for by their id: ReapOrphans leaves them alone. A child
// enters under the lock together with its fork, and leaves under it together
// with its reap, so a recycled id is never mistaken for an orphan.
struct OwnedChildren {
  std::mutex mu;
  std::set<pid_t> pids;  // guarded by mu
};

OwnedChildren& Owned() {
  // Never destroyed: a Process may still end while the program exits.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
  static auto* const kOwned = new OwnedChildren();
  return *kOwned;
}

// Set once AdoptOrphans made us the subreaper; a process-wide fact, so a
// global of its own.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> g_adopting{false};

// fork(), with the new child entered among the owned ones.
pid_t ForkOwned() {
  OwnedChildren& owned = Owned();
  std::lock_guard<std::mutex> lock(owned.mu);
  const pid_t pid = ::fork();
  if (pid > 0) {
    owned.pids.insert(pid);
  }
  return pid;
}

// Blocks until the child `pid` has ended, in poll(2) on a process descriptor
// where the kernel has them (Linux 5.3 on): a call that signal handling
// everywhere counts as blocking. ThreadSanitizer holds a signal that arrives
// during waitid(2) until waitid returns, which, restarted, it never does
// while it waits for a worker that only that signal would stop. Without a
// descriptor the caller's waitid does the waiting.
void AwaitExit(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0U);
  if (fd < 0) {
    return;
  }
  pollfd ready{static_cast<int>(fd), POLLIN, 0};
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(static_cast<int>(fd));
}

// Reaps the owned child `pid`, which has ended or is about to: waits for it
// without reaping, then reaps it and lets it leave the owned ones at once.
void ReapOwned(pid_t pid, int* raw) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) !=
             0 &&
         errno == EINTR) {
  }
  OwnedChildren& owned = Owned();
  std::lock_guard<std::mutex> lock(owned.mu);
  while (::waitpid(pid, raw, 0) < 0 && errno == EINTR) {
  }
  owned.pids.erase(pid);
}

// The environment entry that marks a tracked child's tree.
constexpr std::string_view kTreeVar = "PM_CLIENT_TREE";

// The environment for the child: ours with the changes of `opts`. A child
// started in another folder also gets PWD naming that folder, as a shell
// would set it: ours would name the wrong folder, and programs that take PWD
// over getcwd (opencode among them) would work there.
std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
  std::vector<std::string> inherited;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    inherited.emplace_back(*e);
  }
  const bool sets_pwd = std::any_of(
      opts.extra_env.begin(), opts.extra_env.end(), [](const auto& kv) {
        return kv.first == "PWD";
      });
  if (opts.dir.empty() || sets_pwd) {
    return ChildEnvironment(inherited, opts, SameName);
  }
  ProcessOptions in_dir = opts;
  if (opts.dir.front() == '/') {
    in_dir.extra_env.emplace_back("PWD", opts.dir);
  } else {
    in_dir.unset_env.emplace_back("PWD");
  }
  return ChildEnvironment(inherited, in_dir, SameName);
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

// What the child does between fork and exec, prepared beforehand: after a
// fork in a threaded program only async-signal-safe calls are allowed, so
// nothing here allocates or locks.
struct ChildSetup {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;  // null: ours
  bool own_group = true;
  int stdin_fd = -1;  // dup'ed to 0 when >= 0
  bool stdin_null = false;
  int stdout_fd = -1;  // dup'ed to 1 when >= 0
  int stderr_fd = -1;  // dup'ed to 2 when >= 0
  bool stderr_null = false;
  int parent_death_signal = SIGKILL;
};

// The step of the child's setup that failed.
enum class ChildStage : char { kSetup = 's', kChdir = 'c', kExec = 'e' };

struct ChildStart {
  pid_t pid = -1;  // the running child; -1 on failure
  ChildStage stage = ChildStage::kSetup;
  int err = 0;  // errno of the failure
};

// Marks every descriptor from 3 up close-on-exec: the child keeps only its
// standard streams, whatever a library opened without the flag (an HTTP
// library's sockets, say). Marking rather than closing keeps the report
// pipe open until exec.
void CloseOnExecFrom3() {
#if defined(__linux__) && defined(SYS_close_range)
  constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) {
    return;
  }
#endif
  // Older kernels: every descriptor the limit allows, one by one.
  rlimit lim{};
  long last = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
      std::cmp_less(lim.rlim_cur, last)) {
    last = static_cast<long>(lim.rlim_cur);
  }
  for (int fd = 3; fd < last; ++fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

// Every caught signal back to its default and the explicit ones too (an
// ignored SIGPIPE or SIGINT would survive exec), before the mask opens: a
// signal arriving now must not run our handlers in the child.
void DefaultSignalsInChild() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) {
      continue;
    }
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) {
      continue;
    }
    const bool forced = sig == SIGPIPE || sig == SIGINT || sig == SIGTERM ||
                        sig == SIGQUIT || sig == SIGHUP;
    if (forced || (old.sa_handler != SIG_IGN && old.sa_handler != SIG_DFL)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(sig, &dfl, nullptr);
    }
  }
}

[[noreturn]] void FailInChild(int report_fd, ChildStage stage) {
  const int err = errno;
  char msg[1 + sizeof(int)];
  msg[0] = static_cast<char>(stage);
  std::memcpy(msg + 1, &err, sizeof(int));
  // Unwritten, the report reads as a short one: the parent then says EIO.
  [[maybe_unused]] const ssize_t n = ::write(report_fd, msg, sizeof msg);
  ::_exit(127);
}

int OpenNull(int flags) { return ::open("/dev/null", flags | O_CLOEXEC); }

// Places `fd` (or the null device) as standard descriptor `target`.
bool PlaceFd(int fd, bool null, int flags, int target) {
  if (null) {
    fd = OpenNull(flags);
    if (fd < 0) {
      return false;
    }
  }
  if (fd < 0) {
    return true;
  }
  // dup2 onto itself would keep the close-on-exec flag.
  if (fd == target) {
    return ::fcntl(fd, F_SETFD, 0) == 0;
  }
  return ::dup2(fd, target) == target;
}

[[noreturn]] void RunChild(const ChildSetup& setup,
                           pid_t parent,
                           int report_fd) {
  DefaultSignalsInChild();
  sigset_t none;
  sigemptyset(&none);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has one thread
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup.own_group && ::setpgid(0, 0) != 0) {
    FailInChild(report_fd, ChildStage::kSetup);
  }
#ifdef __linux__
  // Ends the child when we end, however we end; if we already ended before
  // the request took hold, the child is an orphan and must not go on.
  if (::prctl(PR_SET_PDEATHSIG, setup.parent_death_signal) != 0) {
    FailInChild(report_fd, ChildStage::kSetup);
  }
  if (::getppid() != parent) {
    ::_exit(127);
  }
#else
  (void)parent;
#endif
  if (!PlaceFd(setup.stdin_fd, setup.stdin_null, O_RDONLY, 0) ||
      !PlaceFd(setup.stdout_fd, false, O_WRONLY, 1) ||
      !PlaceFd(setup.stderr_fd, setup.stderr_null, O_WRONLY, 2)) {
    FailInChild(report_fd, ChildStage::kSetup);
  }
  if (setup.dir != nullptr && ::chdir(setup.dir) != 0) {
    FailInChild(report_fd, ChildStage::kChdir);
  }
  CloseOnExecFrom3();
  ::execve(setup.program, setup.argv, setup.envp);
  FailInChild(report_fd, ChildStage::kExec);
}

// Forks and execs the child of `setup`; returns once the exec has happened
// or failed, so a failure is reported with its cause.
ChildStart ForkExec(const ChildSetup& setup) {
  ChildStart out;
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.err = errno;
    return out;
  }
  // Blocked across the fork so no handler of ours runs in the child before
  // it has put the defaults back.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t parent = ::getpid();
  const pid_t pid = ForkOwned();
  if (pid == 0) {
    ::close(report[0]);
    RunChild(setup, parent, report[1]);
  }
  const int fork_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    out.err = fork_err;
    return out;
  }
  char msg[1 + sizeof(int)];
  std::size_t got = 0;
  while (got < sizeof msg) {
    const ssize_t n = ::read(report[0], msg + got, sizeof msg - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(report[0]);
  if (got == 0) {
    out.pid = pid;  // exec closed the pipe: the program runs
    return out;
  }
  ReapOwned(pid, nullptr);
  if (got == sizeof msg) {
    out.stage = static_cast<ChildStage>(msg[0]);
    std::memcpy(&out.err, msg + 1, sizeof(int));
  } else {
    out.err = EIO;
  }
  return out;
}

// Starts the keeper of the group `group`: a forked copy of us that joins the
// group and waits for the end of `watch_fd`'s pipe, which comes when we close
// our end or die, however we die. It then kills the whole group, itself
// included, so nothing the child started outlives us. Returns its id, or -1
// when it could not start (the child then only has the parent-death signal).
pid_t StartGroupKeeper(pid_t group, int watch_read) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ForkOwned();
  if (pid == 0) {
    DefaultSignalsInChild();
    // A stop request to the group is for the child, which ends it; the
    // keeper only goes with the group.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) {
      ::sigaction(sig, &ign, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked keeper has one thread
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setpgid(0, group) != 0) {
      ::_exit(0);  // the group is gone already
    }
    // Only the watched pipe stays: other pipes held here would keep their
    // readers from ever seeing their end.
    for (int fd = 0; fd < 3; ++fd) {
      if (fd != watch_read) {
        ::close(fd);
      }
    }
#if defined(__linux__) && defined(SYS_close_range)
    if (watch_read > 3) {
      ::syscall(SYS_close_range, 3U, static_cast<unsigned>(watch_read - 1), 0U);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(watch_read + 1), ~0U, 0U);
#else
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != watch_read) {
        ::close(fd);
      }
    }
#endif
    char b = 0;
    while (::read(watch_read, &b, 1) != 0 && errno == EINTR) {
    }
    ::kill(0, SIGKILL);
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0) {
    // Also from here, so the keeper is in the group whichever runs first.
    (void)::setpgid(pid, group);
  }
  return pid;
}

// One process of the system's table.
struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // 'Z' for a zombie
};

// Every process the system lists now (Linux: /proc); empty elsewhere.
std::vector<ProcEntry> ReadProcTable() {
  std::vector<ProcEntry> table;
#ifdef __linux__
  auto names = ListDir("/proc");
  if (!names) {
    return table;
  }
  for (const std::string& name : *names) {
    const auto id = util::ParseDecimal(name);
    if (!id || *id <= 0 || *id > std::numeric_limits<pid_t>::max()) {
      continue;
    }
    auto stat = ReadFile("/proc/" + name + "/stat");
    if (!stat) {
      continue;  // ended meanwhile
    }
    // "pid (comm) state ppid ...": comm may hold blanks and parentheses.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
      continue;
    }
    const std::vector<std::string_view> fields =
        util::Fields(std::string_view(*stat).substr(close + 1));
    if (fields.size() < 2 || fields[0].empty()) {
      continue;
    }
    const auto ppid = util::ParseDecimal(fields[1]);
    if (!ppid) {
      continue;
    }
    table.push_back(ProcEntry{
        static_cast<pid_t>(*id), static_cast<pid_t>(*ppid), fields[0][0]});
  }
#endif
  return table;
}

// True when the environment `pid` started with holds `entry` ("NAME=value")
// whole. A process of another user, whose environment cannot be read, never
// does.
bool EnvironHolds(pid_t pid, std::string_view entry) {
  auto environ_text = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  if (!environ_text) {
    return false;
  }
  std::string_view rest = *environ_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) {
      return true;
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The live processes of a child's tree: `root` (when > 0) with all its
// descendants whatever their group or session, and every process whose
// environment carries `tag` (when not empty), whose parent may have ended.
// Never this process itself.
std::vector<pid_t> FindTree(pid_t root, const std::string& tag) {
  const std::vector<ProcEntry> table = ReadProcTable();
  const pid_t self = ::getpid();
  std::set<pid_t> tree;
  if (root > 0) {
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
      const pid_t parent = todo.back();
      todo.pop_back();
      if (!tree.insert(parent).second) {
        continue;
      }
      for (const ProcEntry& e : table) {
        if (e.ppid == parent) {
          todo.push_back(e.pid);
        }
      }
    }
  }
  const std::string entry = std::string(kTreeVar) + "=" + tag;
  std::vector<pid_t> found;
  for (const ProcEntry& e : table) {
    if (e.pid == self || e.state == 'Z' || e.state == 'X') {
      continue;
    }
    if (tree.contains(e.pid) || (!tag.empty() && EnvironHolds(e.pid, entry))) {
      found.push_back(e.pid);
    }
  }
  return found;
}

class PosixProcess final : public ChildProcess {
 public:
  PosixProcess() = default;
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;
  ~PosixProcess() override {
    endBeforeDestruction(pid > 0);
    // The keeper ends whatever is left of the group, then itself.
    CloseFd(keeperFd);
    if (keeperPid > 0) {
      ReapOwned(keeperPid, nullptr);
    }
    CloseFd(outFd);
    CloseFd(errFd);
    CloseFd(inFd);
    CloseFd(wakeRead);
    CloseFd(wakeWrite);
  }

  util::Status Spawn(const util::Context& ctx,
                     const ProcessOptions& opts) override;

  util::Result<OutputPiece> ReadEither(char* buf, std::size_t n) override {
    for (;;) {
      if (stopped.load() || (outFd < 0 && errFd < 0)) {
        return OutputPiece{};
      }
      // Negative descriptors (a pipe not made, or ended) are ignored by poll.
      pollfd fds[3] = {
          {wakeRead, POLLIN, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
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
        int& fd = i == 1 ? outFd : errFd;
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
    stopped.store(true);
    if (wakeWrite >= 0) {
      const char c = 0;
      // Non-blocking: a full pipe already holds a wake-up.
      [[maybe_unused]] const ssize_t n = ::write(wakeWrite, &c, 1);
    }
  }

  util::Status WriteInput(std::string_view data) override {
    if (inFd < 0) {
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
      const ssize_t n = ::write(inFd, data.data(), data.size());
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

  void CloseInput() override { CloseFd(inFd); }

  util::Result<ExitStatus> Wait() override {
    // Wait without reaping, so that a concurrent kill never signals a
    // recycled process id; reap under the lock.
    AwaitExit(pid);
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) ==
          0) {
        break;
      }
      if (errno != EINTR) {
        return util::Error::New("wait: " + ErrnoText(errno));
      }
    }
    int raw = 0;
    bool killed_for_context = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      ReapOwned(pid, &raw);
      ended = true;
      killed_for_context = canceled;
    }
    ExitStatus status;
    if (WIFEXITED(raw)) {
      status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
      status.code = -1;
      status.signal = WTERMSIG(raw);
      status.canceled = killed_for_context;
    }
    return status;
  }

  [[nodiscard]] long Pid() const override { return pid; }

 protected:
  void killLocked() override {
    if (pid > 0) {
      ::kill(killTarget, SIGKILL);
    }
  }

  void killTreeLocked() override {
    killLocked();
    if (pid <= 0 || (ended && treeTag.empty())) {
      return;
    }
    // Kill what is found, then look again: a process may have started
    // another meanwhile. A killed one is gone (or a zombie, which is not
    // counted) by the next look, so this ends; the bound is for a tree that
    // forks faster than it can be killed.
    constexpr int kMaxRounds = 20;
    for (int round = 0; round < kMaxRounds; ++round) {
      const std::vector<pid_t> found = FindTree(ended ? -1 : pid, treeTag);
      if (found.empty()) {
        break;
      }
      for (const pid_t p : found) {
        ::kill(p, SIGKILL);
      }
    }
  }

  util::Status signalLocked(Signal sig, bool group) override {
    if (group && killTarget == pid) {
      return util::Error::New("signal: the child shares our process group");
    }
    const int signo = sig == Signal::kInterrupt ? SIGINT : SIGTERM;
    if (::kill(group ? killTarget : pid, signo) != 0) {
      return util::Error::New("signal: " + ErrnoText(errno));
    }
    return util::Ok();
  }

 private:
  pid_t pid = -1;
  pid_t killTarget = -1;  // -pid (the group), or pid outside our own
  int outFd = -1;
  int errFd = -1;
  int inFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::string treeTag;   // the mark of the child's tree; empty: untracked
  pid_t keeperPid = -1;  // the group's keeper, when the child has a group
  int keeperFd = -1;     // its watched pipe: closing it ends the group
  std::atomic<bool> stopped{false};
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
  wakeRead = wake[0];
  wakeWrite = wake[1];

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

  std::vector<std::string> env;
  if (opts.track_tree) {
    static std::atomic<unsigned long> next_tag{0};
    treeTag = "pm-" + std::to_string(::getpid()) + "-" +
              std::to_string(++next_tag) + "-" +
              std::to_string(
                  std::chrono::steady_clock::now().time_since_epoch().count());
    ProcessOptions marked = opts;
    marked.extra_env.emplace_back(std::string(kTreeVar), treeTag);
    env = BuildEnv(marked);
  } else {
    env = BuildEnv(opts);
  }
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

  ChildSetup setup;
  setup.program = program.c_str();
  setup.argv = argvp.data();
  setup.envp = envp.data();
  setup.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  setup.own_group = opts.own_group;
  setup.stdin_fd = opts.input == InputMode::kPipe ? in_pipe[0] : -1;
  setup.stdin_null = opts.input == InputMode::kNull;
  switch (opts.output) {
    case OutputMode::kMergedPipe:
      setup.stdout_fd = out_pipe[1];
      setup.stderr_fd = out_pipe[1];
      break;
    case OutputMode::kOutputOnly:
      setup.stdout_fd = out_pipe[1];
      setup.stderr_null = true;
      break;
    case OutputMode::kSeparatePipes:
      setup.stdout_fd = out_pipe[1];
      setup.stderr_fd = err_pipe[1];
      break;
    case OutputMode::kInherit:
      break;
  }
  // A harness sharing our console is another copy of this program: asked to
  // stop, it closes its own work; anything else is ended outright.
  setup.parent_death_signal = opts.own_group ? SIGKILL : SIGTERM;

  ChildStart started = ForkExec(setup);
  if (started.pid < 0) {
    close_all();
    if (started.stage == ChildStage::kChdir) {
      return util::Error::New("chdir " + opts.dir + ": " +
                              ErrnoText(started.err));
    }
    return util::Error::New("fork/exec " + program + ": " +
                            ErrnoText(started.err));
  }
  pid = started.pid;
  killTarget = opts.own_group ? -pid : pid;
  // Our copies of the child's ends go now, so that end of output comes when
  // the child (and whatever inherited them) closes them.
  CloseFd(out_pipe[1]);
  CloseFd(err_pipe[1]);
  CloseFd(in_pipe[0]);
  outFd = out_pipe[0];
  errFd = err_pipe[0];
  inFd = in_pipe[1];
  int keeper[2] = {-1, -1};
  if (opts.own_group && ::pipe2(keeper, O_CLOEXEC) == 0) {
    keeperPid = StartGroupKeeper(pid, keeper[0]);
    ::close(keeper[0]);
    keeperFd = keeper[1];
  }
  watchContext(ctx);
  return util::Ok();
}

}  // namespace

std::unique_ptr<ChildProcess> NewChildProcess() {
  return std::make_unique<PosixProcess>();
}

std::string SignalName(int sig) {
  // glibc keeps the text of an unknown signal per thread; known ones are
  // constant.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* text = ::strsignal(sig);
  return text != nullptr ? util::LowerFirst(text)
                         : "signal " + std::to_string(sig);
}

namespace {

// A start time read in clock ticks and a boot time in whole seconds can put
// a process a little before its real start, never after; this margin keeps
// a small step of the wall clock from making a live holder look newer.
constexpr auto kStartTimeSlack = std::chrono::seconds(2);

#ifdef __linux__
// The state letter and start time of `pid` from /proc; none when it has no
// entry or the entry cannot be read.
struct ProcStat {
  char state = '?';
  std::optional<std::chrono::system_clock::time_point> started;
};

std::optional<ProcStat> ReadProcStat(long pid) {
  auto stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) {
    return std::nullopt;
  }
  // "pid (comm) state ppid ...": comm may hold blanks and parentheses, so
  // the fields are counted from the last ')'.
  const auto close = stat->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> fields =
      util::Fields(std::string_view(*stat).substr(close + 1));
  ProcStat out;
  if (!fields.empty() && !fields[0].empty()) {
    out.state = fields[0][0];
  }
  // Field 22 of the line, the 20th after the name: ticks since boot.
  constexpr std::size_t kStartTimeField = 19;
  auto boot = ReadFile("/proc/stat");
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (fields.size() > kStartTimeField && boot && ticks_per_second > 0) {
    const auto at = boot->find("\nbtime ");
    const auto ticks = util::ParseDecimal(fields[kStartTimeField]);
    if (at != std::string::npos && ticks) {
      const auto end = boot->find('\n', at + 1);
      const auto btime = util::ParseDecimal(
          std::string_view(*boot).substr(at + 7, end - (at + 7)));
      if (btime) {
        out.started =
            std::chrono::system_clock::time_point(
                std::chrono::seconds(*btime)) +
            std::chrono::milliseconds(*ticks * 1000 / ticks_per_second);
      }
    }
  }
  return out;
}
#endif

}  // namespace

util::Status AdoptOrphans() {
#ifdef __linux__
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1UL, 0UL, 0UL, 0UL) != 0) {
    return util::Error::New("become subreaper: " + ErrnoText(errno));
  }
  g_adopting.store(true);
#endif
  return util::Ok();
}

int ReapOrphans() {
  if (!g_adopting.load()) {
    return 0;
  }
  const pid_t self = ::getpid();
  int reaped = 0;
  OwnedChildren& owned = Owned();
  // Under the lock no owned child can be reaped or started, so an id seen
  // here as an unowned zombie child is an orphan's.
  std::lock_guard<std::mutex> lock(owned.mu);
  for (const ProcEntry& e : ReadProcTable()) {
    if (e.ppid == self && e.state == 'Z' && !owned.pids.contains(e.pid) &&
        ::waitpid(e.pid, nullptr, WNOHANG) == e.pid) {
      ++reaped;
    }
  }
  return reaped;
}

std::string Getenv(const std::string& name) {
  // Nothing in the program changes its environment, so reads never race.
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

bool ProcessRunningSince(long pid,
                         std::chrono::system_clock::time_point since) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) {
    return false;
  }
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) {
    return false;
  }
#ifdef __linux__
  if (auto stat = ReadProcStat(pid)) {
    if (stat->state == 'Z' || stat->state == 'X') {
      return false;
    }
    if (stat->started && *stat->started > since + kStartTimeSlack) {
      return false;
    }
  }
#else
  (void)since;
#endif
  return true;
}

util::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) {
      return name;
    }
    return util::Errorf("exec: %q: executable file not found", name);
  }
  if (!name.empty()) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the environment never changes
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

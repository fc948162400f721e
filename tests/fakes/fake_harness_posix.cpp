/*
 * Does the operating system work of the scripted harness on POSIX and starts it: main passes the
 * arguments and, separately, argv[0], from which the control file is found. Input and output use
 * read and write directly, so no text waits in a buffer when the process hangs, is killed or
 * leaves through _exit.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "fake_os.hpp"

namespace pm::fake {

std::string ControlFileFor(const std::string& program) {
  std::string control = program + ".control";
  if (control.find('/') == std::string::npos) {
    // Started by bare name: the control file sits beside us on the path.
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      const std::string candidate = dir + "/" + control;
      if (!dir.empty() && ::access(candidate.c_str(), R_OK) == 0) {
        return candidate;
      }
    }
  }
  // Reached for a name with a slash, or when no PATH directory had the file, which then tries the
  // working directory. An empty result makes the caller fall back to PM_FAKE_HARNESS.
  return ::access(control.c_str(), R_OK) == 0 ? control : "";
}

void WriteAll(int stream, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(stream, data.data() + done, data.size() - done);
    if (n <= 0) {
      std::_Exit(3);
    }
    done += static_cast<std::size_t>(n);
  }
}

void Hang() {
  for (;;) {
    ::pause();
  }
}

void IgnoreInterrupts() {
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
}

long SpawnSleeper() {
  const pid_t child = ::fork();
  if (child == 0) {
    Hang();
  }
  return child;
}

// Forks twice: the helper opens a new session, starts the sleeper and exits, which orphans it.
// Only the helper learns the sleeper's id, so it comes back through the pipe.
long SpawnSessionSleeper() {
  int report[2];
  if (::pipe(report) != 0) {
    return -1;
  }
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::close(report[0]);
    if (::setsid() < 0) {
      ::_exit(1);
    }
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(report[1]);
      Hang();
    }
    const long id = sleeper;
    (void)!::write(report[1], &id, sizeof id);
    ::_exit(0);
  }
  ::close(report[1]);
  long id = -1;
  // Our write end is already closed, so a helper that fails early gives end of file here, not an
  // endless wait, and the result is -1.
  if (helper < 0 || ::read(report[0], &id, sizeof id) != sizeof id) {
    id = -1;
  }
  ::close(report[0]);
  if (helper > 0) {
    ::waitpid(helper, nullptr, 0);
  }
  return id;
}

long OwnPid() { return ::getpid(); }

std::string OpenDescriptors() {
  std::string out;
  // Probing opens nothing, so it does not alter the result; descriptors from 4096 up are not
  // listed.
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) {
      out += (out.empty() ? "" : " ") + std::to_string(fd);
    }
  }
  return out;
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string ReadStdin() {
  std::string in;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) {
      return in;
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
}

namespace {

volatile sig_atomic_t g_trap_code = 0;

// Only async-signal-safe calls.
void OnSignal(int sig) {
  static const char kInterrupt[] = "interrupt\n";
  static const char kTerminate[] = "terminate\n";
  if (sig == SIGINT) {
    (void)!::write(1, kInterrupt, sizeof kInterrupt - 1);
  } else {
    (void)!::write(1, kTerminate, sizeof kTerminate - 1);
  }
  ::_exit(g_trap_code);
}

}  // namespace

void TrapSignals(int code) {
  // Set before the handlers are installed, so a signal arriving at once already finds the right
  // code.
  g_trap_code = code;
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
}

}  // namespace pm::fake

int main(int argc, char** argv) {
  return pm::fake::Run(std::vector<std::string>(argv + 1, argv + argc),
                       argv[0]);
}

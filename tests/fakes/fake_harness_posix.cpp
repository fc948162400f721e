#include <signal.h>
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

long OwnPid() { return ::getpid(); }

}  // namespace pm::fake

int main(int argc, char** argv) {
  return pm::fake::Run(std::vector<std::string>(argv + 1, argv + argc),
                       argv[0]);
}

#include "support/processes.hpp"

#include <signal.h>
#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace pm::test {

using namespace std::chrono_literals;

bool ProcessGone(long pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (::kill(static_cast<pid_t>(pid), 0) != 0) {
      return true;
    }
    // Killed but not yet reaped by its parent.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() &&
        text[close + 2] == 'Z') {
      return true;
    }
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace pm::test

/*
 * Polls a file every 10 ms until it holds a positive number, and returns -1 once the limit has
 * passed.
 */
#include "support/processes.hpp"

#include <fstream>
#include <thread>

namespace pm::test {

using namespace std::chrono_literals;

long ReadNumberFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Reopened on each try, so a file created later is found.
    std::ifstream in(path);
    long n = -1;
    if (in >> n && n > 0) {
      return n;
    }
    if (std::chrono::steady_clock::now() > until) {
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace pm::test

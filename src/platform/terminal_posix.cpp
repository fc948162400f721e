#include "platform/terminal.hpp"

#include <termios.h>
#include <unistd.h>

namespace pm::platform {

struct EchoOff::Saved {
  termios mode{};
};

EchoOff::EchoOff() {
  if (::isatty(STDIN_FILENO) == 0) {
    return;
  }
  auto saved = std::make_unique<Saved>();
  if (::tcgetattr(STDIN_FILENO, &saved->mode) != 0 ||
      (saved->mode.c_lflag & ECHO) == 0) {
    return;
  }
  termios quiet = saved->mode;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    return;
  }
  saved_ = std::move(saved);
}

EchoOff::~EchoOff() {
  if (saved_) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
  }
}

bool EchoOff::Active() const { return saved_ != nullptr; }

}  // namespace pm::platform

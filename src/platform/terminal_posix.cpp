/*
 * Turns terminal echo off on construction and puts the saved mode back on destruction; a non-null
 * saved pointer marks that there is something to restore.
 */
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
  auto original = std::make_unique<Saved>();
  if (::tcgetattr(STDIN_FILENO, &original->mode) != 0 ||
      (original->mode.c_lflag & ECHO) == 0) {
    return;
  }
  termios quiet = original->mode;
  // ECHONL goes too, since it would show the newline even without ECHO.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    return;
  }
  saved = std::move(original);
}

EchoOff::~EchoOff() {
  if (saved) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved->mode);
  }
}

bool EchoOff::Active() const { return saved != nullptr; }

}  // namespace pm::platform

#pragma once

#include <memory>

namespace pm::platform {

// While alive, characters typed on standard input are not shown (echo off),
// as for a password prompt, when standard input is a terminal (a console on
// Windows); with any other input (a pipe, a file) it does nothing. Lines are
// still edited and ended with Enter as usual; the Enter itself is not shown
// either. The terminal's previous mode comes back on destruction. Create it
// before printing the question, so that nothing typed after the question
// shows. For one thread at a time.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

  // True when echo was on and has been turned off.
  [[nodiscard]] bool Active() const;

  struct Saved;

 private:
  std::unique_ptr<Saved> saved;  // null when nothing was changed
};

}  // namespace pm::platform

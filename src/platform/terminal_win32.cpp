#include "platform/terminal.hpp"

#include <windows.h>

namespace pm::platform {

struct EchoOff::Saved {
  HANDLE in = nullptr;
  DWORD mode = 0;
};

EchoOff::EchoOff() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  // Only a console has a mode; a pipe or file fails here.
  if (in == nullptr || in == INVALID_HANDLE_VALUE ||
      !::GetConsoleMode(in, &mode) || (mode & ENABLE_ECHO_INPUT) == 0) {
    return;
  }
  if (!::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT))) {
    return;
  }
  saved = std::make_unique<Saved>(Saved{in, mode});
}

EchoOff::~EchoOff() {
  if (saved) {
    ::SetConsoleMode(saved->in, saved->mode);
  }
}

bool EchoOff::Active() const { return saved != nullptr; }

}  // namespace pm::platform

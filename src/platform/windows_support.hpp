#pragma once

// Private to the *_win32.cpp files of this folder: the Win32 API with the
// conversions every wrapper needs at the boundary. Never include it from a
// platform-free header.

#include "util/error.hpp"

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>

namespace pm::platform::win {

// A FILETIME (100-nanosecond ticks since 1601) as a wall-clock instant.
std::chrono::system_clock::time_point FromFileTime(const FILETIME& ft);

// UTF-8 to UTF-16 for the W calls; invalid bytes become U+FFFD.
std::wstring Widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view wide);

// The system's text for a Win32 error code, in lower case as our messages
// start, without the final full stop and line break.
std::string ErrorText(DWORD code);

// The message table's text for `code` (from `module` first when given, then
// the system's), trimmed and starting in lower case; empty when neither has
// one.
std::string MessageText(DWORD code, HMODULE module);

// "<op> <path>: <reason>", wrapping kErrNotExist / kErrExist where the code
// means that, so callers recognise them as on POSIX.
util::Error PathError(std::string_view op, const std::string& path, DWORD code);

// The environment variable `name` (UTF-8), or empty when unset.
std::string Getenv(const wchar_t* name);

// Owns a kernel handle; closes it on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : handle(h) {}
  ~Handle() { Close(); }
  Handle(Handle&& other) noexcept : handle(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      handle = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  [[nodiscard]] HANDLE get() const { return handle; }
  [[nodiscard]] bool valid() const {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
  }
  HANDLE Release() {
    HANDLE h = handle;
    handle = nullptr;
    return h;
  }
  void Close() {
    if (valid()) {
      ::CloseHandle(handle);
    }
    handle = nullptr;
  }

 private:
  HANDLE handle = nullptr;
};

}  // namespace pm::platform::win

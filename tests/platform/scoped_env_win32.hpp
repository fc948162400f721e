#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace pm::platform::testchild {

// Sets a variable of this process for one scope, through the system's own
// environment block, which is where the platform layer reads it (PATH,
// PATHEXT, the proxy variables).
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t buf[32767];
    const DWORD n = ::GetEnvironmentVariableW(name, buf, 32767);
    if (n > 0 && n < 32767) {
      old_ = std::wstring(buf, n);
    }
    ::SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() {
    ::SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

}  // namespace pm::platform::testchild

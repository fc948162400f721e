#include "platform/paths.hpp"
#include "platform/windows_support.hpp"

#include <shlobj.h>

#include <string>

namespace pm::platform {

char PathSeparator() { return '\\'; }

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

util::Result<std::string> UserConfigDir() {
  // The AppData variable first, so that it can point elsewhere as users
  // expect; the known folder when a service started us without it.
  std::string dir = win::Getenv(L"AppData");
  if (!dir.empty()) {
    return dir;
  }
  wchar_t* known = nullptr;
  if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known) ==
          S_OK &&
      known != nullptr) {
    dir = win::Narrow(known);
  }
  ::CoTaskMemFree(known);
  if (dir.empty()) {
    return util::Error::New("%AppData% is not defined");
  }
  return dir;
}

util::Result<std::string> HomeDir() {
  std::string home = win::Getenv(L"USERPROFILE");
  if (home.empty()) {
    return util::Error::New("%userprofile% is not defined");
  }
  return home;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) {
    return "C:\\Windows\\Temp";
  }
  std::string dir = win::Narrow(std::wstring_view(buf, n));
  // GetTempPathW ends in a separator; keep it only for a drive root.
  if (dir.size() > 3 && IsPathSeparator(dir.back())) {
    dir.pop_back();
  }
  return dir;
}

util::Result<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(
        nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      return util::Error::New("GetModuleFileName: " +
                              win::ErrorText(::GetLastError()));
    }
    // A full buffer means the name was cut short.
    if (n < buf.size()) {
      buf.resize(n);
      return win::Narrow(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

long ProcessID() { return static_cast<long>(::GetCurrentProcessId()); }

}  // namespace pm::platform

#include "support/scoped_env.hpp"

#include <windows.h>

#include <filesystem>

namespace pm::test {
namespace {

std::wstring Wide(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()))
      .wstring();
}

}  // namespace

// Through the system's own environment block, where the platform layer
// reads variables (the C runtime keeps a copy of its own).
std::optional<std::string> Getenv(const std::string& name) {
  std::wstring value(32767, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(
      Wide(name).c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return std::nullopt;
  }
  value.resize(n);
  const std::u8string utf8 = std::filesystem::path(value).u8string();
  return std::string(utf8.begin(), utf8.end());
}

void Setenv(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(Wide(name).c_str(),
                            value ? Wide(*value).c_str() : nullptr);
}

}  // namespace pm::test

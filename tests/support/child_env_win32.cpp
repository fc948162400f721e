/*
 * Walks the block from GetEnvironmentStringsW, a run of wide strings closed by an empty one, and
 * returns the variable names in UTF-8.
 */
#include "support/child.hpp"

#include <windows.h>

#include <cwchar>
#include <filesystem>

namespace pm::test {

std::vector<std::string> OwnEnvironmentNames() {
  std::vector<std::string> names;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; e != nullptr && *e != L'\0';
       e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Per-drive folders ("=C:=C:\dir") are the system's, not variables.
    if (entry.front() == L'=') {
      continue;
    }
    // Going through u8string keeps names outside the ANSI code page intact.
    const std::u8string name =
        std::filesystem::path(entry.substr(0, entry.find(L'='))).u8string();
    names.emplace_back(name.begin(), name.end());
  }
  if (env != nullptr) {
    ::FreeEnvironmentStringsW(env);
  }
  return names;
}

}  // namespace pm::test

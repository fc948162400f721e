// When PM_TEST_CHILD is set in its environment, this test program plays a
// child process for the process tests instead of running tests: the same
// Windows program can then be started under any name, from any folder and
// through a batch file.
#include "win32_child_win32.hpp"

#include "platform/windows_support.hpp"
#include "support/wine.hpp"

// <windows.h> must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

namespace pm::platform::testchild {
namespace {

void Write(DWORD which, std::string_view data) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(which),
              data.data(),
              static_cast<DWORD>(data.size()),
              &written,
              nullptr);
}

int RunChild(std::wstring_view mode) {
  if (mode == L"argv") {
    // Each argument after the program name, in UTF-8, ended by a NUL.
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string out;
    for (int i = 1; i < argc; ++i) {
      out += win::Narrow(argv[i]);
      out += '\0';
    }
    ::LocalFree(argv);
    Write(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (mode == L"env") {
    wchar_t dir[MAX_PATH];
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, dir);
    wchar_t value[256];
    const DWORD v = ::GetEnvironmentVariableW(L"PM_PROCESS_TEST", value, 256);
    // Standard input is the null device: a read sees its end at once.
    char c = 0;
    DWORD got = 0;
    const BOOL read_ok =
        ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr);
    Write(STD_OUTPUT_HANDLE,
          win::Narrow(std::wstring_view(dir, n)) + "\n" +
              win::Narrow(std::wstring_view(value, v < 256 ? v : 0)) + "\n" +
              (read_ok && got == 0 ? "stdin-empty" : "stdin-other") + "\n");
    return 0;
  }
  if (mode == L"hang") {
    ::Sleep(INFINITE);
    return 0;
  }
  Write(STD_ERROR_HANDLE, "unknown PM_TEST_CHILD mode\n");
  return 99;
}

// Runs before main (and before GoogleTest sees the arguments).
const bool g_is_child = [] {
  wchar_t mode[64];
  const DWORD n = ::GetEnvironmentVariableW(L"PM_TEST_CHILD", mode, 64);
  if (n == 0 || n >= 64) {
    return false;
  }
  ::ExitProcess(static_cast<UINT>(RunChild(std::wstring_view(mode, n))));
}();

}  // namespace

bool IsChild() { return g_is_child; }

bool UnderWine() { return test::UnderWine(); }

}  // namespace pm::platform::testchild

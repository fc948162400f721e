#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "fake_os.hpp"

namespace pm::fake {
namespace {

// The argument a sleeper copy of this program is started with.
constexpr const wchar_t* kSleeperArg = L"--fake-harness-sleeper";

// A stand-in for an outside program, so it keeps its own conversion rather
// than borrowing the platform layer's.
std::string Narrow(std::wstring_view w) {
  if (w.empty()) {
    return {};
  }
  const int n = ::WideCharToMultiByte(CP_UTF8,
                                      0,
                                      w.data(),
                                      static_cast<int>(w.size()),
                                      nullptr,
                                      0,
                                      nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8,
                        0,
                        w.data(),
                        static_cast<int>(w.size()),
                        out.data(),
                        n,
                        nullptr,
                        nullptr);
  return out;
}

std::wstring OwnPath() {
  std::wstring path(32768, L'\0');
  const DWORD n = ::GetModuleFileNameW(
      nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(n);
  return path;
}

}  // namespace

// How the program was started does not matter on Windows: the launcher
// resolves the name through PATHEXT, so "claude" runs as claude.exe and its
// control file is claude.control beside it.
std::string ControlFileFor(const std::string& /*program*/) {
  std::filesystem::path control(OwnPath());
  control.replace_extension(L".control");
  std::error_code ec;
  return std::filesystem::is_regular_file(control, ec)
             ? Narrow(control.wstring())
             : "";
}

void WriteAll(int stream, std::string_view data) {
  HANDLE out =
      ::GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    const DWORD want =
        static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1U << 20));
    if (!::WriteFile(out, data.data() + done, want, &n, nullptr) || n == 0) {
      std::_Exit(3);
    }
    done += n;
  }
}

void Hang() {
  for (;;) {
    ::Sleep(INFINITE);
  }
}

void IgnoreInterrupts() { ::SetConsoleCtrlHandler(nullptr, TRUE); }

long SpawnSleeper() {
  const std::wstring self = OwnPath();
  std::wstring line = L"\"" + self + L"\" " + kSleeperArg;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Inherits our handles, standard output among them, like a forked child.
  if (!::CreateProcessW(self.c_str(),
                        line.data(),
                        nullptr,
                        nullptr,
                        TRUE,
                        0,
                        nullptr,
                        nullptr,
                        &si,
                        &pi)) {
    return -1;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

long SpawnSessionSleeper() {
  const std::wstring self = OwnPath();
  std::wstring line = L"\"" + self + L"\" " + kSleeperArg;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Windows has no sessions to leave; a group of its own, holding none of
  // our handles, comes closest.
  if (!::CreateProcessW(self.c_str(),
                        line.data(),
                        nullptr,
                        nullptr,
                        FALSE,
                        CREATE_NEW_PROCESS_GROUP,
                        nullptr,
                        nullptr,
                        &si,
                        &pi)) {
    return -1;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<long>(pi.dwProcessId);
}

long OwnPid() { return static_cast<long>(::GetCurrentProcessId()); }

std::optional<std::string> Getenv(const std::string& name) {
  const std::wstring wide =
      std::filesystem::path(std::u8string(name.begin(), name.end())).wstring();
  std::wstring value(32767, L'\0');
  ::SetLastError(ERROR_SUCCESS);
  const DWORD n = ::GetEnvironmentVariableW(
      wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return std::nullopt;
  }
  value.resize(n);
  return Narrow(value);
}

// Windows handles are not small numbers one can probe; the job object and
// the explicit handle list are what keep a child's handles few there.
std::string OpenDescriptors() { return "<unsupported>"; }

std::string ReadStdin() {
  std::string in;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(
             ::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) &&
         n > 0) {
    in.append(buf, n);
  }
  return in;
}

namespace {

int g_trap_code = 0;

BOOL WINAPI OnConsoleEvent(DWORD type) {
  WriteAll(1,
           type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT ? "interrupt\n"
                                                            : "terminate\n");
  ::ExitProcess(static_cast<UINT>(g_trap_code));
}

}  // namespace

void TrapSignals(int code) {
  g_trap_code = code;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace pm::fake

// Wide arguments, as the C runtime splits the command line: what a Windows
// program built with any mainstream toolchain receives.
int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring_view(argv[1]) == pm::fake::kSleeperArg) {
    pm::fake::Hang();
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.push_back(pm::fake::Narrow(argv[i]));
  }
  return pm::fake::Run(args, pm::fake::Narrow(argv[0]));
}

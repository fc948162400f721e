#include "platform/batch_shim.hpp"
#include "platform/command_line.hpp"
#include "platform/files.hpp"
#include "platform/pipe_reader_win32.hpp"
#include "platform/process.hpp"
#include "platform/process_child.hpp"
#include "platform/windows_support.hpp"
#include "util/strings.hpp"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pm::platform {
namespace {

using win::Handle;
using win::PipeReader;
using win::Widen;

// The exit code TerminateProcess gives a child we kill. Together with our
// own record of the kill it tells "killed" from an ordinary exit.
constexpr UINT kKilledExitCode = 137;
// The POSIX number of the kill signal, so that ExitStatus reads the same on
// both systems.
constexpr int kKillSignal = 9;

// The text of the batch file `batch` when it is small enough to be one of
// npm's shims.
std::optional<std::string> ShimText(const std::string& batch) {
  constexpr std::uint64_t kMaxShimSize = 8 * 1024;
  auto info = Stat(batch);
  if (!info || info->size > kMaxShimSize) {
    return std::nullopt;
  }
  auto text = ReadFile(batch);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

bool IsFile(const std::string& path) {
  auto info = Stat(path);
  return info && !info->is_dir;
}

// The folder of `batch` with its separator, or none.
std::optional<std::string> ShimFolder(const std::string& batch) {
  const auto sep = batch.find_last_of("\\/:");
  if (sep == std::string::npos) {
    return std::nullopt;
  }
  return batch.substr(0, sep + 1);
}

// The program that `batch` (a batch file) only starts with all its
// arguments, when that program exists: npm's shim for a native program,
// which is then started directly, since cmd.exe cannot carry an argument with
// a line break.
std::optional<std::string> ShimmedExecutable(const std::string& batch) {
  const auto dir = ShimFolder(batch);
  const auto text = dir ? ShimText(batch) : std::nullopt;
  const auto rel = text ? ExecutableShimTarget(*text) : std::nullopt;
  if (!rel || !IsFile(*dir + *rel)) {
    return std::nullopt;
  }
  return *dir + *rel;
}

// The node program and script that `batch` (npm's shim for a node program,
// such as the Codex CLI's codex.cmd) only runs with all its arguments, when
// both exist: the shim's own node.exe when it has one, else node.exe from
// the search path, as the shim chooses. Started directly, the script gets
// its arguments unchanged, line breaks included, which cmd.exe cannot pass.
std::optional<std::pair<std::string, std::string>> ShimmedNodeScript(
    const std::string& batch) {
  const auto dir = ShimFolder(batch);
  const auto text = dir ? ShimText(batch) : std::nullopt;
  const auto rel = text ? NodeShimScript(*text) : std::nullopt;
  if (!rel || !IsFile(*dir + *rel)) {
    return std::nullopt;
  }
  std::string node = *dir + "node.exe";
  if (!IsFile(node)) {
    // The shim takes PATHEXT without .JS, so that "node" is never a node.js
    // script; node.exe by its full name is the program it then finds.
    auto found = LookPath("node.exe");
    if (!found) {
      return std::nullopt;
    }
    node = *found;
  }
  return std::make_pair(std::move(node), *dir + *rel);
}

std::wstring SystemCmd() {
  std::wstring dir(MAX_PATH, L'\0');
  const UINT n = ::GetSystemDirectoryW(dir.data(), MAX_PATH);
  dir.resize(n);
  return dir + L"\\cmd.exe";
}

// What CreateProcessW gets for `argv`: the application and the command line.
struct CommandLine {
  std::string program;  // the file that runs, for messages
  std::wstring app;
  std::wstring line;
};

util::Result<CommandLine> BuildCommandLine(
    const std::vector<std::string>& argv) {
  // Like the shell: a bare name is searched on PATH, a name without an
  // extension gets one from PATHEXT.
  auto found = LookPath(argv[0]);
  if (!found) {
    return found.error();
  }
  CommandLine cmd;
  cmd.program = *found;
  std::vector<std::string> args = argv;
  const std::string lower = util::ToLower(cmd.program);
  if (util::HasSuffix(lower, ".bat") || util::HasSuffix(lower, ".cmd")) {
    if (auto exe = ShimmedExecutable(cmd.program)) {
      cmd.program = *exe;
      args[0] = *exe;
    } else if (auto node = ShimmedNodeScript(cmd.program)) {
      cmd.program = node->first;
      args[0] = node->second;
      args.insert(args.begin(), node->first);
    } else {
      // CreateProcess runs batch files through cmd.exe anyway, but then
      // quotes the line by cmd's rules, not the C runtime's; build that line
      // here.
      auto line = BatchCommandLine(
          cmd.program, std::vector<std::string>(args.begin() + 1, args.end()));
      if (!line) {
        return line.error().Wrap("fork/exec " + cmd.program);
      }
      if (auto fits = CheckWindowsCommandLine(*line, true); !fits) {
        return fits.error().Wrap("fork/exec " + cmd.program);
      }
      cmd.app = SystemCmd();
      cmd.line = Widen(*line);
      return cmd;
    }
  }
  cmd.app = Widen(cmd.program);
  const std::string line = JoinWindowsArgs(args);
  if (auto fits = CheckWindowsCommandLine(line, false); !fits) {
    return fits.error().Wrap("fork/exec " + cmd.program);
  }
  cmd.line = Widen(line);
  return cmd;
}

bool SameName(std::string_view a, std::string_view b) {
  const std::wstring wa = Widen(a);
  const std::wstring wb = Widen(b);
  return ::CompareStringOrdinal(wa.data(),
                                static_cast<int>(wa.size()),
                                wb.data(),
                                static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

// The environment block for CreateProcess: ours with the changes of `opts`
// (names compare without case, as Windows does).
std::wstring BuildEnvBlock(const ProcessOptions& opts) {
  std::vector<std::string> inherited;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; e != nullptr && *e != L'\0';
       e += std::wcslen(e) + 1) {
    inherited.push_back(win::Narrow(e));
  }
  if (env != nullptr) {
    ::FreeEnvironmentStringsW(env);
  }
  std::wstring block;
  for (const std::string& entry : ChildEnvironment(inherited, opts, SameName)) {
    block += Widen(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// An inheritable handle to the null device.
Handle OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return Handle(::CreateFileW(L"NUL",
                              access,
                              FILE_SHARE_READ | FILE_SHARE_WRITE,
                              &sa,
                              OPEN_EXISTING,
                              0,
                              nullptr));
}

// An inheritable duplicate of one of our standard handles, or an empty one
// when we have none.
Handle InheritableStd(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    return Handle();
  }
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(),
                         h,
                         ::GetCurrentProcess(),
                         &dup,
                         0,
                         TRUE,
                         DUPLICATE_SAME_ACCESS)) {
    return Handle();
  }
  return Handle(dup);
}

// An input pipe: `child_end` the inheritable read end, `ours` the write end.
util::Status MakeInputPipe(Handle& child_end, Handle& ours) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &sa, 0)) {
    return util::Error::New("pipe: " + win::ErrorText(::GetLastError()));
  }
  child_end = Handle(read_end);
  ours = Handle(write_end);
  ::SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
  return util::Ok();
}

class WinProcess final : public ChildProcess {
 public:
  WinProcess() = default;
  WinProcess(const WinProcess&) = delete;
  WinProcess& operator=(const WinProcess&) = delete;
  ~WinProcess() override {
    endBeforeDestruction(process.valid());
    // Stop outstanding reads before their buffers go.
    outReader.Cancel();
    errReader.Cancel();
    // Closing the job ends whatever of the child's descendants is left
    // (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).
  }

  util::Status Spawn(const util::Context& ctx,
                     const ProcessOptions& opts) override;

  util::Result<OutputPiece> ReadEither(char* buf, std::size_t n) override {
    PipeReader* readers[2] = {&outReader, &errReader};
    const Stream streams[2] = {Stream::kOutput, Stream::kError};
    for (;;) {
      if (stopped.load()) {
        return OutputPiece{};
      }
      HANDLE waits[3];
      int map[3];
      DWORD count = 0;
      for (int i = 0; i < 2; ++i) {
        if (readers[i]->Available() > 0) {
          return OutputPiece{readers[i]->Take(buf, n), streams[i]};
        }
        if (auto st = readers[i]->Issue(); !st) {
          return st.error();
        }
        if (readers[i]->Open()) {
          waits[count] = readers[i]->Event();
          map[count] = i;
          ++count;
        }
      }
      if (count == 0) {
        return OutputPiece{};
      }
      waits[count] = stopEvent.get();
      const DWORD w =
          ::WaitForMultipleObjects(count + 1, waits, FALSE, INFINITE);
      if (w == WAIT_OBJECT_0 + count) {
        return OutputPiece{};
      }
      if (w > WAIT_OBJECT_0 + count) {
        return util::Error::New("read output: " +
                                win::ErrorText(::GetLastError()));
      }
      if (auto st = readers[map[w - WAIT_OBJECT_0]]->Complete(); !st) {
        return st.error();
      }
    }
  }

  void StopReading() override {
    stopped.store(true);
    if (stopEvent.valid()) {
      ::SetEvent(stopEvent.get());
    }
  }

  util::Status WriteInput(std::string_view data) override {
    if (!input.valid()) {
      return util::Error::New("write input: no input pipe");
    }
    while (!data.empty()) {
      const DWORD chunk =
          static_cast<DWORD>(std::min<std::size_t>(data.size(), 1U << 20));
      DWORD written = 0;
      if (!::WriteFile(input.get(), data.data(), chunk, &written, nullptr)) {
        return util::Error::New("write input: " +
                                win::ErrorText(::GetLastError()));
      }
      data.remove_prefix(written);
    }
    return util::Ok();
  }

  void CloseInput() override { input.Close(); }

  util::Result<ExitStatus> Wait() override {
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) {
      return util::Error::New("wait: " + win::ErrorText(::GetLastError()));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) {
      return util::Error::New("wait: " + win::ErrorText(::GetLastError()));
    }
    bool killed_by_us = false;
    bool killed_for_context = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
      killed_by_us = killed;
      killed_for_context = canceled;
    }
    ExitStatus status;
    if (killed_by_us && code == kKilledExitCode) {
      status.code = -1;
      status.signal = kKillSignal;
      status.canceled = killed_for_context;
    } else {
      // NTSTATUS codes such as 0xC0000005 read as negative, as elsewhere.
      status.code = static_cast<int>(code);
    }
    return status;
  }

  [[nodiscard]] long Pid() const override { return pid; }

 protected:
  void killLocked() override {
    if (!process.valid()) {
      return;
    }
    killed = true;
    if (job.valid()) {
      ::TerminateJobObject(job.get(), kKilledExitCode);
    } else if (!ended) {
      ::TerminateProcess(process.get(), kKilledExitCode);
    }
  }

  // The job object holds every descendant, whatever group it chose.
  void killTreeLocked() override { killLocked(); }

  util::Status signalLocked(Signal /*sig*/, bool /*group*/) override {
    // Ctrl+C cannot be aimed at one group, and a child started in a group
    // of its own ignores it; Ctrl+Break reaches the group and the program's
    // console handler sees an interrupt.
    if (!ownGroup) {
      return util::Error::New("signal: the child shares our process group");
    }
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT,
                                    static_cast<DWORD>(pid))) {
      return util::Error::New("signal: " + win::ErrorText(::GetLastError()));
    }
    return util::Ok();
  }

 private:
  Handle job;
  Handle process;
  long pid = -1;
  bool ownGroup = true;
  PipeReader outReader;
  PipeReader errReader;
  Handle input;
  Handle stopEvent;
  std::atomic<bool> stopped{false};
  bool killed = false;  // mu
};

util::Status WinProcess::Spawn(const util::Context& ctx,
                               const ProcessOptions& opts) {
  auto cmd = BuildCommandLine(opts.argv);
  if (!cmd) {
    return cmd.error();
  }
  const std::string& program = cmd->program;

  stopEvent = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stopEvent.valid()) {
    return util::Error::New("pipe: " + win::ErrorText(::GetLastError()));
  }

  // The child's three standard handles.
  Handle child_in;
  Handle child_out;
  Handle child_err;
  switch (opts.input) {
    case InputMode::kNull:
      child_in = OpenNul(GENERIC_READ);
      break;
    case InputMode::kInherit:
      child_in = InheritableStd(STD_INPUT_HANDLE);
      break;
    case InputMode::kPipe:
      if (auto st = MakeInputPipe(child_in, input); !st) {
        return st;
      }
      break;
  }
  switch (opts.output) {
    case OutputMode::kMergedPipe:
      if (auto st = outReader.Create(child_out); !st) {
        return st;
      }
      break;
    case OutputMode::kOutputOnly:
      if (auto st = outReader.Create(child_out); !st) {
        return st;
      }
      child_err = OpenNul(GENERIC_WRITE);
      break;
    case OutputMode::kSeparatePipes:
      if (auto st = outReader.Create(child_out); !st) {
        return st;
      }
      if (auto st = errReader.Create(child_err); !st) {
        return st;
      }
      break;
    case OutputMode::kInherit:
      child_out = InheritableStd(STD_OUTPUT_HANDLE);
      child_err = InheritableStd(STD_ERROR_HANDLE);
      break;
  }
  const HANDLE err_handle = opts.output == OutputMode::kMergedPipe
                                ? child_out.get()
                                : child_err.get();

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.valid() ? child_in.get() : nullptr;
  si.StartupInfo.hStdOutput = child_out.valid() ? child_out.get() : nullptr;
  si.StartupInfo.hStdError =
      err_handle != INVALID_HANDLE_VALUE ? err_handle : nullptr;

  // Only these handles are inherited, so a pipe of a sibling started at the
  // same moment never leaks into this child (its reader would then wait for
  // an end of output that never comes).
  std::vector<HANDLE> inherit;
  for (HANDLE h : {si.StartupInfo.hStdInput,
                   si.StartupInfo.hStdOutput,
                   si.StartupInfo.hStdError}) {
    if (h != nullptr &&
        std::find(inherit.begin(), inherit.end(), h) == inherit.end()) {
      inherit.push_back(h);
    }
  }
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  bool have_attrs = false;
  if (!inherit.empty() &&
      ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    have_attrs = true;
    if (!::UpdateProcThreadAttribute(attrs,
                                     0,
                                     PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     inherit.data(),
                                     inherit.size() * sizeof(HANDLE),
                                     nullptr,
                                     nullptr)) {
      ::DeleteProcThreadAttributeList(attrs);
      return util::Error::New("fork/exec " + program + ": " +
                              win::ErrorText(::GetLastError()));
    }
    si.lpAttributeList = attrs;
  }

  // Suspended until it is in its job, so that nothing it starts escapes.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
  if (have_attrs) {
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  // Own process group: a console Ctrl+C then reaches only us, and we decide
  // what happens to the child.
  if (opts.own_group) {
    flags |= CREATE_NEW_PROCESS_GROUP;
  }
  std::wstring env;
  if (!opts.extra_env.empty() || !opts.unset_env.empty()) {
    env = BuildEnvBlock(opts);
  }
  const std::wstring dir = Widen(opts.dir);
  PROCESS_INFORMATION pi{};
  BOOL ok = FALSE;
  DWORD create_err = 0;
  {
    // A child takes the error mode of its parent process, and there is no
    // other way to give it one: ours changes for the moment of the start,
    // under a lock so that two such starts cannot undo each other.
    static std::mutex error_mode_mu;
    std::unique_lock<std::mutex> error_mode_lock(error_mode_mu,
                                                 std::defer_lock);
    UINT old_mode = 0;
    if (opts.no_error_boxes) {
      error_mode_lock.lock();
      old_mode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                                SEM_NOOPENFILEERRORBOX);
    }
    ok = ::CreateProcessW(cmd->app.c_str(),
                          cmd->line.data(),
                          nullptr,
                          nullptr,
                          inherit.empty() ? FALSE : TRUE,
                          flags,
                          env.empty() ? nullptr : env.data(),
                          dir.empty() ? nullptr : dir.c_str(),
                          &si.StartupInfo,
                          &pi);
    create_err = ::GetLastError();
    if (opts.no_error_boxes) {
      ::SetErrorMode(old_mode);
    }
  }
  if (have_attrs) {
    ::DeleteProcThreadAttributeList(attrs);
  }
  if (!ok) {
    if (!opts.dir.empty()) {
      const DWORD attrs_dir = ::GetFileAttributesW(dir.c_str());
      if (attrs_dir == INVALID_FILE_ATTRIBUTES ||
          (attrs_dir & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return util::Error::New(
            "chdir " + opts.dir + ": " +
            win::ErrorText(attrs_dir == INVALID_FILE_ATTRIBUTES
                               ? ::GetLastError()
                               : static_cast<DWORD>(ERROR_DIRECTORY)));
      }
    }
    return util::Error::New("fork/exec " + program + ": " +
                            win::ErrorText(create_err));
  }
  Handle thread(pi.hThread);
  process = Handle(pi.hProcess);
  pid = static_cast<long>(pi.dwProcessId);
  ownGroup = opts.own_group;

  // A job ends the child with everything it started when we kill it, and
  // when we go away (KILL_ON_JOB_CLOSE). A child that shares our group (a
  // restarted copy of this program) stays outside: it must outlive us if we
  // are ended, as on POSIX. Should the job fail (an outer job that forbids
  // nesting), the child itself is still killed.
  if (opts.own_group) {
    Handle new_job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (new_job.valid() &&
        ::SetInformationJobObject(new_job.get(),
                                  JobObjectExtendedLimitInformation,
                                  &limits,
                                  sizeof limits) &&
        ::AssignProcessToJobObject(new_job.get(), process.get())) {
      job = std::move(new_job);
    }
  }
  ::ResumeThread(thread.get());
  // Our copies of the child's ends go now, so that end of output comes when
  // the child (and whatever inherited them) closes them.
  child_in.Close();
  child_out.Close();
  child_err.Close();
  watchContext(ctx);
  return util::Ok();
}

}  // namespace

std::unique_ptr<ChildProcess> NewChildProcess() {
  return std::make_unique<WinProcess>();
}

// Windows has no signals; the one way a status gets one is our own kill,
// worded as on POSIX so that callers and logs read the same.
std::string SignalName(int /*sig*/) { return "killed"; }

// Every child is in a job object that ends all its descendants.
util::Status AdoptOrphans() { return util::Ok(); }

int ReapOrphans() { return 0; }

std::string Getenv(const std::string& name) {
  return win::Getenv(Widen(name).c_str());
}

bool ProcessRunningSince(long pid,
                         std::chrono::system_clock::time_point since) {
  // long has 32 bits here: every positive value is a possible id.
  if (pid <= 0) {
    return false;
  }
  Handle h(::OpenProcess(
      PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h.valid()) {
    // A process we may not look at still runs; a missing one gives
    // ERROR_INVALID_PARAMETER.
    return ::GetLastError() == ERROR_ACCESS_DENIED;
  }
  DWORD code = 0;
  if (::GetExitCodeProcess(h.get(), &code) && code != STILL_ACTIVE) {
    return false;
  }
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (::GetProcessTimes(h.get(), &created, &exited, &kernel, &user) &&
      win::FromFileTime(created) > since + std::chrono::seconds(2)) {
    return false;  // the id was given to a newer process
  }
  return true;
}

}  // namespace pm::platform

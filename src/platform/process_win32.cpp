#include "platform/batch_shim.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/windows_support.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace pm::platform {
namespace {

using win::Handle;
using win::Widen;

// What goes to the child's standard output and error.
enum class Wiring {
  kMerged,      // both into one pipe
  kInherit,     // ours
  kStdoutOnly,  // output into a pipe, error to the null device
  kSeparate,    // output and error into two pipes
};

// The exit code TerminateProcess gives a child we kill. Together with our
// own record of the kill it tells "killed" from an ordinary exit.
constexpr UINT kKilledExitCode = 137;
// The POSIX number of the kill signal, so that ExitStatus reads the same on
// both systems.
constexpr int kKillSignal = 9;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasPathSeparator(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

bool IsAbsolute(std::string_view dir) {
  return (dir.size() >= 3 && dir[1] == ':' && IsSeparator(dir[2])) ||
         (dir.size() >= 2 && IsSeparator(dir[0]) && IsSeparator(dir[1]));
}

bool IsRegularFile(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// The extensions that make a file executable, from PATHEXT in lower case
// (".com;.exe;.bat;.cmd" when unset).
std::vector<std::string> ExecutableExtensions() {
  std::string list = win::Getenv(L"PATHEXT");
  if (list.empty()) {
    list = ".com;.exe;.bat;.cmd";
  }
  std::vector<std::string> exts;
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto semi = rest.find(';');
    std::string ext = AsciiLower(rest.substr(0, semi));
    if (!ext.empty()) {
      if (ext.front() != '.') {
        ext.insert(ext.begin(), '.');
      }
      exts.push_back(std::move(ext));
    }
    if (semi == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(semi + 1);
  }
  return exts;
}

bool HasExtension(std::string_view path) {
  const auto dot = path.find_last_of('.');
  const auto sep = path.find_last_of("\\/");
  return dot != std::string_view::npos &&
         (sep == std::string_view::npos || dot > sep);
}

// `path` as it is when it names a file with an extension, else the first
// `path` + extension that exists.
std::optional<std::string> FindExecutable(
    const std::string& path, const std::vector<std::string>& exts) {
  if (HasExtension(path) && IsRegularFile(path)) {
    return path;
  }
  for (const auto& ext : exts) {
    std::string candidate = path + ext;
    if (IsRegularFile(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool IsBatchFile(std::string_view path) {
  const std::string lower = AsciiLower(path);
  return lower.ends_with(".bat") || lower.ends_with(".cmd");
}

// The program that `batch` (a batch file) only starts with all its
// arguments, when that program exists: npm's shim for a native program,
// which is then started directly, since cmd.exe cannot carry an argument with
// a line break.
std::optional<std::string> ShimmedExecutable(const std::string& batch) {
  constexpr std::uint64_t kMaxShimSize = 8 * 1024;
  const auto sep = batch.find_last_of("\\/:");
  auto info = Stat(batch);
  if (sep == std::string::npos || !info || info->size > kMaxShimSize) {
    return std::nullopt;
  }
  auto script = ReadFile(batch);
  if (!script) {
    return std::nullopt;
  }
  auto rel = ExecutableShimTarget(*script);
  if (!rel) {
    return std::nullopt;
  }
  std::string target = batch.substr(0, sep + 1) + *rel;
  if (!IsRegularFile(target)) {
    return std::nullopt;
  }
  return target;
}

// Appends one argument the way the C runtime's and CommandLineToArgvW's
// parsers read it back: quoted when empty or holding a blank, tab, line
// break or quote; inside quotes, backslashes are doubled only before a
// quote or the closing quote, and quotes are escaped.
void AppendQuotedArg(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line.append(arg);
    return;
  }
  line.push_back(L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(c);
  }
  line.append(backslashes * 2, L'\\');
  line.push_back(L'"');
}

// One argument for a batch file run through cmd.exe, which reads the line
// before the batch file's own parsing does: quoted when it holds anything cmd
// treats specially, a quote doubled, and every % broken up with an empty
// variable expansion so that %NAME% is never expanded. Line breaks would end
// the command; they cannot be passed and are refused.
util::Status AppendBatchArg(std::wstring& line, std::wstring_view arg) {
  if (arg.find_first_of(L"\r\n") != std::wstring::npos) {
    return util::Error::New(
        "a batch file cannot take an argument with a line break");
  }
  const bool quote =
      arg.empty() ||
      arg.find_first_of(L" \t\"&|<>^()[]{}=;!'+,`~%") != std::wstring::npos;
  if (quote) {
    line.push_back(L'"');
  }
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else {
      if (c == L'"') {
        line.append(backslashes, L'\\');
        line.push_back(L'"');
      } else if (c == L'%') {
        line.append(L"%%cd:~,");
      }
      backslashes = 0;
    }
    line.push_back(c);
  }
  if (quote) {
    line.append(backslashes, L'\\');
    line.push_back(L'"');
  }
  return util::Ok();
}

std::wstring SystemCmd() {
  std::wstring dir(MAX_PATH, L'\0');
  const UINT n = ::GetSystemDirectoryW(dir.data(), MAX_PATH);
  dir.resize(n);
  return dir + L"\\cmd.exe";
}

// The environment block for CreateProcess: ours with `extra` laid over it
// (names compare without case, as Windows does).
std::wstring BuildEnvBlock(
    const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::wstring> overrides;
  overrides.reserve(extra.size());
  for (const auto& [k, v] : extra) {
    overrides.push_back(Widen(k));
  }
  std::wstring block;
  wchar_t* env = ::GetEnvironmentStringsW();
  for (const wchar_t* e = env; e != nullptr && *e != L'\0';
       e += std::wcslen(e) + 1) {
    const std::wstring_view entry(e);
    // Entries such as "=C:=C:\dir" start with '='; the name ends at the next.
    const auto eq = entry.find(L'=', 1);
    const std::wstring_view name = entry.substr(0, eq);
    const bool replaced =
        std::any_of(overrides.begin(), overrides.end(), [&](const auto& k) {
          return ::CompareStringOrdinal(name.data(),
                                        static_cast<int>(name.size()),
                                        k.data(),
                                        static_cast<int>(k.size()),
                                        TRUE) == CSTR_EQUAL;
        });
    if (!replaced) {
      block.append(entry);
      block.push_back(L'\0');
    }
  }
  if (env != nullptr) {
    ::FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : extra) {
    block += Widen(k) + L"=" + Widen(v);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// The read end of a pipe, read with overlapped I/O so that a wait for output
// can also wait for a stop request, and two pipes can be read at once. The
// child's end is an ordinary synchronous handle.
class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  ~PipeReader() { Cancel(); }

  // Creates the pipe; `child_end` receives the inheritable write end.
  util::Status Create(Handle& child_end) {
    static std::atomic<unsigned long> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\pm-client-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1));
    pipe_ =
        Handle(::CreateNamedPipeW(name.c_str(),
                                  PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                      FILE_FLAG_FIRST_PIPE_INSTANCE,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                      PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                  1,
                                  0,
                                  64 * 1024,
                                  0,
                                  nullptr));
    if (!pipe_.valid()) {
      return util::Error::New("pipe: " + win::ErrorText(::GetLastError()));
    }
    event_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event_.valid()) {
      return util::Error::New("pipe: " + win::ErrorText(::GetLastError()));
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    child_end = Handle(::CreateFileW(
        name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
    if (!child_end.valid()) {
      return util::Error::New("pipe: " + win::ErrorText(::GetLastError()));
    }
    return util::Ok();
  }

  [[nodiscard]] bool Open() const { return pipe_.valid() && !eof_; }
  [[nodiscard]] HANDLE Event() const { return event_.get(); }

  // Starts a read unless one is outstanding. Completion sets Event().
  util::Status Issue() {
    if (pending_ || !Open()) {
      return util::Ok();
    }
    ::ResetEvent(event_.get());
    ov_ = OVERLAPPED{};
    ov_.hEvent = event_.get();
    if (!::ReadFile(pipe_.get(), buf_, sizeof buf_, nullptr, &ov_)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) {
        eof_ = true;
        return util::Ok();
      }
      if (err != ERROR_IO_PENDING) {
        return util::Error::New("read output: " + win::ErrorText(err));
      }
    }
    // Completed at once or later: the event is set either way.
    pending_ = true;
    return util::Ok();
  }

  // Collects the read that Event() reported; the bytes are then in data().
  // Returns 0 at end of output (check Open()) or for an empty write.
  util::Result<std::size_t> Complete() {
    DWORD got = 0;
    pending_ = false;
    if (!::GetOverlappedResult(pipe_.get(), &ov_, &got, FALSE)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED ||
          err == ERROR_OPERATION_ABORTED) {
        eof_ = true;
        return std::size_t{0};
      }
      return util::Error::New("read output: " + win::ErrorText(err));
    }
    return static_cast<std::size_t>(got);
  }

  [[nodiscard]] const char* data() const { return buf_; }

  void Cancel() {
    if (pending_) {
      DWORD got = 0;
      ::CancelIoEx(pipe_.get(), &ov_);
      ::GetOverlappedResult(pipe_.get(), &ov_, &got, TRUE);
      pending_ = false;
    }
  }

 private:
  Handle pipe_;
  Handle event_;
  OVERLAPPED ov_{};
  bool pending_ = false;
  bool eof_ = false;
  char buf_[16384];
};

class WinProcess final : public Process {
 public:
  WinProcess() = default;
  WinProcess(const WinProcess&) = delete;
  WinProcess& operator=(const WinProcess&) = delete;

  ~WinProcess() override {
    // Unregister first: the callback must not run against a dying object.
    registration_ = {};
    if (process_.valid() && !waited_) {
      KillGroup();
      (void)Wait();
    }
    // Stop outstanding reads before their buffers go.
    out_.Cancel();
    err_.Cancel();
    // Closing the job ends whatever of the child's descendants is left
    // (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE).
  }

  util::Status Spawn(const util::Context& ctx,
                     const ProcessOptions& opts,
                     Wiring wiring);

  util::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      if (stopped_.load()) {
        return std::size_t{0};
      }
      if (avail_ > 0) {
        const std::size_t take = std::min(n, avail_);
        std::memcpy(buf, out_.data() + offset_, take);
        offset_ += take;
        avail_ -= take;
        return take;
      }
      if (auto st = out_.Issue(); !st) {
        return st.error();
      }
      if (!out_.Open()) {
        return std::size_t{0};
      }
      HANDLE waits[2] = {out_.Event(), stop_.get()};
      const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) {
        return std::size_t{0};
      }
      auto got = out_.Complete();
      if (!got) {
        return got.error();
      }
      offset_ = 0;
      avail_ = *got;
    }
  }

  void StopReading() override {
    stopped_.store(true);
    if (stop_.valid()) {
      ::SetEvent(stop_.get());
    }
  }

  util::Result<ExitStatus> Wait() override {
    if (::WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
      return util::Error::New("wait: " + win::ErrorText(::GetLastError()));
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) {
      return util::Error::New("wait: " + win::ErrorText(::GetLastError()));
    }
    bool killed = false;
    bool canceled = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waited_ = true;
      killed = killed_;
      canceled = canceled_;
    }
    ExitStatus status;
    if (killed && code == kKilledExitCode) {
      status.code = -1;
      status.signal = kKillSignal;
      status.canceled = canceled;
    } else {
      // NTSTATUS codes such as 0xC0000005 read as negative, as elsewhere.
      status.code = static_cast<int>(code);
    }
    return status;
  }

  void KillGroup() override {
    std::lock_guard<std::mutex> lock(mu_);
    KillLocked();
  }

  [[nodiscard]] long Pid() const override { return pid_; }

  // Reads whichever of the two separate pipes has data; `which` is 1 or 2,
  // or 0 once both have ended.
  util::Result<std::size_t> ReadEither(char* buf, std::size_t n, int& which) {
    for (;;) {
      PipeReader* readers[2] = {&out_, &err_};
      HANDLE waits[2];
      int map[2];
      DWORD count = 0;
      for (int i = 0; i < 2; ++i) {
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
        which = 0;
        return std::size_t{0};
      }
      const DWORD w = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
      if (w >= WAIT_OBJECT_0 + count) {
        return util::Error::New("read output: " +
                                win::ErrorText(::GetLastError()));
      }
      const int i = map[w - WAIT_OBJECT_0];
      auto got = readers[i]->Complete();
      if (!got) {
        return got.error();
      }
      if (*got == 0) {
        continue;
      }
      // The pipe buffer is as large as any caller's; hand over all of it.
      const std::size_t take = std::min(n, *got);
      std::memcpy(buf, readers[i]->data(), take);
      which = i + 1;
      return take;
    }
  }

  void WatchContext(const util::Context& ctx) {
    ctx_ = ctx;
    registration_ = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      if (!waited_) {
        canceled_ = true;
        KillLocked();
      }
    });
  }

  [[nodiscard]] std::optional<util::Error> ContextErr() const {
    return ctx_.Err();
  }

 private:
  void KillLocked() {
    if (!process_.valid()) {
      return;
    }
    killed_ = true;
    if (job_.valid()) {
      ::TerminateJobObject(job_.get(), kKilledExitCode);
    } else if (!waited_) {
      ::TerminateProcess(process_.get(), kKilledExitCode);
    }
  }

  Handle job_;
  Handle process_;
  long pid_ = -1;
  PipeReader out_;
  PipeReader err_;
  std::size_t offset_ = 0;
  std::size_t avail_ = 0;
  Handle stop_;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  bool waited_ = false;
  bool killed_ = false;
  bool canceled_ = false;
  util::Context ctx_;
  util::Context::Registration registration_;
};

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

util::Status WinProcess::Spawn(const util::Context& ctx,
                               const ProcessOptions& opts,
                               Wiring wiring) {
  if (opts.argv.empty()) {
    return util::Error::New("start: no program given");
  }
  if (auto err = ctx.Err()) {
    return util::Errorf("start: %w", *err);
  }
  // Like the shell: a bare name is searched on PATH, a name without an
  // extension gets one from PATHEXT.
  auto found = LookPath(opts.argv[0]);
  if (!found) {
    return found.error();
  }
  std::string program = *found;
  std::string arg0 = opts.argv[0];
  bool via_cmd = false;
  if (IsBatchFile(program)) {
    if (auto exe = ShimmedExecutable(program)) {
      program = *exe;
      arg0 = *exe;
    } else {
      via_cmd = true;
    }
  }

  std::wstring app;
  std::wstring line;
  if (via_cmd) {
    // CreateProcess runs batch files through cmd.exe anyway, but then quotes
    // the line by cmd's rules, not the C runtime's; build that line here.
    // /d skips AutoRun commands, /v:off keeps ! literal, /s /c takes the
    // rest between the outer quotes as it is.
    app = SystemCmd();
    line = L"cmd.exe /d /e:on /v:off /s /c \"\"" + Widen(program) + L"\"";
    for (std::size_t i = 1; i < opts.argv.size(); ++i) {
      line.push_back(L' ');
      if (auto st = AppendBatchArg(line, Widen(opts.argv[i])); !st) {
        return st.error().Wrap("fork/exec " + program);
      }
    }
    line.push_back(L'"');
  } else {
    app = Widen(program);
    AppendQuotedArg(line, Widen(arg0));
    for (std::size_t i = 1; i < opts.argv.size(); ++i) {
      line.push_back(L' ');
      AppendQuotedArg(line, Widen(opts.argv[i]));
    }
  }

  stop_ = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_.valid()) {
    return util::Error::New("pipe: " + win::ErrorText(::GetLastError()));
  }

  // The child's three standard handles.
  Handle child_in;
  Handle child_out;
  Handle child_err;
  child_in = opts.inherit_stdin ? InheritableStd(STD_INPUT_HANDLE)
                                : OpenNul(GENERIC_READ);
  switch (wiring) {
    case Wiring::kMerged:
      if (auto st = out_.Create(child_out); !st) {
        return st;
      }
      break;
    case Wiring::kStdoutOnly:
      if (auto st = out_.Create(child_out); !st) {
        return st;
      }
      child_err = OpenNul(GENERIC_WRITE);
      break;
    case Wiring::kSeparate:
      if (auto st = out_.Create(child_out); !st) {
        return st;
      }
      if (auto st = err_.Create(child_err); !st) {
        return st;
      }
      break;
    case Wiring::kInherit:
      child_out = InheritableStd(STD_OUTPUT_HANDLE);
      child_err = InheritableStd(STD_ERROR_HANDLE);
      break;
  }
  const HANDLE err_handle =
      wiring == Wiring::kMerged ? child_out.get() : child_err.get();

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
  if (!opts.extra_env.empty()) {
    env = BuildEnvBlock(opts.extra_env);
  }
  const std::wstring dir = Widen(opts.dir);
  PROCESS_INFORMATION pi{};
  const BOOL ok = ::CreateProcessW(app.c_str(),
                                   line.data(),
                                   nullptr,
                                   nullptr,
                                   inherit.empty() ? FALSE : TRUE,
                                   flags,
                                   env.empty() ? nullptr : env.data(),
                                   dir.empty() ? nullptr : dir.c_str(),
                                   &si.StartupInfo,
                                   &pi);
  const DWORD create_err = ::GetLastError();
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
  process_ = Handle(pi.hProcess);
  pid_ = static_cast<long>(pi.dwProcessId);

  // A job ends the child with everything it started when we kill it, and
  // when we go away (KILL_ON_JOB_CLOSE). A child that shares our group (a
  // restarted copy of this program) stays outside: it must outlive us if we
  // are ended, as on POSIX. Should the job fail (an outer job that forbids
  // nesting), the child itself is still killed.
  if (opts.own_group) {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job.valid() &&
        ::SetInformationJobObject(job.get(),
                                  JobObjectExtendedLimitInformation,
                                  &limits,
                                  sizeof limits) &&
        ::AssignProcessToJobObject(job.get(), process_.get())) {
      job_ = std::move(job);
    }
  }
  ::ResumeThread(thread.get());
  // Our copies of the child's ends go now, so that end of output comes when
  // the child (and whatever inherited them) closes them.
  child_in.Close();
  child_out.Close();
  child_err.Close();
  WatchContext(ctx);
  return util::Ok();
}

util::Result<std::unique_ptr<WinProcess>> StartWired(const util::Context& ctx,
                                                     const ProcessOptions& opts,
                                                     Wiring wiring) {
  auto proc = std::make_unique<WinProcess>();
  if (auto st = proc->Spawn(ctx, opts, wiring); !st) {
    return st.error();
  }
  return proc;
}

}  // namespace

util::Status ExitError(const ExitStatus& status,
                       const std::optional<util::Error>& ctx_err) {
  if (status.Success()) {
    return util::Ok();
  }
  if (status.signal == 0) {
    return util::Errorf("exit status %d", status.code);
  }
  // Windows has no signals; the one way a status gets here is our own kill,
  // worded as on POSIX so that callers and logs read the same.
  if (status.canceled && ctx_err) {
    return util::Errorf("signal: killed (%w)", *ctx_err);
  }
  return util::Error::New("signal: killed");
}

util::Result<std::unique_ptr<Process>> Process::Start(
    const util::Context& ctx, const ProcessOptions& opts) {
  auto proc = StartWired(
      ctx,
      opts,
      opts.output == OutputMode::kInherit ? Wiring::kInherit : Wiring::kMerged);
  if (!proc) {
    return proc.error();
  }
  return std::unique_ptr<Process>(std::move(*proc));
}

util::Result<std::string> LookPath(const std::string& name) {
  const std::vector<std::string> exts = ExecutableExtensions();
  if (HasPathSeparator(name)) {
    if (auto found = FindExecutable(name, exts)) {
      return *found;
    }
    return util::Errorf("exec: %q: executable file not found", name);
  }
  if (!name.empty()) {
    const std::string path_env = win::Getenv(L"PATH");
    std::string_view rest = path_env;
    while (true) {
      const auto semi = rest.find(';');
      std::string dir(rest.substr(0, semi));
      // A quoted entry ("C:\Program Files\x") is the folder inside quotes.
      dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
      // Relative entries would make the result depend on the working
      // directory; they are not searched (nor is the current folder, unlike
      // the command prompt).
      if (IsAbsolute(dir)) {
        if (!IsSeparator(dir.back())) {
          dir += '\\';
        }
        if (auto found = FindExecutable(dir + name, exts)) {
          return *found;
        }
      }
      if (semi == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(semi + 1);
    }
  }
  return util::Errorf("exec: %q: executable file not found in %%PATH%%", name);
}

util::Result<std::string> RunCapture(const util::Context& ctx,
                                     const std::vector<std::string>& argv,
                                     std::chrono::nanoseconds timeout) {
  // A probe's output is small; more than this is read and dropped so a
  // chatty program cannot grow our memory.
  constexpr std::size_t kMaxCapture = 1 << 20;
  auto limited = util::WithTimeout(ctx, timeout);
  ProcessOptions opts;
  opts.argv = argv;
  auto proc = StartWired(limited.ctx, opts, Wiring::kStdoutOnly);
  if (!proc) {
    return proc.error();
  }
  // A descendant that keeps the pipe open must not hold us past the limit.
  WinProcess* raw = proc->get();
  auto stop = limited.ctx.OnDone([raw] { raw->StopReading(); });
  std::string out;
  char buf[4096];
  for (;;) {
    auto got = (*proc)->Read(buf, sizeof buf);
    if (!got || *got == 0) {
      break;
    }
    if (out.size() < kMaxCapture) {
      out.append(buf, std::min(*got, kMaxCapture - out.size()));
    }
  }
  auto status = (*proc)->Wait();
  if (!status) {
    return status.error();
  }
  if (auto err = ExitError(*status, (*proc)->ContextErr()); !err) {
    return err.error();
  }
  return out;
}

TeeResult RunTee(const util::Context& ctx,
                 const std::vector<std::string>& argv,
                 const std::function<void(std::string_view)>& on_out,
                 const std::function<void(std::string_view)>& on_err) {
  TeeResult result;
  ProcessOptions opts;
  opts.argv = argv;
  auto proc = StartWired(ctx, opts, Wiring::kSeparate);
  if (!proc) {
    result.status = proc.error();
    return result;
  }
  char buf[16384];
  for (;;) {
    int which = 0;
    auto got = (*proc)->ReadEither(buf, sizeof buf, which);
    if (!got || which == 0) {
      break;
    }
    const std::string_view piece(buf, *got);
    result.output.append(piece);
    const auto& fn = which == 1 ? on_out : on_err;
    if (fn) {
      fn(piece);
    }
  }
  auto status = (*proc)->Wait();
  if (!status) {
    result.status = status.error();
  } else {
    result.status = ExitError(*status, (*proc)->ContextErr());
  }
  return result;
}

}  // namespace pm::platform

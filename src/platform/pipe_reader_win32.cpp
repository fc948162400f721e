/*
 * Carries a child's output to the parent through a single-instance named pipe with at most one
 * overlapped read in flight. The cycle is Issue, a wait on the event, Complete, then Take until
 * nothing is left; Issue starts nothing while a read is pending or bytes remain, so untaken data
 * in buf is not overwritten. The end of the pipe is recorded in eof and returned as success, not
 * as an error.
 */
#include "platform/pipe_reader_win32.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace pm::platform::win {
namespace {

// Once the writing side is closed and drained, a read fails with an error such as these; that is
// the normal end of output.
bool IsPipeEnd(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

util::Status PipeReader::Create(Handle& child_end) {
  // A named pipe, since anonymous ones cannot be read with overlapped I/O.
  static std::atomic<unsigned long> counter{0};
  // The process id and the counter keep names apart between processes and between pipes of one
  // process; creation fails if the name already exists.
  const std::wstring name = L"\\\\.\\pipe\\pm-client-" +
                            std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(counter.fetch_add(1));
  pipe = Handle(::CreateNamedPipeW(name.c_str(),
                                   PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                       FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE |
                                       PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   1,
                                   0,
                                   64 * 1024,
                                   0,
                                   nullptr));
  if (!pipe.valid()) {
    return util::Error::New("pipe: " + ErrorText(::GetLastError()));
  }
  // Manual reset, so the event stays set after a wait until Issue clears it for the next read.
  readDone = Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!readDone.valid()) {
    return util::Error::New("pipe: " + ErrorText(::GetLastError()));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  child_end = Handle(::CreateFileW(
      name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr));
  if (!child_end.valid()) {
    return util::Error::New("pipe: " + ErrorText(::GetLastError()));
  }
  return util::Ok();
}

util::Status PipeReader::Issue() {
  if (pending || avail > 0 || !Open()) {
    return util::Ok();
  }
  ::ResetEvent(readDone.get());
  overlapped = OVERLAPPED{};
  overlapped.hEvent = readDone.get();
  if (!::ReadFile(pipe.get(), buf, sizeof buf, nullptr, &overlapped)) {
    const DWORD err = ::GetLastError();
    if (IsPipeEnd(err)) {
      eof = true;
      return util::Ok();
    }
    if (err != ERROR_IO_PENDING) {
      return util::Error::New("read output: " + ErrorText(err));
    }
  }
  // Completed at once or later: the event is set either way.
  pending = true;
  return util::Ok();
}

util::Status PipeReader::Complete() {
  DWORD got = 0;
  pending = false;
  // FALSE means no waiting, so the event must already be set; a read still running would come back
  // as an error.
  if (!::GetOverlappedResult(pipe.get(), &overlapped, &got, FALSE)) {
    const DWORD err = ::GetLastError();
    if (IsPipeEnd(err) || err == ERROR_OPERATION_ABORTED) {
      eof = true;
      return util::Ok();
    }
    return util::Error::New("read output: " + ErrorText(err));
  }
  offset = 0;
  avail = got;
  return util::Ok();
}

std::size_t PipeReader::Take(char* out, std::size_t n) {
  const std::size_t take = std::min(n, avail);
  std::memcpy(out, buf + offset, take);
  offset += take;
  avail -= take;
  return take;
}

void PipeReader::Cancel() {
  if (pending) {
    // CancelIoEx only asks for the stop. The waiting call after it holds until the system has
    // finished with buf and overlapped, which are members and may be about to go.
    DWORD got = 0;
    ::CancelIoEx(pipe.get(), &overlapped);
    ::GetOverlappedResult(pipe.get(), &overlapped, &got, TRUE);
    pending = false;
  }
}

}  // namespace pm::platform::win

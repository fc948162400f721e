#pragma once

// Private to the *_win32.cpp files of this folder: the reading end of a
// child's output pipe.

#include "platform/windows_support.hpp"
#include "util/result.hpp"

#include <cstddef>

namespace pm::platform::win {

// The read end of a pipe, read with overlapped I/O so that a wait for output
// can also wait for a stop request, and two pipes can be read at once. The
// child's end is an ordinary synchronous handle. One thread at a time.
class PipeReader {
 public:
  PipeReader() = default;
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;
  // Stops an outstanding read before its buffer goes.
  ~PipeReader() { Cancel(); }

  // Creates the pipe; `child_end` receives the inheritable write end.
  util::Status Create(Handle& child_end);

  // True while the pipe exists and has not ended.
  [[nodiscard]] bool Open() const { return pipe.valid() && !eof; }
  // Set when a read started by Issue completes.
  [[nodiscard]] HANDLE Event() const { return readDone.get(); }

  // Starts a read unless one is outstanding, the pipe has ended or bytes of
  // the last read are still to be taken. Completion sets Event().
  util::Status Issue();
  // Collects the read that Event() reported, for Take to hand out. An end
  // of the pipe shows in Open().
  util::Status Complete();
  // Bytes of the last completed read not yet taken.
  [[nodiscard]] std::size_t Available() const { return avail; }
  // Copies up to `n` of them to `out`; how many.
  std::size_t Take(char* out, std::size_t n);

  // Cancels an outstanding read and waits until it has stopped.
  void Cancel();

 private:
  Handle pipe;
  Handle readDone;
  OVERLAPPED overlapped{};
  bool pending = false;
  bool eof = false;
  std::size_t offset = 0;
  std::size_t avail = 0;
  char buf[16384];
};

}  // namespace pm::platform::win

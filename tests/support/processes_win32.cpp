#include "support/processes.hpp"

#include <windows.h>

namespace pm::test {

bool ProcessGone(long pid, std::chrono::milliseconds limit) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) {
    return true;
  }
  const DWORD w = ::WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  ::CloseHandle(h);
  return w == WAIT_OBJECT_0;
}

}  // namespace pm::test

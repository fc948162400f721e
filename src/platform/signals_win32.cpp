#include "platform/signals.hpp"
#include "platform/windows_support.hpp"
#include "util/assert.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pm::platform {
namespace {

// Events of the live SignalContext, or null. The console runs the handler on
// a thread of its own; the handler only sets an event, like the POSIX
// handler writes its one byte.
std::atomic<HANDLE> g_signal_event{nullptr};
// Set when the live SignalContext goes away: a close, log-off or shutdown
// handler waits for it, since the system ends the process as soon as such a
// handler returns and the program needs the time to close its runs.
std::atomic<HANDLE> g_released_event{nullptr};
std::atomic<bool> g_interrupt_ignored{false};
// The console event that came first, for SignalName; -1: none yet.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<long> g_first_event{-1};

bool IsInterrupt(DWORD type) {
  return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT;
}

BOOL WINAPI OnConsoleEvent(DWORD type) {
  if (IsInterrupt(type) && g_interrupt_ignored.load()) {
    return TRUE;
  }
  HANDLE signal = g_signal_event.load();
  if (signal == nullptr) {
    return FALSE;  // the next handler, finally the default (exit)
  }
  long none = -1;
  g_first_event.compare_exchange_strong(none, static_cast<long>(type));
  ::SetEvent(signal);
  if (!IsInterrupt(type)) {
    // The system ends the process when this returns, or after its own
    // time-out (5 s for a closed console, more at shutdown) at the latest.
    HANDLE released = g_released_event.load();
    if (released != nullptr) {
      ::WaitForSingleObject(released, INFINITE);
    }
  }
  return TRUE;
}

// Swallows the interrupt for the rest of the process. A handler rather than
// SetConsoleCtrlHandler(nullptr, TRUE): that flag is inherited by children,
// and a restarted copy of the program must still hear Ctrl+C.
BOOL WINAPI OnIgnoredInterrupt(DWORD type) { return IsInterrupt(type); }

}  // namespace

struct SignalContext::Impl {
  explicit Impl(const util::Context& parent) : ctx(util::WithCancel(parent)) {}
  util::CancelableContext ctx;
  win::Handle signal_event;    // auto-reset: one wake-up per signal
  win::Handle stop_event;      // manual-reset: the watcher ends
  win::Handle released_event;  // manual-reset: blocked handlers may return
  std::atomic<bool> signalled{false};
  std::thread watcher;
};

SignalContext::SignalContext(const util::Context& parent)
    : impl(std::make_unique<Impl>(parent)) {
  impl->signal_event =
      win::Handle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  impl->stop_event = win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  impl->released_event =
      win::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // Without events there is no safe way to hear signals: a broken process,
  // not a user error.
  if (!impl->signal_event.valid() || !impl->stop_event.valid() ||
      !impl->released_event.valid()) {
    std::fputs("pm-client: cannot create signal events\n", stderr);
    std::abort();
  }
  g_released_event.store(impl->released_event.get());
  g_first_event.store(-1);
  HANDLE previous = g_signal_event.exchange(impl->signal_event.get());
  PM_ASSERT(previous == nullptr && "only one SignalContext may be alive");

  impl->watcher = std::thread([state = impl.get()] {
    HANDLE waits[2] = {state->stop_event.get(), state->signal_event.get()};
    for (;;) {
      const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) {
        return;
      }
      // First signal cancels; later ones are absorbed.
      if (!state->signalled.exchange(true)) {
        state->ctx.cancel();
      }
    }
  });
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

SignalContext::~SignalContext() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  g_signal_event.store(nullptr);
  ::SetEvent(impl->stop_event.get());
  impl->watcher.join();
  // A handler blocked on a close event may now return and let the system end
  // the process; the program's own work is done.
  ::SetEvent(impl->released_event.get());
  // The event stays open (one handle, left on purpose): a handler may still
  // be about to wait on it.
  g_released_event.store(nullptr);
  impl->released_event.Release();
}

const util::Context& SignalContext::context() const { return impl->ctx.ctx; }

bool SignalContext::Signalled() const { return impl->signalled.load(); }

std::string SignalContext::SignalName() const {
  if (!impl->signalled.load()) {
    return "";
  }
  switch (g_first_event.load()) {
    case CTRL_C_EVENT:
      return "Ctrl+C";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break";
    case CTRL_CLOSE_EVENT:
      return "console close";
    case CTRL_LOGOFF_EVENT:
      return "log-off";
    case CTRL_SHUTDOWN_EVENT:
      return "shutdown";
    default:
      return "a console event";
  }
}

void IgnoreInterrupt() {
  if (!g_interrupt_ignored.exchange(true)) {
    ::SetConsoleCtrlHandler(OnIgnoredInterrupt, TRUE);
  }
}

}  // namespace pm::platform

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
// Set with the signal event for a close, log-off or shutdown: the system
// ends the process seconds later, so the work is stopped now, not drained.
std::atomic<bool> g_closing{false};
// Set when the live SignalContext goes away: a close, log-off or shutdown
// handler waits for it, since the system ends the process as soon as such a
// handler returns and the program needs the time to close its runs.
std::atomic<HANDLE> g_released_event{nullptr};
std::atomic<bool> g_interrupt_ignored{false};
// The latest console event, for SignalName; -1: none yet.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<long> g_last_event{-1};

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
  g_last_event.store(static_cast<long>(type));
  if (!IsInterrupt(type)) {
    g_closing.store(true);
  }
  ::ReleaseSemaphore(signal, 1, nullptr);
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
  Impl(const util::Context& parent, StopMode stop_mode)
      : mode(stop_mode),
        ctx(util::WithCancel(parent)),
        drain(util::WithCancel(ctx.ctx)) {}
  // One console event (`type`) has arrived.
  void heard(bool closing, long type) {
    signalled.store(true);
    if (closing || mode == StopMode::kCancel) {
      stopNow(type);
      return;
    }
    switch (++stops) {
      case 1:
        named.store(type);
        drain.cancel();
        break;
      case 2:
        stopNow(type);
        break;
      default:
        // The user asked three times: no closing work is waited for. The
        // harnesses' job object ends them with us; the lock holds a dead
        // process id and is taken over at the next start.
        std::_Exit(1);
    }
  }
  // Cancels the work, naming `type` as what stopped it unless another event
  // already did.
  void stopNow(long type) {
    if (!ctx.ctx.Done()) {
      named.store(type);
    }
    ctx.cancel();
  }
  const StopMode mode;
  util::CancelableContext ctx;
  util::CancelableContext drain;
  int stops = 0;  // the watcher's alone
  // A semaphore: signals in quick succession each count, as stages do.
  win::Handle signal_event;
  win::Handle stop_event;      // manual-reset: the watcher ends
  win::Handle released_event;  // manual-reset: blocked handlers may return
  std::atomic<bool> signalled{false};
  // The event that stopped the work, else the one that began the drain;
  // -1: none yet.
  std::atomic<long> named{-1};
  std::thread watcher;
};

SignalContext::SignalContext(const util::Context& parent, StopMode mode)
    : impl(std::make_unique<Impl>(parent, mode)) {
  impl->signal_event = win::Handle(::CreateSemaphoreW(nullptr, 0, 64, nullptr));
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
  g_last_event.store(-1);
  HANDLE previous = g_signal_event.exchange(impl->signal_event.get());
  PM_ASSERT(previous == nullptr && "only one SignalContext may be alive");

  impl->watcher = std::thread([state = impl.get()] {
    HANDLE waits[2] = {state->stop_event.get(), state->signal_event.get()};
    for (;;) {
      const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) {
        return;
      }
      state->heard(g_closing.load(), g_last_event.load());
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

const util::Context& SignalContext::draining() const { return impl->drain.ctx; }

bool SignalContext::Signalled() const { return impl->signalled.load(); }

std::string SignalContext::SignalName() const {
  if (!impl->signalled.load()) {
    return "";
  }
  switch (impl->named.load()) {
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

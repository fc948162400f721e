#include "platform/signals.hpp"
#include "util/assert.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace pm::platform {
namespace {

// Write end of the self-pipe of the live SignalContext, or -1. The handler
// only writes one byte to it: the one thing a handler may safely do. A
// handler reaches nothing but globals.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<int> g_wake_fd{-1};
// Set by IgnoreInterrupt: like the signal dispositions it stands beside, it
// holds for the whole process.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<bool> g_interrupt_ignored{false};

// The handler writes the signal's number (all below 32); this byte ends the
// watcher.
constexpr char kStopByte = 'q';

extern "C" void OnSignal(int signo) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  if (fd >= 0) {
    const char b = static_cast<char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

// Does nothing: unlike SIG_IGN, a caught signal is reset to its default by
// exec, so a child started after IgnoreInterrupt still obeys Ctrl+C.
extern "C" void OnIgnoredInterrupt(int /*signo*/) {}

void Install(int signo, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(signo, &sa, old);
}

}  // namespace

struct SignalContext::Impl {
  Impl(const util::Context& parent, StopMode stop_mode)
      : mode(stop_mode),
        ctx(util::WithCancel(parent)),
        drain(util::WithCancel(ctx.ctx)) {}
  // One stop signal (`signo`) has arrived.
  void heard(int signo) {
    signalled.store(true);
    if (signo == SIGQUIT || mode == StopMode::kCancel) {
      stopNow(signo);
      return;
    }
    switch (++stops) {
      case 1:
        named.store(signo);
        drain.cancel();
        break;
      case 2:
        stopNow(signo);
        break;
      default:
        // The user asked three times: no closing work is waited for. The
        // harnesses die with us (parent-death signal), the lock holds a
        // dead process id and is taken over at the next start.
        std::_Exit(1);
    }
  }
  // Cancels the work, naming `signo` as what stopped it unless another
  // signal already did.
  void stopNow(int signo) {
    if (!ctx.ctx.Done()) {
      named.store(signo);
    }
    ctx.cancel();
  }
  const StopMode mode;
  util::CancelableContext ctx;
  util::CancelableContext drain;
  int stops = 0;  // the watcher's alone
  int pipe_read = -1;
  int pipe_write = -1;
  struct sigaction old_int {};
  struct sigaction old_term {};
  struct sigaction old_hup {};
  struct sigaction old_quit {};
  std::atomic<bool> signalled{false};
  // The signal that stopped the work, else the one that began the drain.
  std::atomic<int> named{0};
  std::thread watcher;
};

SignalContext::SignalContext(const util::Context& parent, StopMode mode)
    : impl(std::make_unique<Impl>(parent, mode)) {
  int fds[2];
  // Without a pipe there is no safe way to hear signals: a broken process,
  // not a user error.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::perror("pm-client: signal pipe");
    std::abort();
  }
  impl->pipe_read = fds[0];
  impl->pipe_write = fds[1];
  // The handler must never block: a full pipe already holds a wake-up.
  ::fcntl(impl->pipe_write, F_SETFL, O_NONBLOCK);
  const int previous = g_wake_fd.exchange(impl->pipe_write);
  PM_ASSERT(previous == -1 && "only one SignalContext may be alive");

  impl->watcher = std::thread([state = impl.get()] {
    for (;;) {
      char b = 0;
      const ssize_t n = ::read(state->pipe_read, &b, 1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0 || b == kStopByte) {
        return;
      }
      state->heard(b);
    }
  });

  if (!g_interrupt_ignored.load()) {
    Install(SIGINT, OnSignal, &impl->old_int);
  }
  Install(SIGTERM, OnSignal, &impl->old_term);
  // A closed terminal or a service manager's hang-up is a stop like any
  // other: without this the default action ends us with the harness, the
  // token file, the open run and the lock left behind.
  Install(SIGHUP, OnSignal, &impl->old_hup);
  // Stop now: the runs are closed as at a second stop signal, rather than
  // the default core dump leaving them open.
  Install(SIGQUIT, OnSignal, &impl->old_quit);
}

SignalContext::~SignalContext() {
  if (g_interrupt_ignored.load()) {
    // IgnoreInterrupt holds for the rest of the process.
    Install(SIGINT, OnIgnoredInterrupt, nullptr);
  } else {
    ::sigaction(SIGINT, &impl->old_int, nullptr);
  }
  ::sigaction(SIGTERM, &impl->old_term, nullptr);
  ::sigaction(SIGHUP, &impl->old_hup, nullptr);
  ::sigaction(SIGQUIT, &impl->old_quit, nullptr);
  g_wake_fd.store(-1);
  const char b = kStopByte;
  // The stop byte may wait behind signal bytes; the reader drains them first.
  while (::write(impl->pipe_write, &b, 1) < 0 && errno == EAGAIN) {
    std::this_thread::yield();
  }
  impl->watcher.join();
  ::close(impl->pipe_read);
  ::close(impl->pipe_write);
}

const util::Context& SignalContext::context() const { return impl->ctx.ctx; }

const util::Context& SignalContext::draining() const { return impl->drain.ctx; }

bool SignalContext::Signalled() const { return impl->signalled.load(); }

std::string SignalContext::SignalName() const {
  switch (impl->named.load()) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    case 0:
      return "";
    default:
      return "a signal";
  }
}

void IgnoreInterrupt() {
  g_interrupt_ignored.store(true);
  Install(SIGINT, OnIgnoredInterrupt, nullptr);
}

}  // namespace pm::platform

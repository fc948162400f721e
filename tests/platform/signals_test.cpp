#include "platform/signals.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace pm::platform {
namespace {

using namespace std::chrono_literals;

void (*HandlerOf(int signo))(int) {
  struct sigaction sa {};
  ::sigaction(signo, nullptr, &sa);
  return sa.sa_handler;
}

// Waits for a child with a generous limit; -1 when it did not end.
int WaitStatus(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return status;
    }
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

TEST(SignalsTest, FirstSignalCancelsLaterOnesAreAbsorbed) {
  // A test started in the background may begin with SIGINT ignored; what
  // counts is that the starting state comes back.
  const auto int_before = HandlerOf(SIGINT);
  const auto term_before = HandlerOf(SIGTERM);
  {
    SignalContext signals{util::Context()};
    EXPECT_FALSE(signals.context().Done());
    EXPECT_FALSE(signals.Signalled());

    ASSERT_EQ(::raise(SIGINT), 0);
    // Wait returns once the watcher has cancelled.
    EXPECT_FALSE(signals.context().WaitFor(30s));
    EXPECT_TRUE(signals.Signalled());
    ASSERT_TRUE(signals.context().Err().has_value());
    EXPECT_TRUE(util::Is(*signals.context().Err(), util::kErrCanceled));

    // Later signals must not end the process.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(signals.context().Done());
  }
  // The previous handling is back.
  EXPECT_EQ(HandlerOf(SIGINT), int_before);
  EXPECT_EQ(HandlerOf(SIGTERM), term_before);
}

// A service manager's stop and a closed terminal end the work like Ctrl+C,
// and the previous handling comes back afterwards.
class StopSignalTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalTest, Cancels) {
  const int signo = GetParam();
  const auto before = HandlerOf(signo);
  {
    SignalContext signals{util::Context()};
    ASSERT_EQ(::raise(signo), 0);
    EXPECT_FALSE(signals.context().WaitFor(30s));
    EXPECT_TRUE(signals.Signalled());
  }
  EXPECT_EQ(HandlerOf(signo), before);
}

INSTANTIATE_TEST_SUITE_P(Signals,
                         StopSignalTest,
                         ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& param_info) {
                           return param_info.param == SIGTERM ? "Term"
                                                              : "Hangup";
                         });

TEST(SignalsTest, ContextEndsWithItsParent) {
  auto parent = util::WithCancel(util::Context());
  SignalContext signals{parent.ctx};
  parent.cancel();
  EXPECT_TRUE(signals.context().Done());
  EXPECT_FALSE(signals.Signalled());
}

TEST(SignalsTest, HearsInterruptEvenWhenStartedIgnoringIt) {
  // A program started in the background by a shell begins with SIGINT
  // ignored; an explicit interrupt must still stop the run.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    bool cancelled = false;
    {
      SignalContext signals{util::Context()};
      ::raise(SIGINT);
      cancelled = !signals.context().WaitFor(30s);
    }
    if (!cancelled) {
      ::_exit(3);
    }
    ::_exit(HandlerOf(SIGINT) == SIG_IGN ? 0 : 4);
  }
  const int status = WaitStatus(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalsTest, IgnoredInterruptSparesUsButNotAChild) {
  // Runs in a child process: the setting lasts for the rest of the process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      SignalContext signals{util::Context()};
      IgnoreInterrupt();
      ::raise(SIGINT);
      if (signals.context().WaitFor(200ms) == false) {
        ::_exit(3);  // the interrupt still cancelled
      }
    }
    // Still ignored after the SignalContext has gone.
    ::raise(SIGINT);
    // A program started now obeys the interrupt again.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(200'000);
    ::kill(grandchild, SIGINT);
    int status = 0;
    ::waitpid(grandchild, &status, 0);
    ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT ? 0 : 4);
  }
  const int status = WaitStatus(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SignalsTest, DrainModeStopsInStages) {
  // In a child: the third signal ends the process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SignalContext signals{util::Context(), StopMode::kDrain};
    ::raise(SIGTERM);
    if (signals.draining().WaitFor(30s) || signals.context().Done()) {
      ::_exit(3);  // the first signal did not drain, or stopped at once
    }
    ::raise(SIGINT);
    if (signals.context().WaitFor(30s)) {
      ::_exit(4);  // the second did not stop
    }
    ::raise(SIGHUP);
    ::sleep(30);  // the third ends the process with status 1
    ::_exit(5);
  }
  const int status = WaitStatus(pid);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(SignalsTest, QuitStopsAtOnceInEitherMode) {
  for (const StopMode mode : {StopMode::kDrain, StopMode::kCancel}) {
    const auto before = HandlerOf(SIGQUIT);
    {
      SignalContext signals{util::Context(), mode};
      ASSERT_EQ(::raise(SIGQUIT), 0);
      EXPECT_FALSE(signals.context().WaitFor(30s));
      EXPECT_TRUE(signals.draining().Done());
    }
    EXPECT_EQ(HandlerOf(SIGQUIT), before);
  }
}

TEST(SignalsTest, CancelModeEndsBothAtTheFirstSignal) {
  SignalContext signals{util::Context(), StopMode::kCancel};
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_FALSE(signals.context().WaitFor(30s));
  EXPECT_TRUE(signals.draining().Done());
}

}  // namespace
}  // namespace pm::platform

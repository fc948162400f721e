#include "util/context.hpp"

#include "util/clock.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace pm::util {
namespace detail {

struct ContextState {
  std::stop_source source;
  std::atomic<const ErrorKind*> err{nullptr};
  std::optional<Context::Clock::time_point> deadline;
  // Links this state to its parent's cancellation; owned here, so the parent
  // never keeps a child alive.
  std::unique_ptr<std::stop_callback<std::function<void()>>> parent_link;

  void Cancel(const ErrorKind* kind) {
    const ErrorKind* expected = nullptr;
    // The error is published before the stop request, so whoever sees the stop
    // also sees why.
    if (err.compare_exchange_strong(expected, kind)) {
      source.request_stop();
    }
  }
};

}  // namespace detail

namespace {

using detail::ContextState;

// One thread fires every deadline of the steady clock. Entries hold weak
// references, so an abandoned context costs only a queue slot until its
// time comes.
class DeadlineTimer {
 public:
  // Never destroyed, so its thread simply ends with the process. Joining it
  // from an exit handler can deadlock on Windows: the thread's first wait
  // on its stop token registers an exit handler of its own, which waits for
  // the C runtime's exit lock that the exiting thread holds.
  static DeadlineTimer& Get() {
    // Made once and never deleted, as said above.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory,cppcoreguidelines-avoid-non-const-global-variables)
    static auto* const kTimer = new DeadlineTimer();
    return *kTimer;
  }

  void Add(Context::Clock::time_point when, std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      queue.push(Entry{when, std::move(fn)});
    }
    cv.notify_one();
  }

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  ~DeadlineTimer() = default;  // never runs: see Get

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::function<void()> fn;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() : thread([this](const std::stop_token& st) { run(st); }) {}

  void run(const std::stop_token& st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      if (queue.empty()) {
        cv.wait(lock, st, [&] { return !queue.empty(); });
        continue;
      }
      const auto when = queue.top().when;
      if (Context::Clock::now() < when) {
        cv.wait_until(lock, st, when, [&] {
          return !queue.empty() && queue.top().when < when;
        });
        continue;
      }
      std::function<void()> fn = queue.top().fn;
      queue.pop();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
  std::jthread thread;
};

// The deadline's end of a context: cancels it, if it is still there.
std::function<void()> Expire(const std::shared_ptr<ContextState>& state) {
  return [weak = std::weak_ptr<ContextState>(state)] {
    if (auto live = weak.lock()) {
      live->Cancel(&kErrDeadlineExceeded);
    }
  };
}

}  // namespace

void detail::RunAt(std::chrono::steady_clock::time_point when,
                   std::function<void()> fn) {
  DeadlineTimer::Get().Add(when, std::move(fn));
}

struct ContextFactory {
  // A child of `parent`, with `deadline` when it is the nearer; read on
  // `clock` when given, else on the steady clock.
  static CancelableContext Child(
      const Context& parent,
      std::optional<Context::Clock::time_point> deadline,
      const Clock* clock = nullptr) {
    auto state = std::make_shared<ContextState>();
    const std::shared_ptr<ContextState>& p = parent.state;
    state->deadline = p->deadline;
    if (deadline && (!state->deadline || *deadline < *state->deadline)) {
      state->deadline = deadline;
    }
    ContextState* self = state.get();
    state->parent_link =
        std::make_unique<std::stop_callback<std::function<void()>>>(
            p->source.get_token(),
            std::function<void()>([self, p] { self->Cancel(p->err.load()); }));
    if (deadline && state->deadline == deadline) {
      const auto now =
          clock != nullptr ? clock->Monotonic() : Context::Clock::now();
      if (now >= *deadline) {
        state->Cancel(&kErrDeadlineExceeded);
      } else if (clock != nullptr) {
        clock->At(*deadline, Expire(state));
      } else {
        DeadlineTimer::Get().Add(*deadline, Expire(state));
      }
    }
    return CancelableContext{Context(state), CancelFunc(state)};
  }
  static Context Detached() {
    return Context(std::make_shared<ContextState>());
  }
};

Context::Context() : state(std::make_shared<ContextState>()) {}

bool Context::Done() const { return state->source.stop_requested(); }

std::optional<Error> Context::Err() const {
  if (!Done()) {
    return std::nullopt;
  }
  return Error::Of(*state->err.load());
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return state->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  // A wait whose end lies beyond what the clock can count (a configured
  // interval of centuries) can never run out: wait for the end alone rather
  // than overflow now() + d.
  if (d > Clock::time_point::max() - Clock::now()) {
    Wait();
    return false;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, state->source.get_token(), d, [] { return false; });
  return !Done();
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, state->source.get_token(), [] { return false; });
}

std::stop_token Context::Token() const { return state->source.get_token(); }

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  reg.cb = std::make_unique<std::stop_callback<std::function<void()>>>(
      state->source.get_token(), std::move(fn));
  return reg;
}

void CancelFunc::operator()() const { state->Cancel(&kErrCanceled); }

CancelableContext WithCancel(const Context& parent) {
  return ContextFactory::Child(parent, std::nullopt);
}

CancelableContext WithTimeout(const Context& parent,
                              std::chrono::nanoseconds timeout) {
  return ContextFactory::Child(parent, Context::Clock::now() + timeout);
}

CancelableContext WithTimeout(const Context& parent,
                              std::chrono::nanoseconds timeout,
                              const Clock& clock) {
  return ContextFactory::Child(parent, clock.Monotonic() + timeout, &clock);
}

Context WithoutCancel(const Context& /*parent*/) {
  return ContextFactory::Detached();
}

}  // namespace pm::util

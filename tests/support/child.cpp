/*
 * Runs a program with two threads beside the caller's: one gathers its output, the other waits for
 * its end and then kills what is left of its process group. Both report through the fields guarded
 * by mu_ and wake waiters through changed_. A run is over only when exited_ and read_done_ are
 * both set, since the last output may be read after the exit is seen. Input has a mutex of its
 * own, so a write that blocks does not hold up the collecting of output.
 */
#include "support/child.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace pm::test {

std::unique_ptr<Child> Child::Start(const ChildOptions& opts) {
  std::unique_ptr<Child> child(new Child());
  // Comes before the start because the process is bound to this context, whose timeout caps the
  // child's life.
  child->life_.emplace(util::WithTimeout(util::Context(), opts.life));
  platform::ProcessOptions popts;
  popts.argv = opts.argv;
  popts.dir = opts.dir;
  if (opts.only_env) {
    // Removes our variables one by one, except those named in env, which the next loop sets or
    // removes.
    for (const std::string& name : OwnEnvironmentNames()) {
      if (opts.env.count(name) == 0) {
        popts.unset_env.push_back(name);
      }
    }
  }
  // An entry without a value removes the variable; an entry with an empty string still sets it.
  for (const auto& [name, value] : opts.env) {
    if (value) {
      popts.extra_env.emplace_back(name, *value);
    } else {
      popts.unset_env.push_back(name);
    }
  }
  popts.output = opts.separate_err ? platform::OutputMode::kSeparatePipes
                                   : platform::OutputMode::kMergedPipe;
  popts.input =
      opts.pipe_input ? platform::InputMode::kPipe : platform::InputMode::kNull;
  auto proc = platform::Process::Start(child->life_->ctx, popts);
  if (!proc) {
    ADD_FAILURE() << "start " << (opts.argv.empty() ? "" : opts.argv[0]) << ": "
                  << proc.error().Message();
    // Dropping the child here is fine: its destructor sees no proc_ and joins nothing.
    return nullptr;
  }
  child->proc_ = std::move(*proc);
  // The threads hold a plain pointer. It stays valid when the unique_ptr moves to the caller, and
  // the destructor joins both threads before the object goes.
  child->reader_ = std::thread([c = child.get()] { c->collect(); });
  child->waiter_ = std::thread([c = child.get()] { c->await(); });
  return child;
}

void Child::collect() {
  char buf[65536];
  for (;;) {
    auto got = proc_->ReadEither(buf, sizeof buf);
    if (!got || got->stream == platform::Stream::kNone) {
      break;
    }
    // Taken only after the blocking read, so that Output() and the waiting methods are not held up
    // while the child is silent.
    std::lock_guard<std::mutex> lock(mu_);
    (got->stream == platform::Stream::kError ? err_ : out_)
        .append(buf, got->size);
    changed_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  read_done_ = true;
  changed_.notify_all();
}

void Child::await() {
  auto waited = proc_->Wait();
  // What the child left running would hold its output open: the output
  // ends with the child.
  proc_->KillGroup();
  std::lock_guard<std::mutex> lock(mu_);
  if (waited) {
    status_ = *waited;
  } else {
    ADD_FAILURE() << waited.error().Message();
  }
  // Set even when waiting failed, leaving status_ empty; otherwise Wait() would block for good.
  exited_ = true;
  changed_.notify_all();
}

Child::~Child() {
  if (!proc_) {
    return;  // never started: no threads either
  }
  // The kill and the cancel come before the joins, which would otherwise last as long as the child
  // does.
  if (Running()) {
    proc_->KillGroup();
  }
  life_->cancel();
  waiter_.join();
  reader_.join();
}

void Child::Send(platform::Signal sig) { (void)proc_->Send(sig); }

void Child::SendGroup(platform::Signal sig) { (void)proc_->SendGroup(sig); }

bool Child::WriteInput(std::string_view data) {
  std::lock_guard<std::mutex> lock(input_mu_);
  return proc_->WriteInput(data).has_value();
}

void Child::CloseInput() {
  std::lock_guard<std::mutex> lock(input_mu_);
  proc_->CloseInput();
}

std::string Child::Output() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// `text` refers to out_ or err_ itself, not to a copy, so it may be read only under mu_. A `from`
// taken from an earlier output length skips matches already seen.
bool Child::waitFor(const std::string& needle,
                    const std::string& text,
                    std::chrono::milliseconds limit,
                    std::size_t from) const {
  std::unique_lock<std::mutex> lock(mu_);
  const auto seen = [&] {
    return text.size() >= from && text.find(needle, from) != std::string::npos;
  };
  // The end of the output also ends the wait, as nothing more can arrive. The text is then
  // searched once more, since the needle may have come with the last piece.
  changed_.wait_for(lock, limit, [&] { return seen() || read_done_; });
  return seen();
}

bool Child::WaitForOutput(const std::string& needle,
                          std::chrono::milliseconds limit,
                          std::size_t from) const {
  return waitFor(needle, out_, limit, from);
}

bool Child::WaitForErr(const std::string& needle,
                       std::chrono::milliseconds limit) const {
  return waitFor(needle, err_, limit, 0);
}

std::optional<platform::ExitStatus> Child::Wait(
    std::chrono::milliseconds limit) {
  {
    // The block frees mu_ before the kill; locking it again below while still holding it would
    // deadlock.
    std::unique_lock<std::mutex> lock(mu_);
    if (changed_.wait_for(lock, limit, [&] { return exited_ && read_done_; })) {
      return status_;
    }
  }
  proc_->KillGroup();
  life_->cancel();
  std::unique_lock<std::mutex> lock(mu_);
  // Has no limit of its own: it counts on the kill to end both threads' work, so that the output
  // is complete even after a timeout.
  changed_.wait(lock, [&] { return exited_ && read_done_; });
  return std::nullopt;
}

ChildResult Child::Finish(std::chrono::milliseconds limit) {
  ChildResult result;
  result.started = true;
  const auto status = Wait(limit);
  result.timed_out = !status;
  // A child ended by a signal keeps the status -1 but does not count as timed out.
  if (status && status->signal == 0) {
    result.status = status->code;
  }
  std::lock_guard<std::mutex> lock(mu_);
  result.out = out_;
  result.err = err_;
  return result;
}

bool Child::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return !exited_;
}

ChildResult RunChild(ChildOptions opts,
                     std::chrono::milliseconds limit,
                     const std::string& input) {
  opts.pipe_input = opts.pipe_input || !input.empty();
  auto child = Child::Start(opts);
  if (!child) {
    return ChildResult{};
  }
  if (opts.pipe_input) {
    // All input can be written before Finish() because the reader thread is already draining the
    // output; otherwise a child that fills its output pipe before reading would block both sides.
    // Closing the input then lets a child that reads to the end go on.
    child->WriteInput(input);
    child->CloseInput();
  }
  return child->Finish(limit);
}

}  // namespace pm::test

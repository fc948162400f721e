#include "runner/uploader.hpp"

#include <algorithm>
#include <utility>

namespace pm::runner {

std::string DroppedNote(std::size_t bytes, std::size_t bound) {
  return "[pm-client] " + std::to_string(bytes) +
         " bytes of output dropped here — the server took no activity while "
         "more than " +
         std::to_string(bound) + " bytes waited\n";
}

Uploader::Uploader(util::Context live_ctx,
                   UploadFn upload_fn,
                   std::shared_ptr<util::Logger> logger,
                   Options options)
    : live(std::move(live_ctx)),
      sending(util::WithCancel(util::WithoutCancel(live))),
      upload(std::move(upload_fn)),
      log(std::move(logger)),
      opts(options) {
  liveDone = live.OnDone([this] { wake(); });
  task = std::thread([this] { work(); });
}

Uploader::~Uploader() {
  bool finished = false;
  {
    std::lock_guard lock(mu);
    finished = finishing;
  }
  if (!finished) {
    auto over = util::WithCancel(util::Context());
    over.cancel();
    Finish(over.ctx);
  }
  // Unregistering waits for a wake() already running; mu is not held here.
  liveDone = util::Context::Registration();
  if (task.joinable()) {
    task.join();
  }
}

void Uploader::wake() {
  {
    // Taken and released so that a waiter is either asleep already or has
    // yet to test its condition, which now holds.
    std::lock_guard lock(mu);
  }
  workCv.notify_all();
  roomCv.notify_all();
}

void Uploader::warn(const util::Error& err, std::size_t held_bytes) {
  if (log) {
    log->Warn("activity append failed", {{"error", err}, {"held", held_bytes}});
  }
}

void Uploader::Enqueue(std::string batch) {
  if (batch.empty()) {
    return;
  }
  std::unique_lock lock(mu);
  if (ended) {
    warn(util::Errorf("%d bytes of activity not sent: the run's upload has "
                      "ended",
                      batch.size()),
         held);
    return;
  }
  held += batch.size();
  queue.push_back(Entry{std::move(batch)});
  workCv.notify_one();
  const std::size_t wait_past = std::min(opts.waitBytes, opts.bound);
  for (;;) {
    if (failing || finishing || ended || live.Done()) {
      // Waiting would stall the harness for as long as the server fails (or
      // for ever, once nobody sends): the oldest text goes instead.
      if (overBound()) {
        dropPastBound();
      }
      break;
    }
    if (held - noteBytes <= wait_past) {
      break;
    }
    roomCv.wait(lock);
  }
}

bool Uploader::overBound() const { return held - noteBytes > opts.bound; }

void Uploader::dropPastBound() {
  std::size_t dropped = 0;
  std::size_t at = queue.size();
  for (std::size_t i = 0; i < queue.size() && overBound();) {
    if (queue[i].dropped > 0) {
      ++i;
      continue;
    }
    if (dropped == 0) {
      at = i;
    }
    held -= queue[i].text.size();
    dropped += queue[i].text.size();
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (dropped == 0) {
    return;
  }
  // One note per stretch of dropped text: a note already next to it grows.
  Entry* note = nullptr;
  if (at > 0 && queue[at - 1].dropped > 0) {
    note = &queue[at - 1];
  } else if (at < queue.size() && queue[at].dropped > 0) {
    note = &queue[at];
  }
  if (note == nullptr) {
    note = &*queue.insert(queue.begin() + static_cast<std::ptrdiff_t>(at),
                          Entry{});
  }
  held -= note->text.size();
  noteBytes -= note->text.size();
  note->dropped += dropped;
  note->text = DroppedNote(note->dropped, opts.bound);
  held += note->text.size();
  noteBytes += note->text.size();
  const util::Error cause =
      lastError ? *lastError
                : util::Error::New("the run's uploads can no longer be sent");
  warn(util::Errorf("%d bytes of activity dropped — more than %d bytes held: "
                    "%w",
                    dropped,
                    opts.bound,
                    cause),
       held);
}

void Uploader::Finish(const util::Context& closing_ctx) {
  {
    std::lock_guard lock(mu);
    if (finishing) {
      return;
    }
    finishing = true;
    closing = closing_ctx;
  }
  workCv.notify_all();
  roomCv.notify_all();
  const auto done = closing_ctx.OnDone([this] {
    sending.cancel();
    wake();
  });
  if (task.joinable()) {
    task.join();
  }
}

void Uploader::work() {
  using Clock = util::Context::Clock;
  std::chrono::nanoseconds pause = opts.firstPause;
  std::unique_lock lock(mu);
  for (;;) {
    workCv.wait(lock, [&] { return !queue.empty() || finishing; });
    if (queue.empty()) {
      break;
    }
    // Before Finish `sending` never ends; after it, the closing context
    // bounds new attempts and `sending` ends with it for one under way.
    const util::Context ctx = finishing ? *closing : sending.ctx;
    if (ctx.Done()) {
      break;
    }
    std::string text;
    do {
      if (queue.front().dropped > 0) {
        noteBytes -= queue.front().text.size();
      }
      if (text.empty()) {
        text = std::move(queue.front().text);
      } else {
        text += queue.front().text;
      }
      queue.pop_front();
    } while (!queue.empty() &&
             text.size() + queue.front().text.size() <= opts.joinBytes);
    lock.unlock();
    api::ActivityProgress progress;
    util::Status st = upload(ctx, text, progress);
    const std::size_t appended = std::min(progress.Appended, text.size());
    lock.lock();
    held -= appended;
    if (st) {
      failing = false;
      pause = opts.firstPause;
      roomCv.notify_all();
      continue;
    }
    text.erase(0, appended);
    const bool cut_short = ctx.Done() || (finishing && closing->Done());
    const bool refused_for_good = !cut_short && api::refusedForGood(st.error());
    if (refused_for_good) {
      // Sending it again cannot pass, and everything behind it would wait
      // for ever: the refused piece goes, the rest follows at once.
      const std::size_t refused = progress.Failed == 0
                                      ? text.size()
                                      : std::min(progress.Failed, text.size());
      text.erase(0, refused);
      held -= refused;
      failing = false;
      pause = opts.firstPause;
      warn(
          util::Errorf("%d bytes of activity refused: %w", refused, st.error()),
          held);
    }
    // Kept at the head: nothing later may go before it.
    if (!text.empty()) {
      queue.push_front(Entry{std::move(text)});
    }
    roomCv.notify_all();
    if (cut_short) {
      // Cut short by the end of the closing time, not refused by the server:
      // given up below without a warning of its own.
      continue;
    }
    if (refused_for_good) {
      continue;
    }
    failing = true;
    lastError = st.error();
    dropPastBound();
    warn(st.error(), held);
    roomCv.notify_all();
    // The closing time is short: there, retry at the first pause.
    const bool was_finishing = finishing;
    const auto until = Clock::now() + (finishing ? opts.firstPause : pause);
    workCv.wait_until(
        lock, until, [&] { return ctx.Done() || finishing != was_finishing; });
    pause = std::min(pause * 2, opts.maxPause);
  }
  if (held > 0) {
    std::size_t lost = 0;
    for (const Entry& e : queue) {
      lost += e.dropped > 0 ? 0 : e.text.size();
    }
    util::Error cause = lastError ? *lastError
                        : closing && closing->Err()
                            ? *closing->Err()
                            : util::Error::New("the run's upload has ended");
    queue.clear();
    held = 0;
    noteBytes = 0;
    warn(util::Errorf("%d bytes of activity not sent: %w", lost, cause), held);
  }
  ended = true;
  roomCv.notify_all();
}

}  // namespace pm::runner

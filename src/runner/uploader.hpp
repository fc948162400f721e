#pragma once

#include "api/client.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/logger.hpp"
#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace pm::runner {

// Sends one run's activity to the server on a task of its own, strictly in
// the order it was handed over: one upload at a time, the next one only after
// the previous one has been taken or given up, so no text of the run is ever
// cut into or overtaken by another.
//
// A text the server does not take is held and sent again, in order, before
// anything later, until the run ends and its closing time is used up, when
// the failure can pass later (network failures, time-outs, 5xx, 408, 429).
// A chunk the server refuses for good (api::refusedForGood: 400, 404, 413,
// ...) is dropped with a WARN "activity append failed" that carries the
// server's error, and the uploads go on with what follows it. What is
// held, waiting or not yet sent is bounded (Options::bound): while uploads
// fail, the oldest whole batches past the bound are dropped, and one line in
// the activity says how many bytes went and why. While uploads merely run
// slowly, Enqueue waits once more than Options::waitBytes are not yet sent
// (the caller's source is held back instead of memory growing, and what is
// left when the run ends can still be sent within its closing time). Every
// failed attempt and every loss is logged as a WARN "activity append failed"
// with `error` and `held` (the bytes still held).
class Uploader {
 public:
  // Sends `text` to the run's activity under `ctx`. Sets `progress` to the
  // bytes at the start of `text` that the server took and, on failure, the
  // length of the piece that failed right after them.
  using UploadFn = std::function<util::Status(const util::Context& ctx,
                                              std::string_view text,
                                              api::ActivityProgress& progress)>;

  struct Options {
    // The most bytes held while uploads fail; past it the oldest go.
    std::size_t bound = std::size_t{8} << 20;
    // While uploads succeed, Enqueue waits as long as more than this (or
    // bound, if smaller) is not yet sent.
    std::size_t waitBytes = std::size_t{2} << 20;
    // The pause after the first failed attempt; it doubles after each further
    // failure up to maxPause and starts over after a success.
    std::chrono::nanoseconds firstPause = std::chrono::seconds(1);
    std::chrono::nanoseconds maxPause = std::chrono::seconds(30);
    // Consecutive batches waiting together are sent as one text of up to this
    // many bytes (fewer, fuller requests when the server is slow).
    std::size_t joinBytes = std::size_t{1} << 20;
  };

  // Starts the upload task. `live` is the run's context: when it ends (an
  // interrupt) the uploads go on, since the harness's last lines are the ones
  // that explain the end and a request cut off mid-way may already have been
  // appended; only Enqueue stops waiting for room. Until Finish no upload is
  // cut short; from then on they run under its context. `logger` may be null.
  Uploader(util::Context live_ctx,
           UploadFn upload_fn,
           std::shared_ptr<util::Logger> logger,
           Options options);
  Uploader(util::Context live_ctx,
           UploadFn upload_fn,
           std::shared_ptr<util::Logger> logger)
      : Uploader(std::move(live_ctx),
                 std::move(upload_fn),
                 std::move(logger),
                 Options{}) {}
  // Finishes with a context that has already ended, if Finish was not called:
  // what is still held is given up (and logged).
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Hands over one batch (empty batches are ignored); it is sent after every
  // batch handed over before it. Thread-safe; callers that must keep their
  // order must not call it at the same time. Blocks while more than
  // Options::waitBytes are not yet sent and the uploads are making progress
  // (not failing, `live` not ended, not finishing); otherwise returns at
  // once, dropping the oldest batches past Options::bound. After the upload
  // task has ended the batch is given up (and logged).
  void Enqueue(std::string batch);

  // Sends everything still held under `closing` (the run's closing work),
  // retrying failed texts until they are taken or `closing` ends; what is
  // left then is given up and logged. Blocks until the upload task has ended;
  // afterwards no upload runs. Call once, after the last Enqueue.
  void Finish(const util::Context& closing);

 private:
  struct Entry {
    std::string text;
    std::size_t dropped = 0;  // > 0: the note standing for dropped batches
  };

  void work();
  // Drops the oldest batches waiting (not the one being sent) until at most
  // bound bytes are held; one note takes their place. Requires mu.
  void dropPastBound();
  // True while more than the bound is held. Requires mu.
  [[nodiscard]] bool overBound() const;
  // Wakes every waiter; used when a context ends.
  void wake();
  void warn(const util::Error& err, std::size_t held_bytes);

  const util::Context live;
  // Uploads run under it; it ends only when the closing context does.
  const util::CancelableContext sending;
  const UploadFn upload;
  const std::shared_ptr<util::Logger> log;
  const Options opts;

  std::mutex mu;
  std::condition_variable workCv;  // the task waits for text, Finish, pauses
  std::condition_variable roomCv;  // Enqueue waits for room
  std::deque<Entry> queue;         // waiting, oldest first; guarded by mu
  // Bytes in queue and in the text being sent (which is out of the queue,
  // so never dropped); guarded by mu.
  std::size_t held = 0;
  // Bytes of the notes in queue: left out where held is held to the bound,
  // so a note never pushes out the text it follows. Guarded by mu.
  std::size_t noteBytes = 0;
  bool failing = false;                  // the latest attempt failed; mu
  bool finishing = false;                // Finish was called; mu
  bool ended = false;                    // the task has ended; mu
  std::optional<util::Context> closing;  // set by Finish; mu
  std::optional<util::Error> lastError;  // of the latest failure; mu

  util::Context::Registration liveDone;
  std::thread task;
};

// The activity line that stands for `bytes` dropped bytes.
std::string DroppedNote(std::size_t bytes, std::size_t bound);

}  // namespace pm::runner

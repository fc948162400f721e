/*
 * Checks what an uploader delivers, in which order, and what it logs when uploads are slow,
 * refused, interrupted or cut off. A test hands the uploader an in-memory server's upload function
 * and a capturing logger, queues text with Enqueue, and reads the results, usually after Finish.
 * Holding the server and waiting for a call to arrive pins an upload in flight, so that the text
 * queued next surely waits behind it. The server and the log are captured by bare pointer, so they
 * are declared before the uploader and must outlive it.
 */
#include "runner/uploader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pm::runner {
namespace {

using namespace std::chrono_literals;

// An upper bound for waits that should succeed: only a failing test takes this long.
constexpr auto kUploadPatience = 10s;

// Short pauses keep the retry tests quick.
Uploader::Options FastOptions(std::size_t bound = std::size_t{8} << 20) {
  // The default bound, 8 << 20, is 8,388,608 bytes. Options not set here, such as waitBytes, keep
  // their own defaults.
  Uploader::Options o;
  o.bound = bound;
  o.firstPause = 1ms;
  o.maxPause = 4ms;
  return o;
}

// Plays the server: appends what it takes, refuses while told to, can hold
// an upload until released, and notes overlapping uploads.
class FakeServer {
 public:
  // The order of the answers matters: a cancelled context wins over everything, then a refusal
  // that may be retried, then chunks refused for good, then success. Each answer sets progress to
  // match what went into activity_, because the uploader continues from there.
  Uploader::UploadFn Fn() {
    return [this](const util::Context& ctx,
                  std::string_view text,
                  api::ActivityProgress& progress) -> util::Status {
      // Counted before mu_ is taken, so a second upload is noticed even while the first one is
      // held.
      if (++inFlight_ > 1) {
        overlapped_ = true;
      }
      // Locking mu_ before notifying keeps the wake-up from falling between the wait's check of
      // its condition and its going to sleep. The callback takes mu_ itself, so it is registered
      // before this function locks it.
      const auto woken = ctx.OnDone([this] {
        std::lock_guard lock(mu_);
        cv_.notify_all();
      });
      std::unique_lock lock(mu_);
      // Counted before the hold, so WaitForCalls returns while the upload is still under way.
      ++calls_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !holding_ || ctx.Done(); });
      --inFlight_;
      // A cancelled upload takes nothing, even if the hold ended at the same moment.
      if (ctx.Done()) {
        return *ctx.Err();
      }
      // Refusals after taking `takeBeforeRefusing_` bytes: a batch cut
      // between chunks.
      if (refuse_ > 0) {
        --refuse_;
        // Never reports more than was offered, should the text be shorter than the bytes to take.
        progress.Appended = std::min(takeBeforeRefusing_, text.size());
        activity_.append(text.substr(0, progress.Appended));
        return util::Error::New("server refused (HTTP 503)");
      }
      // Chunks of `chunk_` bytes; the one that begins at a refused offset is
      // refused for good.
      for (std::size_t at = 0; at < text.size(); at += chunk_) {
        // The last chunk may be short. With the default chunk_ of 1 << 30 bytes, the texts of
        // these tests are a single chunk.
        const std::size_t len = std::min(chunk_, text.size() - at);
        // Erasing the offset as it matches makes each refusal happen once. With chunks of 4 and
        // offset 4, "<0>\n<1>\n<2>\n" gives Appended 4 and Failed 4, and the next upload starts at
        // offset 8.
        if (refusedAt_.erase(sent_ + at) > 0) {
          // The refused chunk counts as passed too, since offsets are in the activity as offered,
          // not as kept.
          sent_ += at + len;
          progress.Appended = at;
          progress.Failed = len;
          activity_.append(text.substr(0, at));
          return util::Error::WithDetail(
              "POST /api/client/runs/r/activity: bad chunk (HTTP 400)",
              api::HttpError{400});
        }
      }
      sent_ += text.size();
      progress.Appended = text.size();
      activity_.append(text);
      return util::Ok();
    };
  }
  // The next `times` uploads are refused with a 503, each after taking up to `take_first` bytes.
  void Refuse(int times, std::size_t take_first = 0) {
    std::lock_guard lock(mu_);
    refuse_ = times;
    takeBeforeRefusing_ = take_first;
  }
  // Refuses for good, once each, the chunk that starts at each of `offsets`
  // of the whole activity as offered (taken or refused), chunks being
  // `chunk` bytes of each upload.
  void RefuseForGood(std::set<std::size_t> offsets, std::size_t chunk) {
    std::lock_guard lock(mu_);
    refusedAt_ = std::move(offsets);
    chunk_ = chunk;
  }
  void Hold(bool on) {
    {
      std::lock_guard lock(mu_);
      holding_ = on;
    }
    // Wakes everyone, because held uploads and WaitForCalls wait on the same condition variable
    // for different things.
    cv_.notify_all();
  }
  bool WaitForCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kUploadPatience, [&] { return calls_ >= n; });
  }
  std::string Activity() {
    std::lock_guard lock(mu_);
    return activity_;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  [[nodiscard]] bool Overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string activity_;
  int calls_ = 0;
  int refuse_ = 0;
  std::size_t takeBeforeRefusing_ = 0;
  std::set<std::size_t> refusedAt_;
  std::size_t chunk_ = std::size_t{1} << 30;
  std::size_t sent_ = 0;  // bytes taken or refused so far
  bool holding_ = false;
  std::atomic<int> inFlight_{0};
  std::atomic<bool> overlapped_{false};
};

// Keeps each log line without its leading time, so that tests can compare whole lines. A line
// without a space stays whole: npos + 1 wraps to 0.
class LogLines {
 public:
  std::shared_ptr<util::Logger> Logger() {
    return std::make_shared<util::Logger>(
        [] { return util::Time{}; },
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line.substr(line.find(' ') + 1));
        });
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Numbered text whose order can be read back: Batch(0) is "<0>\n", and Batch(1, 1000) puts 1000
// dots after the digit, 1004 bytes in all.
std::string Batch(int n, std::size_t pad = 0) {
  return "<" + std::to_string(n) + std::string(pad, '.') + ">\n";
}

TEST(Uploader, SendsBatchesInOrderOneAtATime) {
  FakeServer server;
  LogLines log;
  std::string want;
  {
    Uploader up(util::Context(), server.Fn(), log.Logger(), FastOptions());
    server.Hold(true);
    for (int i = 0; i < 200; ++i) {
      want += Batch(i, static_cast<std::size_t>(i % 7) * 1000);
      up.Enqueue(Batch(i, static_cast<std::size_t>(i % 7) * 1000));
      // With the first upload pinned, the other 199 batches pile up behind it. Together they are
      // about 595 kB, far below the 8 MiB bound, so nothing is dropped.
      if (i == 0) {
        ASSERT_TRUE(server.WaitForCalls(1));
      }
    }
    server.Hold(false);
    up.Finish(util::Context());
    EXPECT_EQ(server.Activity(), want);
  }
  EXPECT_FALSE(server.Overlapped());
  EXPECT_LT(server.Calls(), 200) << "batches that waited go out together";
  EXPECT_TRUE(log.Lines().empty());
}

// Of the 8 bytes in the first upload 3 are taken, which leaves 5; with the 4 that wait, 9 are
// held. The second upload takes 3 more and leaves 6, and the third delivers those.
TEST(Uploader, RefusedTextIsSentAgainFromWhereTheServerStopped) {
  FakeServer server;
  LogLines log;
  Uploader up(util::Context(), server.Fn(), log.Logger(), FastOptions());
  server.Refuse(2, 3);  // takes 3 bytes, then refuses; twice
  server.Hold(true);
  up.Enqueue("<0>\n<1>\n");
  ASSERT_TRUE(server.WaitForCalls(1));
  up.Enqueue("<2>\n");  // waits behind the first
  server.Hold(false);
  up.Finish(util::Context());
  // The first refusal took 3 bytes, the second 3 more of the rest.
  EXPECT_EQ(server.Activity(), "<0>\n<1>\n<2>\n");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "level=WARN msg=\"activity append failed\" error=\"server refused "
            "(HTTP 503)\" held=9\n");
  EXPECT_NE(lines[1].find(" held=6\n"), std::string::npos) << lines[1];
}

TEST(Uploader, ChunkRefusedForGoodIsDroppedAndTheRestGoesOnAtOnce) {
  FakeServer server;
  LogLines log;
  Uploader::Options opts = FastOptions();
  opts.firstPause = opts.maxPause = 1h;  // a retry pause would hang the test
  Uploader up(util::Context(), server.Fn(), log.Logger(), opts);
  server.RefuseForGood({4}, 4);  // "<1>\n" is a bad chunk
  server.Hold(true);
  up.Enqueue("<0>\n<1>\n<2>\n");
  ASSERT_TRUE(server.WaitForCalls(1));
  // Logged as held=8 below: the 4 bytes after the refused chunk and these 4.
  up.Enqueue("<3>\n");
  server.Hold(false);
  up.Finish(util::Context());
  EXPECT_EQ(server.Activity(), "<0>\n<2>\n<3>\n");
  EXPECT_EQ(server.Calls(), 2) << "the refused chunk was not sent again";
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{
                "level=WARN msg=\"activity append failed\" error=\"4 bytes of "
                "activity refused: POST /api/client/runs/r/activity: bad chunk "
                "(HTTP 400)\" held=8\n"});
}

// Text in an upload under way still counts as held: 60 + 30 = 90 fits under waitBytes, and 30 more
// make 120. The bound of 1000 is never reached, so the third batch waits instead of pushing out
// older text.
TEST(Uploader, EnqueueWaitsForRoomWhileUploadsAreSlow) {
  FakeServer server;
  LogLines log;
  // Waiting starts well below the bound kept while uploads fail.
  Uploader::Options opts = FastOptions(1000);
  opts.waitBytes = 100;
  Uploader up(util::Context(), server.Fn(), log.Logger(), opts);
  server.Hold(true);
  up.Enqueue(std::string(60, 'a'));
  ASSERT_TRUE(server.WaitForCalls(1));
  up.Enqueue(std::string(30, 'b'));  // 90 held: room enough
  auto third =
      std::async(std::launch::async, [&] { up.Enqueue(std::string(30, 'c')); });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout)
      << "120 bytes held: the caller waits";
  server.Hold(false);
  ASSERT_EQ(third.wait_for(kUploadPatience), std::future_status::ready);
  up.Finish(util::Context());
  EXPECT_EQ(server.Activity(),
            std::string(60, 'a') + std::string(30, 'b') + std::string(30, 'c'));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Uploader, WhileFailingTheOldestBatchesGoAndANoteSaysSo) {
  FakeServer server;
  LogLines log;
  Uploader::Options opts = FastOptions(100);
  opts.firstPause = opts.maxPause = 1h;  // no retry before Finish
  Uploader up(util::Context(), server.Fn(), log.Logger(), opts);
  server.Refuse(1);
  up.Enqueue(std::string(40, 'a'));
  // The call is counted before it is answered, so this alone does not show that the uploader knows
  // of the refusal.
  ASSERT_TRUE(server.WaitForCalls(1));
  // Wait for the refusal to be noted before adding more.
  for (int i = 0; i < 1000 && log.Lines().empty(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(log.Lines().size(), 1U);
  up.Enqueue(std::string(40, 'b'));
  up.Enqueue(std::string(40, 'c'));  // 120 held: "a" goes
  up.Enqueue(std::string(40, 'd'));  // "b" goes; the note grows
  up.Finish(util::Context());

  // Both drops, 40 + 40 bytes, share one note at the place of the lost text, while the log gets a
  // line for each drop.
  const std::string note = DroppedNote(80, 100);
  EXPECT_EQ(server.Activity(),
            note + std::string(40, 'c') + std::string(40, 'd'));
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_NE(lines[1].find("error=\"40 bytes of activity dropped — more than "
                          "100 bytes held: server refused (HTTP 503)\""),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find("error=\"40 bytes of activity dropped"),
            std::string::npos)
      << lines[2];
  EXPECT_EQ(note,
            "[pm-client] 80 bytes of output dropped here — the server took no "
            "activity while more than 100 bytes waited\n");
}

TEST(Uploader, AnInterruptNeitherCutsAnUploadNorLosesWhatFollows) {
  FakeServer server;
  LogLines log;
  auto live = util::WithCancel(util::Context());
  // Uploads must not inherit this context's cancel: the fake server would then answer with the
  // error and take nothing of "first\n".
  Uploader up(live.ctx, server.Fn(), log.Logger(), FastOptions());
  server.Hold(true);
  up.Enqueue("first\n");
  ASSERT_TRUE(server.WaitForCalls(1));
  live.cancel();
  up.Enqueue("last words\n");
  server.Hold(false);
  auto closing = util::WithTimeout(util::Context(), kUploadPatience);
  up.Finish(closing.ctx);
  EXPECT_EQ(server.Calls(), 2) << "the upload under way was not cut off";
  EXPECT_EQ(server.Activity(), "first\nlast words\n");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Uploader, AfterAnInterruptEnqueueNeverWaitsForRoom) {
  FakeServer server;
  LogLines log;
  auto live = util::WithCancel(util::Context());
  Uploader up(live.ctx, server.Fn(), log.Logger(), FastOptions(10));
  server.Hold(true);
  up.Enqueue("first\n");
  ASSERT_TRUE(server.WaitForCalls(1));
  live.cancel();
  // These 20 bytes alone exceed the bound of 10, so the whole batch becomes a note. The 6 bytes
  // already in the upload still arrive.
  up.Enqueue("more than ten bytes\n");  // returns: nobody would make room
  server.Hold(false);
  up.Finish(util::Context());
  EXPECT_EQ(server.Activity(), "first\n" + DroppedNote(20, 10));
  ASSERT_EQ(log.Lines().size(), 1U);
  EXPECT_NE(log.Lines()[0].find("20 bytes of activity dropped"),
            std::string::npos);
}

TEST(Uploader, WhatIsLeftWhenTheClosingTimeEndsIsGivenUpAndLogged) {
  FakeServer server;
  LogLines log;
  Uploader up(util::Context(), server.Fn(), log.Logger(), FastOptions());
  // Far more refusals than 50 ms can use up with pauses of 1 to 4 ms, so the server never
  // recovers.
  server.Refuse(1'000'000);
  up.Enqueue(std::string(10, 'x'));
  up.Enqueue(std::string(5, 'y'));
  auto closing = util::WithTimeout(util::Context(), 50ms);
  up.Finish(closing.ctx);
  EXPECT_EQ(server.Activity(), "");
  const auto lines = log.Lines();
  ASSERT_GE(lines.size(), 2U);
  // The 10 and 5 bytes are given up together, with the last refusal as the reason.
  EXPECT_EQ(lines.back(),
            "level=WARN msg=\"activity append failed\" error=\"15 bytes of "
            "activity not sent: server refused (HTTP 503)\" held=0\n");
  // After Finish, text is not queued any more but logged as lost at once.
  up.Enqueue("too late\n");
  EXPECT_NE(log.Lines().back().find("9 bytes of activity not sent"),
            std::string::npos);
}

TEST(Uploader, DestroyingWithoutFinishGivesUpAtOnce) {
  FakeServer server;
  LogLines log;
  // Held by pointer so that the test can destroy it and then look at the server and the log.
  auto up = std::make_unique<Uploader>(
      util::Context(), server.Fn(), log.Logger(), FastOptions());
  server.Hold(true);
  up->Enqueue("a\n");
  ASSERT_TRUE(server.WaitForCalls(1));
  up->Enqueue("b\n");
  // The server is never released, so only a cancel of the upload's own context can end the call.
  // The 4 bytes logged are "a\n" in flight and "b\n" waiting.
  up.reset();  // cuts off the upload under way
  EXPECT_EQ(server.Activity(), "");
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_NE(lines[0].find("4 bytes of activity not sent: context canceled"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace pm::runner

/*
 * Exercises Pool through four tests that each run the caller's loop until Pending reaches zero,
 * while jobs wait on timers of their own loops. They check the overall limit, the per-key bound
 * letting other keys pass, that Cancel's text reaches running and later jobs, and that destroying
 * the pool cancels and joins.
 */
#include "internal/workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the loop until every job added to pool is done, or 10 s have passed.
void drain(eventloop::Loop& loop, workers::Pool& pool) {
  // Set by the timer, this ends RunUntil even when a job never finishes, so a hang fails the test
  // instead of blocking it.
  bool timedOut = false;
  eventloop::Timer t;
  t.Start(loop, loop.Now() + 10s, [&] { timedOut = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return pool.Pending() == 0 || timedOut; }));
  ASSERT_FALSE(timedOut);
}

TEST(Pool, RunsEveryJobOnItsOwnLoopWithinTheLimit) {
  eventloop::Loop loop;
  std::vector<size_t> order;
  auto pool = workers::Pool::New(loop, 2, [&](size_t i) { order.push_back(i); });
  ASSERT_TRUE(pool) << pool.Err().Message();
  std::atomic<int> running{0}, most{0};
  std::vector<int> results(5, -1);
  for (int i = 0; i < 5; ++i) {
    (*pool)->Add([&, i](const deadline::Scope& scope) {
      int now = ++running;
      int seen = most.load();
      // Raises most to now only when now is larger; a failed exchange reloads seen, e.g. seen 1
      // and now 2 leaves most at 2.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // A short wait on the job's own loop.
      bool waited = false;
      eventloop::Timer t;
      t.Start(scope.Loop(), scope.Loop().Now() + 20ms, [&] { waited = true; });
      (void)scope.Loop().RunUntil([&] { return waited; });
      results[static_cast<size_t>(i)] = i * 10;
      --running;
    });
  }
  drain(loop, **pool);
  EXPECT_EQ(order.size(), 5u);
  // With limit 2, the five 20 ms jobs take at least three rounds, and no more than two ever
  // overlap.
  EXPECT_LE(most.load(), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(results[static_cast<size_t>(i)], i * 10);
}

TEST(Pool, BoundsTheJobsOfOneKeyAndLetsOthersPass) {
  eventloop::Loop loop;
  std::vector<size_t> order;
  auto pool = workers::Pool::New(loop, 3, [&](size_t i) { order.push_back(i); }, 1);
  ASSERT_TRUE(pool);
  std::mutex mu;
  std::map<std::string, int> running, most;
  std::vector<std::string> keys = {"a", "a", "a", "b", ""};
  for (const auto& key : keys) {
    (*pool)->Add(
        [&, key](const deadline::Scope& scope) {
          {
            std::lock_guard lock(mu);
            most[key] = std::max(most[key], ++running[key]);
          }
          bool waited = false;
          eventloop::Timer t;
          t.Start(scope.Loop(), scope.Loop().Now() + 20ms, [&] { waited = true; });
          (void)scope.Loop().RunUntil([&] { return waited; });
          std::lock_guard lock(mu);
          --running[key];
        },
        key);
  }
  drain(loop, **pool);
  EXPECT_EQ(order.size(), keys.size());
  EXPECT_EQ(most["a"], 1);
  // "b" and the keyless job did not wait behind the queue of "a": they ran beside the first.
  ASSERT_GE(order.size(), 3u);
  // With perKey 1 and limit 3, startQueued starts index 0 ("a"), skips 1 and 2 while "a" is busy,
  // then starts 3 ("b") and 4 (keyless), so the last to end is a queued "a" job.
  EXPECT_NE(order.back(), 3u);
  EXPECT_NE(order.back(), 4u);
}

TEST(Pool, CancelEndsRunningAndLaterJobsWithItsText) {
  eventloop::Loop loop;
  auto pool = workers::Pool::New(loop, 1, [](size_t) {});
  ASSERT_TRUE(pool);
  std::vector<std::string> errs(2);
  for (size_t i = 0; i < 2; ++i) {
    (*pool)->Add([&errs, i](const deadline::Scope& scope) {
      // A 60 s deadline: only Cancel can end this scope within the 5 s checked below.
      deadline::Scope s(scope, 60s);
      (void)scope.Loop().RunUntil([&] { return s.Ended(); });
      errs[i] = s.Err();
    });
  }
  eventloop::Timer t;
  // With limit 1, job 1 is still queued here; startQueued later hands it the stored text, so its
  // scope ends at once.
  t.Start(loop, loop.Now() + 50ms, [&] { (*pool)->Cancel("interrupted"); });
  auto start = std::chrono::steady_clock::now();
  drain(loop, **pool);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(errs[0], "interrupted");
  EXPECT_EQ(errs[1], "interrupted");
}

TEST(Pool, DestroyingCancelsAndJoins) {
  eventloop::Loop loop;
  std::atomic<bool> ended{false};
  {
    auto pool = workers::Pool::New(loop, 4, [](size_t) {});
    ASSERT_TRUE(pool);
    (*pool)->Add([&](const deadline::Scope& scope) {
      deadline::Scope s(scope, 60s);
      (void)scope.Loop().RunUntil([&] { return s.Ended(); });
      ended = true;
    });
  }
  // The pool's destructor cancelled and joined the job before the block ended, without the loop
  // running.
  EXPECT_TRUE(ended.load());
}

}  // namespace

#include "internal/check/jobpool/jobpool.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <new>

#include <stdexcept>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the loop until every job added to pool is done, or 10 s have passed.
void drain(eventloop::Loop& loop, jobpool::Pool& pool) {
  bool timedOut = false;
  eventloop::Timer t;
  t.Start(loop, loop.Now() + 10s, [&] { timedOut = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return pool.Pending() == 0 || timedOut; }));
  ASSERT_FALSE(timedOut);
}

// How many jobs run at once, per key and in all.
struct Gauge {
  std::map<std::string, int> running, most;
  int all = 0, mostAll = 0;
};

// A job that holds its place for a while, counted in gauge under key.
task::Task<void> hold(const deadline::Scope& scope, Gauge& gauge, std::string key, std::chrono::milliseconds d) {
  gauge.most[key] = std::max(gauge.most[key], ++gauge.running[key]);
  gauge.mostAll = std::max(gauge.mostAll, ++gauge.all);
  co_await task::Sleep(scope, scope.Loop().Now() + d);
  --gauge.running[key];
  --gauge.all;
}

TEST(Pool, RunsEveryJobWithinTheLimitOnOneThread) {
  eventloop::Loop loop;
  std::vector<size_t> order;
  auto pool = jobpool::Pool::New(loop, 2, [&](size_t i, std::exception_ptr) { order.push_back(i); });
  ASSERT_TRUE(pool) << pool.Err().Message();
  Gauge gauge;
  for (int i = 0; i < 5; ++i) {
    (*pool)->Add([&](const deadline::Scope& scope) { return hold(scope, gauge, "", 20ms); });
  }
  const auto start = loop.Now();
  drain(loop, **pool);
  EXPECT_EQ(order.size(), 5u);
  EXPECT_EQ(gauge.mostAll, 2);
  // Two at a time: three rounds of 20 ms, not five.
  EXPECT_GE(loop.Now() - start, 60ms);
}

// An exception that leaves a job, or the making of its task, is that job's failure, handed to
// done; the other jobs run on, and nothing ends the program.
TEST(Pool, HandsAJobsExceptionToDone) {
  eventloop::Loop loop;
  std::vector<std::pair<size_t, std::string>> ended;
  auto pool = jobpool::Pool::New(loop, 2, [&](size_t i, std::exception_ptr failure) {
    ended.emplace_back(i, failure ? task::FailureError(failure).Message() : "ok");
  });
  ASSERT_TRUE(pool);
  Gauge gauge;
  auto throwsLater = [](const deadline::Scope& scope) -> task::Task<void> {
    co_await task::Sleep(scope, scope.Loop().Now() + 5ms);
    throw std::bad_alloc();
  };
  (*pool)->Add([&](const deadline::Scope& scope) { return hold(scope, gauge, "", 20ms); });
  (*pool)->Add(throwsLater);
  (*pool)->Add([](const deadline::Scope&) -> task::Task<void> { throw std::runtime_error("no task made"); });
  (*pool)->Add([&](const deadline::Scope& scope) { return hold(scope, gauge, "", 1ms); });
  drain(loop, **pool);
  std::sort(ended.begin(), ended.end());
  const std::vector<std::pair<size_t, std::string>> want = {
      {0, "ok"}, {1, "out of memory"}, {2, "no task made"}, {3, "ok"}};
  EXPECT_EQ(ended, want);
}

TEST(Pool, BoundsTheJobsOfOneKeyAndLetsOthersPass) {
  eventloop::Loop loop;
  std::vector<size_t> order;
  auto pool = jobpool::Pool::New(loop, 3, [&](size_t i, std::exception_ptr) { order.push_back(i); }, 1);
  ASSERT_TRUE(pool);
  Gauge gauge;
  std::vector<std::string> keys = {"a", "a", "a", "b", ""};
  for (const auto& key : keys) {
    (*pool)->Add([&gauge, key](const deadline::Scope& scope) { return hold(scope, gauge, key, 20ms); }, key);
  }
  drain(loop, **pool);
  EXPECT_EQ(order.size(), keys.size());
  EXPECT_EQ(gauge.most["a"], 1);
  // "b" and the keyless job did not wait behind the queue of "a": they ran beside the first.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_NE(order.back(), 3u);
  EXPECT_NE(order.back(), 4u);
}

// Jobs start in the order added as soon as both bounds allow, across many keys at once.
TEST(Pool, StartsInOrderAcrossKeys) {
  eventloop::Loop loop;
  std::vector<size_t> started;
  auto pool = jobpool::Pool::New(loop, 3, [](size_t, std::exception_ptr) {}, 2);
  ASSERT_TRUE(pool);
  auto note = [](const deadline::Scope& scope, std::vector<size_t>& log, size_t i) -> task::Task<void> {
    log.push_back(i);
    co_await task::Sleep(scope, scope.Loop().Now() + 5ms);
  };
  // a a a b a "" b b: the limit of 3 and 2 per key give the starts below.
  const std::vector<std::string> keys = {"a", "a", "a", "b", "a", "", "b", "b"};
  for (size_t i = 0; i < keys.size(); ++i) {
    (*pool)->Add([&started, i, note](const deadline::Scope& scope) { return note(scope, started, i); }, keys[i]);
  }
  // At once: 0 and 1 (a is full), then 3 (b); 2 waits for a, 5 for a place.
  EXPECT_EQ(started, (std::vector<size_t>{0, 1, 3}));
  drain(loop, **pool);
  ASSERT_EQ(started.size(), keys.size());
  // 0, 1 and 3 end in the order they started; each place goes to the lowest job that may run:
  // 2 and 4 (a) before 5, which was added later, and b's 6 and 7 once 3 has ended.
  EXPECT_EQ(started, (std::vector<size_t>{0, 1, 3, 2, 4, 5, 6, 7}));
}

// What never started is taken out whole and never starts; what runs goes on.
TEST(Pool, TakeQueuedLeavesWhatRuns) {
  eventloop::Loop loop;
  std::vector<size_t> done;
  auto pool = jobpool::Pool::New(loop, 2, [&](size_t i, std::exception_ptr) { done.push_back(i); }, 1);
  ASSERT_TRUE(pool);
  Gauge gauge;
  const std::vector<std::string> keys = {"a", "a", "", "b", "a"};
  for (const auto& key : keys) {
    (*pool)->Add([&gauge, key](const deadline::Scope& scope) { return hold(scope, gauge, key, 20ms); }, key);
  }
  EXPECT_EQ((*pool)->TakeQueued(), (std::vector<size_t>{1, 3, 4}));
  EXPECT_EQ((*pool)->Pending(), 2u);
  drain(loop, **pool);
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<size_t>{0, 2}));
}

TEST(Pool, AJobThatNeverWaitsIsReportedFromTheLoop) {
  eventloop::Loop loop;
  std::vector<size_t> order;
  auto pool = jobpool::Pool::New(loop, 1, [&](size_t i, std::exception_ptr) { order.push_back(i); });
  ASSERT_TRUE(pool);
  int ran = 0;
  auto quick = [](int& count) -> task::Task<void> {
    ++count;
    co_return;
  };
  for (int i = 0; i < 3; ++i) (*pool)->Add([&](const deadline::Scope&) { return quick(ran); });
  EXPECT_EQ(ran, 3);
  EXPECT_TRUE(order.empty());
  drain(loop, **pool);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

task::Task<void> waitForEnd(const deadline::Scope& scope, std::string& err) {
  deadline::Scope s(scope, 60s);
  task::Event never(scope.Loop());
  co_await never.Wait(&s);
  err = s.Err().Message();
}

TEST(Pool, CancelEndsRunningAndLaterJobsWithItsText) {
  eventloop::Loop loop;
  auto pool = jobpool::Pool::New(loop, 1, [](size_t, std::exception_ptr) {});
  ASSERT_TRUE(pool);
  std::vector<std::string> errs(2);
  for (size_t i = 0; i < 2; ++i) {
    (*pool)->Add([&errs, i](const deadline::Scope& scope) { return waitForEnd(scope, errs[i]); });
  }
  eventloop::Timer t;
  t.Start(loop, loop.Now() + 50ms, [&] { (*pool)->Cancel("interrupted"); });
  const auto start = loop.Now();
  drain(loop, **pool);
  EXPECT_LT(loop.Now() - start, 5s);
  EXPECT_EQ(errs[0], "interrupted");
  EXPECT_EQ(errs[1], "interrupted");
}

TEST(Pool, DestroyingEndsWhatRunsAndDropsWhatWaits) {
  eventloop::Loop loop;
  std::vector<std::string> errs(2);
  {
    auto pool = jobpool::Pool::New(loop, 1, [](size_t, std::exception_ptr) {});
    ASSERT_TRUE(pool);
    for (size_t i = 0; i < 2; ++i) {
      (*pool)->Add([&errs, i](const deadline::Scope& scope) { return waitForEnd(scope, errs[i]); });
    }
  }
  EXPECT_EQ(errs[0], "stopped");
  EXPECT_EQ(errs[1], "");
  EXPECT_EQ(loop.Timers(), 0u);
}

}  // namespace

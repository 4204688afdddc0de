/*
 * Tests deadline::Scope and FailureText on the real steady clock. Each test builds a root scope,
 * derives scopes from it with timeouts, registers callbacks with OnEnd and blocks on a Signal
 * until the timer thread raises it. Then it checks Ended, Err, Deadline, which thread ran the
 * callback, and what Withdraw and the destructor do around callbacks that are pending or running.
 * Timing bounds are wide, so only a timer that is badly late fails.
 */
#include "internal/deadline/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace deadline {
namespace {

using namespace std::chrono_literals;

// A one-shot flag that a callback raises and the test waits for, with a generous bound so
// that a missing callback fails the test instead of hanging it.
class Signal {
 public:
  void Raise() {
    std::lock_guard lk(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

TEST(Scope, RootNeverEnds) {
  Scope root;
  EXPECT_FALSE(root.Ended());
  EXPECT_EQ(root.Err(), "");
  EXPECT_FALSE(root.Deadline().has_value());
  // A root scope has no deadline, so the callback stays pending and no thread starts. Withdraw
  // therefore finds it once, and finds nothing the second time.
  auto id = root.OnEnd([] { ADD_FAILURE() << "a root scope ran a callback"; });
  EXPECT_TRUE(root.Withdraw(id));
  EXPECT_FALSE(root.Withdraw(id));
}

TEST(Scope, EndsAtDeadlineAndRunsCallbackOnceOnTimerThread) {
  Scope root;
  TimePoint before = Clock::now();
  // It is heap-held so that reset can join the timer thread before runs is read. The callback
  // captures scope by reference.
  auto scope = std::make_unique<Scope>(root, 30ms);
  TimePoint after = Clock::now();
  ASSERT_TRUE(scope->Deadline().has_value());
  TimePoint deadline = *scope->Deadline();
  // The constructor reads the clock between before and after, so its deadline of now + 30ms lies
  // between these two bounds.
  EXPECT_GE(deadline, before + 30ms);
  EXPECT_LE(deadline, after + 30ms);
  EXPECT_FALSE(scope->Ended());
  EXPECT_EQ(scope->Err(), "");

  Signal ran;
  std::atomic<int> runs{0};
  TimePoint ranAt;
  std::thread::id ranOn;
  std::string errSeen;
  scope->OnEnd([&] {
    ranAt = Clock::now();
    ranOn = std::this_thread::get_id();
    errSeen = scope->Err();
    ++runs;
    ran.Raise();
  });
  ASSERT_TRUE(ran.Wait());
  EXPECT_TRUE(scope->Ended());
  EXPECT_EQ(scope->Err(), "context deadline exceeded");
  EXPECT_EQ(errSeen, "context deadline exceeded");  // marked ended before callbacks run
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_GE(ranAt, deadline);
  EXPECT_LT(ranAt - deadline, 500ms);  // a wide bound: only a timer that misses by far fails
  // Destruction stops and joins the timer thread, so runs can no longer change when it is read.
  scope.reset();
  EXPECT_EQ(runs, 1);
}

TEST(Scope, OnEndAfterEndRunsPromptly) {
  Scope root;
  Scope scope(root, 10ms);
  Signal first, second;
  scope.OnEnd([&] { first.Raise(); });
  // Once the first callback has run, the timer thread is in its serving loop.
  ASSERT_TRUE(first.Wait());
  // Registered after the end: the timer thread is still serving and runs it at once.
  std::thread::id ranOn;
  scope.OnEnd([&] {
    ranOn = std::this_thread::get_id();
    second.Raise();
  });
  ASSERT_TRUE(second.Wait());
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST(Scope, WithdrawPreventsARunThatHasNotBegun) {
  Scope root;
  Scope scope(root, 20ms);
  std::atomic<bool> withdrawnRan{false};
  Signal last;
  auto withdrawn = scope.OnEnd([&] { withdrawnRan = true; });
  auto kept = scope.OnEnd([&] { last.Raise(); });
  // The withdrawal comes well before the 20ms deadline, so the callback is still pending and
  // removable.
  EXPECT_TRUE(scope.Withdraw(withdrawn));
  ASSERT_TRUE(last.Wait());  // callbacks run in order of registration
  EXPECT_FALSE(withdrawnRan);
  // The timer thread popped kept from the pending list before running it, so there is nothing left
  // to withdraw.
  EXPECT_FALSE(scope.Withdraw(kept));  // it has run
}

TEST(Scope, DerivedDeadlines) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds parent;
    std::chrono::nanoseconds child;
    bool childTakesParents;
    bool endedAtOnce;
  };
  // For example, a 40ms parent with a 1h child gives the child the parent's deadline. A 0ns
  // timeout gives deadline == now, which the constructor already counts as ended.
  const Case cases[] = {
      {"earlier parent deadline wins", 40ms, 1h, true, false},
      {"earlier own deadline wins", 1h, 20ms, false, false},
      {"zero timeout has ended", 1h, 0ns, false, true},
      {"negative timeout has ended", 1h, -5s, false, true},
      {"most negative timeout has ended", 1h, std::chrono::nanoseconds::min(), false, true},
      {"ended parent", 0ns, 1h, true, true},
  };
  Scope root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scope parent(root, c.parent);
    Scope child(parent, c.child);
    ASSERT_TRUE(child.Deadline().has_value());
    EXPECT_EQ(child.Deadline() == parent.Deadline(), c.childTakesParents);
    EXPECT_LE(child.Deadline(), parent.Deadline());
    EXPECT_EQ(child.Ended(), c.endedAtOnce);
    EXPECT_EQ(child.Err(), c.endedAtOnce ? "context deadline exceeded" : "");
    Signal ended;
    // This runs in every case: ended scopes run the callback at once, and live ones at their
    // deadline of 20ms or 40ms.
    child.OnEnd([&] { ended.Raise(); });
    ASSERT_TRUE(ended.Wait());
    EXPECT_EQ(child.Err(), "context deadline exceeded");
  }
}

TEST(Scope, HugeTimeoutSaturates) {
  Scope root;
  Scope forever(root, std::chrono::nanoseconds::max());
  // now + max would overflow, so addSaturated caps the deadline at TimePoint::max().
  EXPECT_EQ(forever.Deadline(), TimePoint::max());
  EXPECT_FALSE(forever.Ended());
  Scope child(forever, 10ms);
  EXPECT_LT(child.Deadline(), TimePoint::max());
  Signal ended;
  child.OnEnd([&] { ended.Raise(); });
  ASSERT_TRUE(ended.Wait());
  // forever has no callbacks registered, so it never started a timer thread.
  EXPECT_FALSE(forever.Ended());
}  // ~Scope of forever stops its timer although the deadline never comes

TEST(Scope, DestructorWaitsForARunningCallback) {
  Scope root;
  // A 0ns timeout ends at construction, so the callback below starts at once.
  auto scope = std::make_unique<Scope>(root, 0ns);
  Signal started, release;
  std::atomic<bool> finished{false};
  scope->OnEnd([&] {
    started.Raise();
    release.Wait();
    finished = true;
  });
  ASSERT_TRUE(started.Wait());
  std::atomic<bool> finishedWhenDestroyed{false};
  // The timer thread checks for a stop only between callbacks, so the join in the destructor waits
  // until the callback sets finished.
  std::thread destroyer([&] {
    release.Raise();
    scope.reset();
    finishedWhenDestroyed = finished.load();
  });
  destroyer.join();
  EXPECT_TRUE(finishedWhenDestroyed);
}

TEST(Scope, WithdrawDoesNotWaitForARunningCallback) {
  Scope root;
  Scope scope(root, 0ns);
  Signal started, release;
  auto id = scope.OnEnd([&] {
    started.Raise();
    release.Wait();
  });
  ASSERT_TRUE(started.Wait());
  // The callback has already left the pending list, so Withdraw returns false without waiting.
  EXPECT_FALSE(scope.Withdraw(id));  // returns while the callback is still blocked
  // Without this release, ~Scope would join a thread that is still blocked in the callback.
  release.Raise();
}

}  // namespace
}  // namespace deadline

namespace deadline {
namespace {

TEST(FailureText, NamesTheDeadlineOnceTheScopeHasEnded) {
  Scope root;
  Scope live(root, std::chrono::hours(1));
  Scope ended(root, std::chrono::nanoseconds(0));
  const auto cause = errors::WrapError("read udp", errors::NewError("use of closed network connection"));
  EXPECT_EQ(FailureText(live, "failed to read response", cause),
            "failed to read response: read udp: use of closed network connection");
  // Once the scope has ended, its error text replaces the step's own cause.
  EXPECT_EQ(FailureText(ended, "failed to read response", cause), "failed to read response: context deadline exceeded");
}

}  // namespace
}  // namespace deadline

/*
 * Each test builds a loop on a ManualTime clock that stands still until Set or Advance moves it,
 * derives scopes from a root Scope, and runs single rounds to see which OnEnd callbacks the loop
 * fires. The checks cover how a deadline is derived (the earlier of the parent's and its own,
 * saturated at the clock's ends), when a scope counts as ended and what error it reports, callback
 * order and re-entrant registration and withdrawal, release by destruction, the spread of Cancel,
 * and which error FailureText names.
 */
#include "internal/base/deadline/deadline.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace deadline {
namespace {

// The scope's error text once ended, empty while live.
std::string errText(const Scope& scope) { return scope.Ended() ? scope.Err().Message() : std::string(); }


using namespace std::chrono_literals;
using eventloop::ManualTime;

// One round of the loop. Its clock is set by hand and stands still, so only what is due runs.
void runRound(eventloop::Loop& loop) { ASSERT_TRUE(loop.RunOnce()); }

TEST(Scope, RootNeverEnds) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  EXPECT_EQ(&root.Loop(), &loop);
  EXPECT_FALSE(root.Ended());
  EXPECT_EQ(errText(root), "");
  EXPECT_FALSE(root.Deadline().has_value());
  // A root scope has neither a deadline nor a cancellation, so OnEnd only queues the callback and
  // arms no timer; Withdraw then removes it, and a second Withdraw finds nothing.
  auto id = root.OnEnd([] { ADD_FAILURE() << "a root scope ran a callback"; });
  EXPECT_EQ(loop.Timers(), 0u);  // nothing to wait for: the callback can never run
  t.Advance(std::chrono::hours(24 * 365));
  EXPECT_FALSE(root.Ended());
  EXPECT_TRUE(root.Withdraw(id));
  EXPECT_FALSE(root.Withdraw(id));
}

// The first OnEnd arms the scope's timer at the deadline; the second only joins the queue, so both
// run from that one timer.
TEST(Scope, EndsAtItsDeadlineAndRunsCallbacksOnceFromTheLoop) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  const TimePoint start = t.Now();
  auto scope = std::make_unique<Scope>(root, 30ms);
  ASSERT_EQ(scope->Deadline(), start + 30ms);

  std::vector<std::string> ran;
  std::vector<TimePoint> ranAt;
  std::string errSeen;
  scope->OnEnd([&] {
    ran.push_back("first");
    ranAt.push_back(t.Now());
    errSeen = errText(*scope);
  });
  scope->OnEnd([&] { ran.push_back("second"); });

  struct Step {
    std::chrono::nanoseconds at;  // since start
    bool wantEnded;
    std::vector<std::string> wantRan;  // after a round at that time
  };
  // At 30ms - 1ns, Now is still below the deadline, so the scope is live and the timer is not yet
  // due. At 30ms both callbacks run in one round, in the order they were registered, and later
  // rounds run nothing more.
  const Step steps[] = {
      {0ms, false, {}},
      {29ms, false, {}},
      {30ms - 1ns, false, {}},
      {30ms, true, {"first", "second"}},
      {31ms, true, {"first", "second"}},
      {1h, true, {"first", "second"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE("at " + std::to_string(s.at.count()) + "ns");
    t.Set(start + s.at);
    EXPECT_EQ(scope->Ended(), s.wantEnded);
    EXPECT_EQ(errText(*scope), s.wantEnded ? "context deadline exceeded" : "");
    // With no timers and no watches, RunOnce fails with "nothing to wait for", so a round runs
    // only while a timer is pending.
    if (loop.Timers() > 0) runRound(loop);
    EXPECT_EQ(ran, s.wantRan);
  }
  EXPECT_EQ(ranAt, std::vector<TimePoint>{start + 30ms});
  EXPECT_EQ(errSeen, "context deadline exceeded");  // ended before its callbacks run
  EXPECT_EQ(loop.Timers(), 0u);
  // The queue is already empty, so destruction changes nothing.
  scope.reset();
  EXPECT_EQ(ran.size(), 2u);
}

TEST(Scope, CallbackRegisteredAfterTheEndRunsAtTheNextRound) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    std::chrono::nanoseconds advance;  // before the registration
  };
  const Case cases[] = {
      {"ended from the start", 0ns, 0ns},
      {"ended later, nothing registered before", 10ms, 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Case one: a zero timeout puts the deadline at now, so the scope has ended at once. Case two:
    // nothing was registered before the end, so no timer was ever armed.
    Scope scope(root, c.timeout);
    t.Advance(c.advance);
    ASSERT_TRUE(scope.Ended());
    int runs = 0;
    scope.OnEnd([&] { ++runs; });
    EXPECT_EQ(runs, 0);  // never from inside OnEnd
    // OnEnd on an ended scope arms the timer at Now; on a clock that is not real the round polls
    // with a zero wait and finds that timer due.
    runRound(loop);
    EXPECT_EQ(runs, 1);
  }
}

TEST(Scope, CallbackRegisteredAfterTheOthersRanRunsToo) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  Scope scope(root, 10ms);
  int first = 0, second = 0;
  scope.OnEnd([&] { ++first; });
  t.Advance(10ms);
  runRound(loop);
  ASSERT_EQ(first, 1);
  // The timer fired in the round above, so this registration arms it again at Now.
  scope.OnEnd([&] { ++second; });
  runRound(loop);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
}

// fire pops each callback before calling it, so "b" cannot withdraw itself, while "a" can still
// withdraw "later", which sits queued behind it. fire loops until the queue is empty, so the
// callback that "a" appends runs in the same round, after "b".
TEST(Scope, CallbacksRunInOrderAndMayRegisterAndWithdrawOthers) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  Scope scope(root, 20ms);
  std::vector<std::string> ran;
  Scope::CallbackID self = 0, later = 0;
  auto withdrawn = scope.OnEnd([&] { ran.push_back("withdrawn before the end"); });
  scope.OnEnd([&] {
    ran.push_back("a");
    scope.OnEnd([&] { ran.push_back("registered by a"); });
    EXPECT_TRUE(scope.Withdraw(later));  // has not begun
  });
  self = scope.OnEnd([&] {
    ran.push_back("b");
    EXPECT_FALSE(scope.Withdraw(self));  // running already
  });
  later = scope.OnEnd([&] { ran.push_back("withdrawn by a"); });
  EXPECT_TRUE(scope.Withdraw(withdrawn));

  t.Advance(20ms);
  runRound(loop);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "registered by a"}));
  EXPECT_FALSE(scope.Withdraw(self));  // it has run
  EXPECT_FALSE(scope.Withdraw(withdrawn));
}

TEST(Scope, ReleasedScopeRunsNothing) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  bool ran = false;
  {
    Scope scope(root, 10ms);
    scope.OnEnd([&] { ran = true; });
    EXPECT_EQ(loop.Timers(), 1u);
  }
  // Destroying the scope took its pending timer out of the loop, so nothing is left to wait for.
  EXPECT_EQ(loop.Timers(), 0u);
  t.Advance(1h);
  auto round = loop.RunOnce();
  ASSERT_FALSE(round);
  EXPECT_EQ(round.Err().Message(), "event loop: nothing to wait for");
  EXPECT_FALSE(ran);
}

TEST(Scope, DerivedDeadlines) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  struct Case {
    const char* name;
    std::chrono::nanoseconds parent;
    std::chrono::nanoseconds child;
    std::chrono::nanoseconds wantChild;  // the child's deadline, from now
    bool endedAtOnce;
  };
  // Example: parent 40ms, child 1h gives the child a deadline of start + 40ms. With "ended
  // parent", the parent's deadline is start, which is earlier than the child's own, and the child
  // takes the parent's error at derivation.
  const Case cases[] = {
      {"earlier parent deadline wins", 40ms, 1h, 40ms, false},
      {"earlier own deadline wins", 1h, 20ms, 20ms, false},
      {"zero timeout has ended", 1h, 0ns, 0ns, true},
      {"negative timeout has ended", 1h, -5s, -5s, true},
      {"most negative timeout has ended", 1h, std::chrono::nanoseconds::min(), std::chrono::nanoseconds::min(), true},
      {"ended parent", 0ns, 1h, 0ns, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimePoint start = t.Now();
    Scope parent(root, c.parent);
    Scope child(parent, c.child);
    ASSERT_EQ(child.Deadline(), start + c.wantChild);
    EXPECT_EQ(&child.Loop(), &loop);
    EXPECT_EQ(child.Ended(), c.endedAtOnce);
    EXPECT_EQ(errText(child), c.endedAtOnce ? "context deadline exceeded" : "");

    int runs = 0;
    child.OnEnd([&] { ++runs; });
    // One nanosecond before the deadline the timer is not due; it fires only at a round where Now
    // has reached the deadline.
    if (!c.endedAtOnce) {
      t.Set(*child.Deadline() - 1ns);
      runRound(loop);
      EXPECT_EQ(runs, 0);
      t.Set(*child.Deadline());
    }
    // For a scope that ended at once, OnEnd armed the timer at Now, so this round runs it.
    runRound(loop);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(errText(child), "context deadline exceeded");
  }
}

TEST(Scope, TimeoutsBeyondTheClockSaturate) {
  struct Case {
    const char* name;
    TimePoint now;
    std::chrono::nanoseconds timeout;
    TimePoint want;
  };
  // One hour after the clock's epoch.
  const TimePoint hour(1h);
  // "just past the end": now + 2s would pass TimePoint::max(), so the deadline saturates to max.
  // "up to the end" lands on max exactly without saturating. A negative timeout saturates to min
  // only when the sum would fall below it, as it does from an hour before the epoch.
  const Case cases[] = {
      {"largest timeout", hour, std::chrono::nanoseconds::max(), TimePoint::max()},
      {"just past the end", TimePoint::max() - 1s, 2s, TimePoint::max()},
      {"up to the end", TimePoint::max() - 1s, 1s, TimePoint::max()},
      {"most negative timeout before the epoch", TimePoint(-1h), std::chrono::nanoseconds::min(), TimePoint::min()},
      {"just before the start", TimePoint::min() + 1s, -2s, TimePoint::min()},
      {"most negative timeout after the epoch", hour, std::chrono::nanoseconds::min(),
       hour + std::chrono::nanoseconds::min()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualTime t(c.now);
    eventloop::Loop loop(t);
    Scope root(loop);
    Scope scope(root, c.timeout);
    EXPECT_EQ(scope.Deadline(), c.want);
  }
}

TEST(Scope, DeadlineAtTheEndOfTheClockNeverComes) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  Scope forever(root, std::chrono::nanoseconds::max());
  ASSERT_EQ(forever.Deadline(), TimePoint::max());
  bool foreverEnded = false;
  forever.OnEnd([&] { foreverEnded = true; });
  // Its own deadline, now + 10ms, is earlier than max, so that one applies.
  Scope child(forever, 10ms);
  EXPECT_EQ(child.Deadline(), t.Now() + 10ms);
  bool childEnded = false;
  child.OnEnd([&] { childEnded = true; });

  t.Advance(10ms);
  runRound(loop);
  EXPECT_TRUE(childEnded);
  // Even at max - 1ns the deadline at max is not reached, so the forever scope stays live and its
  // timer is not due.
  t.Set(TimePoint::max() - 1ns);
  runRound(loop);
  EXPECT_FALSE(forever.Ended());
  EXPECT_FALSE(foreverEnded);
}  // ~Scope of forever cancels its timer although the deadline never comes

TEST(Scope, CancelEndsTheScopeAndThoseDerivedFromItWithItsText) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  Scope child(root, 10s);
  Scope grandchild(child, 20s);
  Scope sibling(root, 10s);
  std::vector<std::string> ran;
  root.OnEnd([&] { ran.push_back("root"); });
  grandchild.OnEnd([&] { ran.push_back("grandchild"); });
  // Cancel runs down children_ from child to grandchild. root and sibling are not derived from
  // child, so they stay live.
  child.Cancel("interrupted");
  EXPECT_FALSE(root.Ended());
  EXPECT_FALSE(sibling.Ended());
  EXPECT_TRUE(child.Ended());
  EXPECT_EQ(errText(grandchild), "interrupted");
  // A scope derived from an ended parent copies the parent's error at construction.
  Scope late(child, 5s);  // derived after the cancel: ended from the start
  EXPECT_EQ(errText(late), "interrupted");
  // Cancel armed a timer only where callbacks were queued. Only grandchild had one, because the
  // root's OnEnd, with no deadline, armed nothing.
  runRound(loop);
  EXPECT_EQ(ran, std::vector<std::string>{"grandchild"});
  // Cancel returns at once on an ended scope, so the first error stays.
  child.Cancel("again");  // an ended scope keeps its first text
  EXPECT_EQ(errText(child), "interrupted");
  // The root's queued callback now gets a timer at Now. Cancel reaches sibling through the root's
  // children, but skips child, which has ended already.
  root.Cancel("stop");  // a root scope, without a deadline, can be cancelled too
  runRound(loop);
  EXPECT_EQ(ran, (std::vector<std::string>{"grandchild", "root"}));
  EXPECT_EQ(errText(sibling), "stop");
  EXPECT_EQ(sibling.Err().kind(), errors::Kind::Cancelled);
  EXPECT_EQ(child.Err().kind(), errors::Kind::Cancelled);
}

TEST(FailureText, NamesTheDeadlineOnceTheScopeHasEnded) {
  ManualTime t;
  eventloop::Loop loop(t);
  Scope root(loop);
  Scope live(root, std::chrono::hours(1));
  Scope ended(root, std::chrono::nanoseconds(0));
  Scope endsLater(root, 10ms);
  // Its message chains the texts: "read udp: use of closed network connection".
  const auto cause = errors::WrapError("read udp", errors::NewError("use of closed network connection"));
  struct Case {
    const char* name;
    const Scope& scope;
    std::string want;
  };
  const Case before[] = {
      {"live", live, "failed to read response: read udp: use of closed network connection"},
      {"ended", ended, "failed to read response: context deadline exceeded"},
      {"not ended yet", endsLater, "failed to read response: read udp: use of closed network connection"},
  };
  for (const auto& c : before) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FailureText(c.scope, "failed to read response", cause), c.want);
  }
  // Once the clock reaches the deadline, whatever error the step saw gives way to the deadline.
  t.Advance(10ms);
  EXPECT_EQ(FailureText(endsLater, "failed to read response", cause),
            "failed to read response: context deadline exceeded");
  // A root scope never ends, so FailureText always names the step's own cause.
  EXPECT_EQ(FailureText(root, "failed to read response", cause),
            "failed to read response: read udp: use of closed network connection");
}

}  // namespace
}  // namespace deadline

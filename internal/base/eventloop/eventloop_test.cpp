/*
 * Tests of Loop and its helpers, most of them on a ManualTime clock so that timers fire only when
 * the test moves time. Each test registers timers or watches, drives the loop with RunOnce or
 * RunUntil and checks the order in which callbacks ran and how many registrations remain. Wakeup
 * is notified from a second thread, and the Timer and Watch owners are checked to remove what they
 * registered when they go out of scope.
 */
#include "internal/base/eventloop/eventloop.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace eventloop {
namespace {

using namespace std::chrono_literals;

TEST(Loop, RunsTimersWhenTheirTimeComesInOrder) {
  ManualTime t;
  Loop loop(t);
  const TimePoint start = t.Now();
  std::vector<std::string> fired;
  loop.At(start + 200ms, [&] { fired.push_back("b"); });
  loop.At(start + 100ms, [&] { fired.push_back("a"); });
  loop.At(start + 200ms, [&] { fired.push_back("c"); });  // same time: order of registration
  const auto cancelled = loop.At(start + 150ms, [&] { fired.push_back("cancelled"); });
  loop.Cancel(cancelled);

  // Nothing is due yet, and a hand-set clock is not Real, so this round only polls and returns at
  // once instead of waiting for the first deadline.
  ASSERT_TRUE(loop.RunOnce());
  EXPECT_TRUE(fired.empty());
  t.Advance(100ms);
  ASSERT_TRUE(loop.RunOnce());
  EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
  t.Advance(100ms);
  ASSERT_TRUE(loop.RunOnce());
  // Both timers at +200ms come due in one round and run in the order they were added, b before c,
  // because timers are keyed by time and then by ID.
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
  // The cancelled timer was removed and the other three have fired.
  EXPECT_EQ(loop.Timers(), 0u);
}

TEST(Loop, TimerAddedByACallbackWaitsForTheNextRound) {
  ManualTime t;
  Loop loop(t);
  int runs = 0;
  std::function<void()> again = [&] {
    ++runs;
    loop.At(t.Now(), again);  // due at once, yet never in the round that added it
  };
  loop.At(t.Now(), again);
  ASSERT_TRUE(loop.RunOnce());
  EXPECT_EQ(runs, 1);
  // The timer added during the first round runs only now, so each round runs the callback exactly
  // once.
  ASSERT_TRUE(loop.RunOnce());
  EXPECT_EQ(runs, 2);
}

TEST(Loop, WatchSeesAReadyDescriptorUntilRemoved) {
  Loop loop;
  int fds[2];
  // A pipe gives a descriptor that becomes readable as soon as a byte is written to its other end.
  ASSERT_EQ(pipe(fds), 0);
  std::vector<short> seen;
  Watch w;
  w.Start(loop, fds[0], POLLIN, [&](short revents) {
    seen.push_back(revents);
    w.Stop();  // a callback may remove its own watch
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  // done() is checked before each round, so the loop stops after the first round whose callback
  // recorded an event.
  ASSERT_TRUE(loop.RunUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen, std::vector<short>{POLLIN});
  // The watch is gone even though the byte is still unread, because the callback stopped it.
  EXPECT_EQ(loop.Watches(), 0u);
  close(fds[0]);
  close(fds[1]);
}

TEST(Loop, RealTimeWaitEndsAtTheTimer) {
  Loop loop;
  bool fired = false;
  const TimePoint at = loop.Now() + 20ms;
  loop.At(at, [&] { fired = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return fired; }));
  // On the steady clock the wait in poll lets time pass, so the timer can only have fired once the
  // clock reached its deadline.
  EXPECT_GE(loop.Now(), at);
}

TEST(Loop, FailsWhenNothingCouldEverHappen) {
  Loop loop;
  auto ran = loop.RunOnce();
  ASSERT_FALSE(ran);
  // With no timer and no watch, RunOnce fails instead of waiting forever.
  EXPECT_EQ(ran.Err().Message(), "event loop: nothing to wait for");
}

TEST(Loop, DeadlinesAtTheEndsOfTheClockNeitherOverflowNorFireEarly) {
  Loop loop;
  bool farFuture = false, farPast = false;
  // A deadline of TimePoint::max must not overflow when the wait is computed, and TimePoint::min
  // is already due.
  loop.At(TimePoint::max(), [&] { farFuture = true; });
  loop.At(TimePoint::min(), [&] { farPast = true; });
  ASSERT_TRUE(loop.RunOnce());
  EXPECT_TRUE(farPast);
  EXPECT_FALSE(farFuture);
}

TEST(Wakeup, RunsOnTheLoopAfterANotifyFromAnotherThread) {
  eventloop::Loop loop;
  int runs = 0;
  auto wake = eventloop::Wakeup::New(loop, [&runs] { ++runs; });
  ASSERT_TRUE(wake) << wake.Err().Message();
  std::thread other([w = wake->get()] {
    w->Notify();
    w->Notify();
  });
  other.join();
  ASSERT_TRUE(loop.RunUntil([&runs] { return runs > 0; }));
  EXPECT_EQ(runs, 1);  // both notifications were pending together
  // The one remaining watch is the Wakeup's own; resetting the pointer destroys the Wakeup, and
  // its Watch member removes that watch.
  EXPECT_EQ(loop.Watches(), 1u);
  wake->reset();
  EXPECT_EQ(loop.Watches(), 0u);
}

TEST(TimerAndWatch, OwnersRemoveWhatTheyRegistered) {
  ManualTime t;
  Loop loop(t);
  bool fired = false;
  {
    Timer timer;
    timer.Start(loop, t.Now(), [&] { fired = true; });
    Watch watch;
    // Descriptor 0 is only registered here, never polled, because no round runs inside this scope.
    watch.Start(loop, 0, POLLIN, [](short) {});
    EXPECT_EQ(loop.Timers(), 1u);
    EXPECT_EQ(loop.Watches(), 1u);
  }
  EXPECT_EQ(loop.Timers(), 0u);
  EXPECT_EQ(loop.Watches(), 0u);
  // The timer was due at once, but its owner cancelled it before any round could run it.
  EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace eventloop

/*
 * Tests for the task library, each on its own loop. They cover results and exceptions that pass
 * through nested awaits, Start running a task only until its first wait, and Callback resuming
 * from the loop with its first outcome. They also cover Event waits ended by a deadline or a
 * parent's cancellation, Run turning exceptions into errors, and Ready on a pipe. Several tests
 * also check that no timer or watch is left on the loop afterwards.
 */
#include "internal/base/task/task.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

task::Task<int> twice(int v) { co_return v * 2; }

task::Task<int> sumOfTwice(int a, int b) {
  int x = co_await twice(a);
  int y = co_await twice(b);
  co_return x + y;
}

TEST(Task, ReturnsThroughNestedAwaitsWithoutWaiting) {
  eventloop::Loop loop;
  // twice(2)=4 and twice(3)=6, so the result is 10. Nothing waits on the loop, so the task has
  // finished before Start returns inside Run.
  auto got = task::Run(loop, sumOfTwice(2, 3));
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(*got, 10);
}

task::Task<std::string> throws() {
  throw std::runtime_error("boom");
  // This unreachable co_return makes throws a coroutine. Without it, the exception would leave the
  // call throws() itself instead of reaching catches through await_resume.
  co_return "";
}

task::Task<std::string> catches() {
  try {
    co_return co_await throws();
  } catch (const std::exception& e) {
    co_return std::string("caught ") + e.what();
  }
}

TEST(Task, AnExceptionReachesTheAwaitingTask) {
  eventloop::Loop loop;
  auto got = task::Run(loop, catches());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "caught boom");
}

TEST(Task, StartRunsUntilTheFirstWaitAndDoneRunsAtTheEnd) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  std::vector<std::string> steps;
  bool done = false;
  auto body = [](const deadline::Scope& s, std::vector<std::string>& log) -> task::Task<void> {
    log.push_back("before");
    co_await task::Sleep(s, s.Loop().Now() + 10ms);
    log.push_back("after");
  };
  task::Start(body(root, steps), [&](std::exception_ptr) { done = true; });
  // Start has run the body only up to Sleep. "after" comes later, from the loop.
  EXPECT_EQ(steps, std::vector<std::string>{"before"});
  ASSERT_TRUE(loop.RunUntil([&] { return done; }));
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "after"}));
}

// Callbacks given now, later, twice and never: the task resumes with the first outcome, from
// the loop and not from inside the call.
TEST(Callback, ResumesWithTheFirstOutcomeFromTheLoop) {
  eventloop::Loop loop;
  std::function<void(int)> held;
  bool insideCall = false, resumedInside = false;
  auto body = [](eventloop::Loop& on, std::function<void(int)>& keepDone, bool& inside,
                 bool& resumedWhileInside) -> task::Task<int> {
    // done(1) is called before start returns, so await_suspend finds the value and does not
    // suspend.
    int now = co_await task::Callback<int>(on, [](auto done) { done(1); });
    int later = co_await task::Callback<int>(on, [&keepDone](auto done) { keepDone = done; });
    resumedWhileInside = inside;
    co_return now * 10 + later;
  };
  bool finished = false;
  std::optional<int> out;
  auto keep = [](task::Task<int> t, std::optional<int>& result) -> task::Task<void> { result = co_await t; };
  task::Start(keep(body(loop, held, insideCall, resumedInside), out), [&](std::exception_ptr) { finished = true; });
  ASSERT_TRUE(held);
  insideCall = true;
  // held(2) stores 2 and sets the event, which resumes the task only at the loop's next round.
  // held(3) finds a value already stored and is ignored.
  held(2);
  held(3);
  insideCall = false;
  EXPECT_FALSE(finished);
  ASSERT_TRUE(loop.RunUntil([&] { return finished; }));
  EXPECT_FALSE(resumedInside);
  // now=1 and later=2 (the first outcome), so 1*10+2 = 12.
  EXPECT_EQ(out, 12);
}

// A coroutine that starts at once and whose frame its owner frees, waiting or not: a task
// given up half-way, as when its owner is torn down.
struct Owned {
  struct promise_type {
    Owned get_return_object() { return Owned{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Suspending at the end keeps the frame alive until ~Owned destroys it, whether the body
    // finished or not.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  ~Owned() { h.destroy(); }
  std::coroutine_handle<promise_type> h;
};

TEST(Callback, ACallAfterTheTaskIsFreedIsIgnored) {
  eventloop::Loop loop;
  std::function<void(int)> held;
  {
    auto body = [](eventloop::Loop& on, std::function<void(int)>& keepDone) -> Owned {
      (void)co_await task::Callback<int>(on, [&keepDone](auto done) { keepDone = done; });
    };
    Owned waiting = body(loop, held);
    ASSERT_TRUE(held);
    ASSERT_FALSE(waiting.h.done());
  }
  // held still holds the shared state, finds no event there and returns, so it touches no freed
  // Event and starts no resume timer.
  held(5);
  EXPECT_EQ(loop.Timers(), 0u);
}

TEST(Event, WaitEndsWithTheScope) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, 20ms);
  bool set = true, finished = false;
  auto body = [](const deadline::Scope& s, bool& wasSet) -> task::Task<void> {
    task::Event ev(s.Loop());
    // The event is never set, so only the 20 ms deadline of s ends this wait.
    co_await ev.Wait(&s);
    wasSet = ev.IsSet();
  };
  const auto start = loop.Now();
  task::Start(body(scope, set), [&](std::exception_ptr) { finished = true; });
  ASSERT_TRUE(loop.RunUntil([&] { return finished; }));
  EXPECT_FALSE(set);
  EXPECT_GE(loop.Now() - start, 20ms);
  EXPECT_EQ(loop.Timers(), 0u);
}

TEST(Event, CancellingTheParentEndsTheWait) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  deadline::Scope scope(root, 10s);
  bool finished = false;
  auto body = [](const deadline::Scope& s) -> task::Task<void> {
    task::Event ev(s.Loop());
    co_await ev.Wait(&s);
  };
  task::Start(body(scope), [&](std::exception_ptr) { finished = true; });
  // Cancelling root before the loop runs ends the child scope as well. The waiting task then
  // resumes from the loop, and the child carries root's reason with kind Cancelled.
  root.Cancel("interrupted");
  ASSERT_TRUE(loop.RunUntil([&] { return finished; }));
  EXPECT_EQ(scope.Err().Message(), "interrupted");
  EXPECT_EQ(scope.Err().kind(), errors::Kind::Cancelled);
}

// An exception that leaves a task, also after it has waited on the loop and from a task it
// awaits, reaches the callback that started it, and Run turns it into an error: nothing ends
// the program.
TEST(Start, HandsAnEscapedExceptionToItsCallback) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  auto inner = [](const deadline::Scope& s, bool outOfMemory) -> task::Task<int> {
    // Sleeping until now still goes through the loop, so the exception leaves after a wait instead
    // of during Start.
    co_await task::Sleep(s, s.Loop().Now());
    if (outOfMemory) throw std::bad_alloc();
    throw std::runtime_error("broken invariant");
  };
  auto outer = [inner](const deadline::Scope& s, bool outOfMemory) -> task::Task<void> {
    (void)co_await inner(s, outOfMemory);
  };
  struct Case {
    bool outOfMemory;
    std::string wantText;
    errors::Kind wantKind;
  };
  // Each case runs the task twice, through Start for the raw exception and through Run for the
  // error: bad_alloc maps to Exhausted, and any other std::exception maps to Other.
  for (const Case& c : {Case{true, "out of memory", errors::Kind::Exhausted},
                        Case{false, "broken invariant", errors::Kind::Other}}) {
    SCOPED_TRACE(c.wantText);
    std::exception_ptr failure;
    bool finished = false;
    task::Start(outer(root, c.outOfMemory), [&](std::exception_ptr f) {
      finished = true;
      failure = f;
    });
    ASSERT_TRUE(loop.RunUntil([&] { return finished; }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(task::FailureError(failure).Message(), c.wantText);
    auto ran = task::Run(loop, outer(root, c.outOfMemory));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.Err().Message(), c.wantText);
    EXPECT_EQ(ran.Err().kind(), c.wantKind);
  }
}

TEST(Ready, ResumesWhenTheDescriptorIsReadableOrTheScopeEnds) {
  eventloop::Loop loop;
  deadline::Scope root(loop);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    deadline::Scope scope(root, 30ms);
    // Nothing has been written, so the 30 ms scope ends first and Ready succeeds with false rather
    // than failing.
    auto silent = task::Run(loop, task::Ready(scope, fds[0], POLLIN));
    ASSERT_TRUE(silent);
    EXPECT_FALSE(*silent);
  }
  // One byte makes the read end readable, so the next Ready resumes with true well before its 10 s
  // deadline.
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  deadline::Scope scope(root, 10s);
  auto readable = task::Run(loop, task::Ready(scope, fds[0], POLLIN));
  ASSERT_TRUE(readable);
  EXPECT_TRUE(*readable);
  EXPECT_EQ(loop.Watches(), 0u);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

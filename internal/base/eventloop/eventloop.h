// The event loop that drives a run on one thread: descriptors that become ready, and timers.
// Waiting: only RunOnce and RunUntil wait, in poll; callbacks run from them, never from a call
// that registers them. Nothing on the check path calls them but its front end.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <utility>
#include <unordered_map>
#include <vector>

#include "internal/base/errors/errors.h"

namespace eventloop {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Where a loop reads the time. Timers fire against it, so a test can move time by hand.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint Now() const = 0;
  // True when waiting in the kernel lets time pass; a hand-set clock never moves by itself,
  // so a loop on it only polls.
  virtual bool Real() const = 0;
};

// The steady clock.
const TimeSource& SteadyTime();

// A clock that moves only when told to; for tests of timers.
class ManualTime final : public TimeSource {
 public:
  explicit ManualTime(TimePoint start = TimePoint(std::chrono::hours(1))) : now_(start) {}
  TimePoint Now() const override { return now_; }
  bool Real() const override { return false; }
  void Advance(std::chrono::nanoseconds d) { now_ += d; }
  void Set(TimePoint t) { now_ = t; }

 private:
  TimePoint now_;
};

// A loop is used by one thread only; every callback runs on that thread, from RunOnce.
// Callbacks may add and remove timers and watches, their own included, and may run rounds of
// their own (a socket call that waits).
class Loop {
 public:
  explicit Loop(const TimeSource& time = SteadyTime());
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  TimePoint Now() const { return time_.Now(); }

  using TimerID = uint64_t;
  // Runs fn once when the clock reaches when (at the next round when it has already).
  TimerID At(TimePoint when, std::function<void()> fn);
  // Removes a timer that has not fired; an unknown or fired ID is ignored.
  void Cancel(TimerID id);

  using WatchID = uint64_t;
  // Runs fn(revents) at every round in which fd is ready for events (POLLIN, POLLOUT), or
  // has an error or hang-up, until the watch is removed. The descriptor stays the caller's.
  WatchID Watch(int fd, short events, std::function<void(short revents)> fn);
  void Unwatch(WatchID id);

  // One round: waits until a watched descriptor is ready or the next timer is due, then runs
  // the callbacks of what is ready and of the timers due. Fails only when the wait itself
  // fails, or when nothing is left to wait for (no timer and no watch), which would wait
  // forever.
  errors::Expected<void> RunOnce();
  // Rounds until done() holds; done() is checked before each round.
  errors::Expected<void> RunUntil(const std::function<bool()>& done);

  size_t Timers() const { return timers_.size(); }
  size_t Watches() const { return watchAt_.size(); }

 private:
  struct Watched {
    WatchID id;
    int fd;
    short events;
    std::shared_ptr<std::function<void(short)>> fn;
    bool removed = false;
  };
  void runDueTimers();
  void compactWatches();

  const TimeSource& time_;
  uint64_t nextID_ = 1;
  // Ordered by time, then by registration, so that timers due together run in order.
  std::map<std::pair<TimePoint, TimerID>, std::function<void()>> timers_;
  std::map<TimerID, TimePoint> timerAt_;
  // In the order added; a removed watch stays in place, marked, until the removed ones are
  // many, so that removing one costs the same however many there are.
  std::vector<Watched> watches_;
  std::unordered_map<WatchID, size_t> watchAt_;  // the live watches' places in watches_
  size_t removedWatches_ = 0;
  std::vector<pollfd> pollfds_;  // reused between rounds that do not overlap
};

// A timer that is cancelled when its owner goes away.
class Timer {
 public:
  Timer() = default;
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void Start(Loop& loop, TimePoint when, std::function<void()> fn);
  void Stop();
  bool Active() const { return loop_ != nullptr; }

 private:
  Loop* loop_ = nullptr;
  Loop::TimerID id_ = 0;
};

// A watch that is removed when its owner goes away.
class Watch {
 public:
  Watch() = default;
  ~Watch() { Stop(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  void Start(Loop& loop, int fd, short events, std::function<void(short)> fn);
  void Stop();
  bool Active() const { return loop_ != nullptr; }

 private:
  Loop* loop_ = nullptr;
  Loop::WatchID id_ = 0;
};

// Catches signals on a loop while it lives: they are blocked and read from a signalfd, so that
// fn(signo) runs from the loop like any other event, never in a signal handler. A signal that
// was ignored when the program started (nohup) stays ignored and is not caught. When this goes
// away the signal mask is restored, so the signals have their usual action again.
class Signals {
 public:
  static errors::Expected<std::unique_ptr<Signals>> Catch(Loop& loop, std::initializer_list<int> signos,
                                                          std::function<void(int signo)> fn);
  ~Signals();
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

 private:
  Signals() = default;
  void readable();

  int fd_ = -1;
  bool blocked_ = false;
  sigset_t caught_{};
  sigset_t previousMask_{};
  std::function<void(int)> fn_;
  Watch watch_;  // last: removed before the descriptor is closed
};

// Lets other threads hand work to a loop: fn runs from the loop after Notify. Notify is the
// only member that may be called from another thread, and only while this lives; several
// calls before the loop gets to them run fn once.
class Wakeup {
 public:
  static errors::Expected<std::unique_ptr<Wakeup>> New(Loop& loop, std::function<void()> fn);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void Notify();

 private:
  Wakeup() = default;
  void readable();

  int fd_ = -1;
  std::function<void()> fn_;
  Watch watch_;  // last: removed before the descriptor is closed
};

// Ends the process by signo, with the action the signal has (its default one unless the program
// changed it): unblocks it and raises it. Returns only when that action does not end the process.
void Reraise(int signo);

}  // namespace eventloop

#include "internal/base/eventloop/eventloop.h"

#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace eventloop {
namespace {

class steadyTime final : public TimeSource {
 public:
  TimePoint Now() const override { return Clock::now(); }
  bool Real() const override { return true; }
};

// The wait until next, as ppoll takes it; zero when next has come. Compared before it is
// subtracted, so that no deadline, however far off in either direction, overflows.
timespec waitUntil(TimePoint now, TimePoint next) {
  if (next <= now) return timespec{0, 0};
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
  if (left < 0) left = std::numeric_limits<int64_t>::max();  // the difference overflowed
  return timespec{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
}

// "poll: interrupted system call": the call, then the system's text, lower-cased at the start
// like the rest of our texts.
errors::Error sysError(const char* call, int err) {
  return errors::WrapError(call, errors::SystemError(err));
}

}  // namespace

const TimeSource& SteadyTime() {
  static const steadyTime t;
  return t;
}

Loop::Loop(const TimeSource& time) : time_(time) {}

Loop::~Loop() = default;

Loop::TimerID Loop::At(TimePoint when, std::function<void()> fn) {
  TimerID id = nextID_++;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  timerAt_.emplace(id, when);
  return id;
}

void Loop::Cancel(TimerID id) {
  auto it = timerAt_.find(id);
  if (it == timerAt_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timerAt_.erase(it);
}

Loop::WatchID Loop::Watch(int fd, short events, std::function<void(short)> fn) {
  WatchID id = nextID_++;
  watches_.push_back(Watched{id, fd, events, std::make_shared<std::function<void(short)>>(std::move(fn))});
  try {
    watchAt_.emplace(id, watches_.size() - 1);
  } catch (...) {
    watches_.pop_back();
    throw;
  }
  return id;
}

void Loop::Unwatch(WatchID id) {
  auto at = watchAt_.find(id);
  if (at == watchAt_.end()) return;
  Watched& w = watches_[at->second];
  w.removed = true;
  w.fn.reset();
  watchAt_.erase(at);
  ++removedWatches_;
  if (removedWatches_ > 64 && removedWatches_ * 2 > watches_.size()) compactWatches();
}

void Loop::compactWatches() {
  std::erase_if(watches_, [](const Watched& w) { return w.removed; });
  removedWatches_ = 0;
  for (size_t i = 0; i < watches_.size(); ++i) watchAt_[watches_[i].id] = i;
}

void Loop::runDueTimers() {
  const TimePoint now = Now();
  // Timers added by these callbacks wait for the next round, even when they are due already.
  // A callback may add and remove any timer: the walk goes on after the key of the one that
  // ran, as a timer that a callback adds before it is a new one, which waits anyway.
  const TimerID newest = nextID_;
  for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now;) {
    if (it->first.second >= newest) {
      ++it;
      continue;
    }
    const auto key = it->first;
    std::function<void()> fn = std::move(it->second);
    timerAt_.erase(it->first.second);
    timers_.erase(it);
    fn();
    it = timers_.upper_bound(key);
  }
}

errors::Expected<void> Loop::RunOnce() {
  if (timers_.empty() && watches_.empty()) return errors::NewError("event loop: nothing to wait for");
  const TimePoint now = Now();
  std::optional<timespec> timeout;
  if (!time_.Real()) {
    timeout = timespec{0, 0};
  } else if (!timers_.empty()) {
    timeout = waitUntil(now, timers_.begin()->first.first);
  }

  // A callback may run rounds of its own (a socket call that waits), which fill the shared
  // table anew; this round keeps its results in a table of its own and returns it afterwards.
  std::vector<pollfd> fds = std::move(pollfds_);
  fds.clear();
  std::vector<WatchID> ids;
  ids.reserve(watchAt_.size());
  for (const auto& w : watches_) {
    if (w.removed) continue;
    fds.push_back(pollfd{w.fd, w.events, 0});
    ids.push_back(w.id);
  }
  int rc = ppoll(fds.data(), fds.size(), timeout ? &*timeout : nullptr, nullptr);
  if (rc < 0 && errno != EINTR) return sysError("event loop: poll", errno);
  for (size_t i = 0; rc > 0 && i < ids.size(); ++i) {
    if (fds[i].revents == 0) continue;
    // The watch may have been removed by an earlier callback of this round.
    auto at = watchAt_.find(ids[i]);
    if (at == watchAt_.end()) continue;
    auto fn = watches_[at->second].fn;  // keeps the callback alive while it removes its own watch
    (*fn)(fds[i].revents);
  }
  pollfds_ = std::move(fds);
  runDueTimers();
  return {};
}

errors::Expected<void> Loop::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (auto ran = RunOnce(); !ran) return ran;
  }
  return {};
}

void Timer::Start(Loop& loop, TimePoint when, std::function<void()> fn) {
  Stop();
  loop_ = &loop;
  id_ = loop.At(when, [this, fn = std::move(fn)] {
    loop_ = nullptr;
    fn();
  });
}

void Timer::Stop() {
  if (loop_) loop_->Cancel(id_);
  loop_ = nullptr;
}

void Watch::Start(Loop& loop, int fd, short events, std::function<void(short)> fn) {
  Stop();
  loop_ = &loop;
  id_ = loop.Watch(fd, events, std::move(fn));
}

void Watch::Stop() {
  if (loop_) loop_->Unwatch(id_);
  loop_ = nullptr;
}

errors::Expected<std::unique_ptr<Signals>> Signals::Catch(Loop& loop, std::initializer_list<int> signos,
                                                          std::function<void(int)> fn) {
  std::unique_ptr<Signals> s(new Signals());
  sigemptyset(&s->caught_);
  for (int signo : signos) {
    struct sigaction action {};
    if (sigaction(signo, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) continue;
    sigaddset(&s->caught_, signo);
  }
  s->fd_ = signalfd(-1, &s->caught_, SFD_NONBLOCK | SFD_CLOEXEC);
  if (s->fd_ < 0) return sysError("signalfd", errno);
  if (sigprocmask(SIG_BLOCK, &s->caught_, &s->previousMask_) < 0) return sysError("sigprocmask", errno);
  s->blocked_ = true;
  s->fn_ = std::move(fn);
  Signals* self = s.get();
  s->watch_.Start(loop, s->fd_, POLLIN, [self](short) { self->readable(); });
  return s;
}

void Signals::readable() {
  signalfd_siginfo info;
  while (read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) fn_(static_cast<int>(info.ssi_signo));
}

Signals::~Signals() {
  watch_.Stop();
  if (blocked_) sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
  if (fd_ >= 0) close(fd_);
}

errors::Expected<std::unique_ptr<Wakeup>> Wakeup::New(Loop& loop, std::function<void()> fn) {
  std::unique_ptr<Wakeup> w(new Wakeup());
  w->fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->fd_ < 0) return sysError("eventfd", errno);
  w->fn_ = std::move(fn);
  Wakeup* self = w.get();
  w->watch_.Start(loop, w->fd_, POLLIN, [self](short) { self->readable(); });
  return w;
}

void Wakeup::Notify() {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses the write, and then a wake-up is pending anyway.
  (void)!write(fd_, &one, sizeof one);
}

void Wakeup::readable() {
  uint64_t count = 0;
  if (read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return;
  fn_();
}

Wakeup::~Wakeup() {
  watch_.Stop();
  if (fd_ >= 0) close(fd_);
}

void Reraise(int signo) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  sigprocmask(SIG_UNBLOCK, &one, nullptr);
  raise(signo);
}

}  // namespace eventloop

#include "internal/deadline/deadline.h"

#include <utility>

namespace deadline {

namespace {

// now + timeout, saturated at the ends of the clock's range so that a huge timeout means a
// deadline that never comes rather than one in the past.
TimePoint addSaturated(TimePoint now, std::chrono::nanoseconds timeout) {
  using Duration = TimePoint::duration;
  auto d = std::chrono::duration_cast<Duration>(timeout);
  if (d.count() > 0 && now > TimePoint::max() - d) return TimePoint::max();
  if (d.count() < 0 && now < TimePoint::min() - d) return TimePoint::min();
  return now + d;
}

// Whether a deadline has come. The timer thread marks a scope a moment later, and a scope
// without callbacks has no timer thread at all, so readers look at the clock themselves.
bool passed(const std::optional<TimePoint>& deadline) { return deadline && Clock::now() >= *deadline; }

}  // namespace

Scope::Scope() = default;

Scope::Scope(const Scope& parent, std::chrono::nanoseconds timeout) {
  TimePoint now = Clock::now();
  TimePoint own = addSaturated(now, timeout);
  auto parentDeadline = parent.Deadline();
  deadline_ = parentDeadline && *parentDeadline < own ? *parentDeadline : own;
  std::string parentErr = parent.Err();
  if (!parentErr.empty()) {
    ended_ = true;
    err_ = std::move(parentErr);
  } else if (*deadline_ <= now) {
    ended_ = true;
    err_ = ExceededText;
  }
}

Scope::~Scope() {
  if (timer_.joinable()) {
    timer_.request_stop();
    timer_.join();
  }
}

bool Scope::Ended() const {
  std::lock_guard lk(mu_);
  return ended_ || passed(deadline_);
}

std::string Scope::Err() const {
  std::lock_guard lk(mu_);
  if (ended_) return err_;
  return passed(deadline_) ? std::string(ExceededText) : std::string();
}

std::optional<TimePoint> Scope::Deadline() const { return deadline_; }

Scope::CallbackID Scope::OnEnd(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  CallbackID id = nextID_++;
  pending_.push_back(Pending{id, std::move(fn)});
  // The timer thread starts with the first registration: starting a thread costs more than a
  // whole probe on loopback, and a scope that nobody asks to call back needs none.
  if (deadline_ && !timer_.joinable()) {
    timer_ = std::jthread([this](std::stop_token stop) { timerLoop(std::move(stop)); });
  }
  if (ended_) cv_.notify_all();
  return id;
}

bool Scope::Withdraw(CallbackID id) {
  std::lock_guard lk(mu_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id == id) {
      pending_.erase(it);
      return true;
    }
  }
  return false;
}

void Scope::timerLoop(std::stop_token stop) {
  std::unique_lock lk(mu_);
  while (!ended_) {
    // Waits out the deadline; only a stop request ends the wait early.
    if (*deadline_ == TimePoint::max()) {
      cv_.wait(lk, stop, [] { return false; });
    } else {
      cv_.wait_until(lk, stop, *deadline_, [] { return false; });
    }
    if (stop.stop_requested()) return;
    if (Clock::now() >= *deadline_) {
      ended_ = true;
      err_ = ExceededText;
    }
  }
  // Ended: runs each callback once, outside the lock, and keeps serving late registrations.
  while (!stop.stop_requested()) {
    if (pending_.empty()) {
      cv_.wait(lk, stop, [this] { return !pending_.empty(); });
      continue;
    }
    std::function<void()> fn = std::move(pending_.front().fn);
    pending_.pop_front();
    lk.unlock();
    fn();
    fn = nullptr;  // releases what the callback captured before the lock is taken again
    lk.lock();
  }
}

std::string FailureText(const Scope& scope, std::string_view stage, const errors::Error& cause) {
  std::string out(stage);
  out += ": ";
  out += scope.Ended() ? scope.Err() : cause.Message();
  return out;
}

}  // namespace deadline

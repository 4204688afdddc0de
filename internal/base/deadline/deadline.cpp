#include "internal/base/deadline/deadline.h"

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

}  // namespace

Scope::Scope(eventloop::Loop& loop) : loop_(loop) {}

Scope::Scope(const Scope& parent, std::chrono::nanoseconds timeout) : loop_(parent.loop_), parent_(&parent) {
  TimePoint own = addSaturated(loop_.Now(), timeout);
  auto parentDeadline = parent.Deadline();
  deadline_ = parentDeadline && *parentDeadline < own ? *parentDeadline : own;
  if (parent.Ended()) parentErr_ = parent.Err();
  inParent_ = parent.children_.insert(parent.children_.end(), this);
}

Scope::~Scope() {
  if (parent_) parent_->children_.erase(inParent_);
}

errors::Error Exceeded() { return errors::NewError(errors::Kind::TimedOut, std::string(ExceededText)); }

bool Scope::Ended() const { return parentErr_ || cancelled_ || (deadline_ && loop_.Now() >= *deadline_); }

errors::Error Scope::Err() const {
  if (parentErr_) return *parentErr_;
  if (cancelled_) return *cancelled_;
  return Exceeded();
}

void Scope::Cancel(errors::Error why) {
  if (Ended()) return;
  cancelled_ = why;
  for (Scope* child : children_) child->Cancel(why);
  if (!pending_.empty()) timer_.Start(loop_, loop_.Now(), [this] { fire(); });
}

Scope::CallbackID Scope::OnEnd(std::function<void()> fn) const {
  CallbackID id = nextID_++;
  pending_.push_back(Pending{id, std::move(fn)});
  if ((deadline_ || cancelled_) && !timer_.Active()) {
    // A scope that has ended already has a deadline in the past: the loop runs the callback
    // at its next round.
    timer_.Start(loop_, Ended() ? loop_.Now() : *deadline_, [this] { fire(); });
  }
  return id;
}

bool Scope::Withdraw(CallbackID id) const {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->id == id) {
      pending_.erase(it);
      return true;
    }
  }
  return false;
}

void Scope::fire() const {
  // Each callback in the order of registration; one registered while they run runs too.
  while (!pending_.empty()) {
    std::function<void()> fn = std::move(pending_.front().fn);
    pending_.pop_front();
    fn();
  }
}

std::string FailureText(const Scope& scope, std::string_view stage, const errors::Error& cause) {
  std::string out(stage);
  out += ": ";
  out += scope.Ended() ? scope.Err().Message() : cause.Message();
  return out;
}

errors::Error Failure(const Scope& scope, std::string_view stage, const errors::Error& cause) {
  return errors::WrapError(std::string(stage), scope.Ended() ? scope.Err() : cause);
}

}  // namespace deadline

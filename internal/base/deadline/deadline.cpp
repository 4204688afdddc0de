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
  parentErr_ = parent.Err();
  inParent_ = parent.children_.insert(parent.children_.end(), this);
}

Scope::~Scope() {
  if (parent_) parent_->children_.erase(inParent_);
}

bool Scope::Ended() const {
  return !parentErr_.empty() || !cancelled_.empty() || (deadline_ && loop_.Now() >= *deadline_);
}

std::string Scope::Err() const {
  if (!parentErr_.empty()) return parentErr_;
  if (!cancelled_.empty()) return cancelled_;
  return Ended() ? std::string(ExceededText) : std::string();
}

void Scope::Cancel(const std::string& text) {
  if (Ended() || text.empty()) return;
  cancelled_ = text;
  for (Scope* child : children_) child->Cancel(text);
  if (!pending_.empty()) timer_.Start(loop_, loop_.Now(), [this] { fire(); });
}

Scope::CallbackID Scope::OnEnd(std::function<void()> fn) const {
  CallbackID id = nextID_++;
  pending_.push_back(Pending{id, std::move(fn)});
  if ((deadline_ || !cancelled_.empty()) && !timer_.Active()) {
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
  out += scope.Ended() ? scope.Err() : cause.Message();
  return out;
}

}  // namespace deadline

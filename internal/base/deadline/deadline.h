// Deadline scopes: bound a piece of work in time and run callbacks when the time is up.
// Waiting: nothing here waits; a scope's end and its callbacks come from the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"

namespace deadline {

using Clock = eventloop::Clock;
using TimePoint = eventloop::TimePoint;

// The error text of a scope whose deadline has passed.
inline constexpr std::string_view ExceededText = "context deadline exceeded";

// The error of a scope whose deadline has passed: ExceededText, of kind TimedOut.
errors::Error Exceeded();

// A scope is live until its deadline passes; then it has ended, with an error. A scope
// lives on one event loop and is used from that loop's thread only. It is neither copied nor
// moved: callbacks refer to it by address.
class Scope {
 public:
  // The root scope of a loop: no deadline, never ends.
  explicit Scope(eventloop::Loop& loop);
  // A scope that ends timeout after now, or at the parent's deadline when that is earlier, or
  // when the parent is cancelled. A parent that has ended already makes this scope ended from
  // the start, with the parent's error. The parent must outlive it.
  Scope(const Scope& parent, std::chrono::nanoseconds timeout);
  // Releases the scope: its timer is cancelled, and callbacks that have not run never will.
  ~Scope();

  // Ends this scope and every scope derived from it now, with why as their error (its kind
  // says why: Cancelled for a signal, TimedOut for a run's own limit), unless it has ended
  // already; their callbacks run at the loop's next round.
  void Cancel(errors::Error why);
  // Cancel with an error of kind Cancelled and that text ("interrupted by SIGTERM").
  void Cancel(const std::string& text) { Cancel(errors::NewError(errors::Kind::Cancelled, text)); }

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  eventloop::Loop& Loop() const { return loop_; }
  bool Ended() const;
  // The error once ended: Exceeded() at the deadline, or the error of a cancellation; while
  // live, Exceeded() too, as the deadline may be seen to pass a moment before the scope's timer.
  errors::Error Err() const;
  // The deadline, or nullopt for a scope that has none.
  std::optional<TimePoint> Deadline() const { return deadline_; }

  using CallbackID = uint64_t;
  // Registers fn to run once from the loop when the scope ends; when the scope has ended
  // already, fn runs at the loop's next round. A scope that has no deadline and is never
  // cancelled never runs it. Whoever holds the scope for reading may wait on its end, so this
  // and Withdraw leave the scope itself as it is.
  CallbackID OnEnd(std::function<void()> fn) const;
  // Withdraws a registration; returns true when fn had not run.
  bool Withdraw(CallbackID id) const;

 private:
  void fire() const;

  struct Pending {
    CallbackID id;
    std::function<void()> fn;
  };

  eventloop::Loop& loop_;
  const Scope* parent_ = nullptr;
  mutable std::list<Scope*> children_;  // the live scopes derived from this one, for Cancel
  std::list<Scope*>::iterator inParent_;
  std::optional<TimePoint> deadline_;
  std::optional<errors::Error> parentErr_;  // set when the parent had ended at derivation
  std::optional<errors::Error> cancelled_;  // set by Cancel
  mutable CallbackID nextID_ = 1;
  mutable std::list<Pending> pending_;
  mutable eventloop::Timer timer_;  // armed from the first OnEnd on
};

// The failure text of a stage: the stage, ": " and the cause, where the cause is the scope's
// error text once the scope has ended (whatever low-level error ended the step), and the
// step's own error before that.
std::string FailureText(const Scope& scope, std::string_view stage, const errors::Error& cause);
// The same failure as an error: stage wrapped around the scope's error once the scope has
// ended, else around cause; the kind and code are those of what it wraps.
errors::Error Failure(const Scope& scope, std::string_view stage, const errors::Error& cause);

}  // namespace deadline

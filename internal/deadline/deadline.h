// Deadline scopes: bound a piece of work in time and run callbacks when the time is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/errors/errors.h"

namespace deadline {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The error text of a scope whose deadline has passed.
inline constexpr std::string_view ExceededText = "context deadline exceeded";

// A scope is live until its deadline passes; then it has ended, with an error text.
// Ended(), Err() and Deadline() may be called from any thread. A scope is neither copied nor
// moved: callbacks and sockets refer to it by address.
class Scope {
 public:
  // The root scope: no deadline, never ends, starts no thread.
  Scope();
  // A scope that ends timeout after now, or at the parent's deadline when that is earlier.
  // A parent that has ended already makes this scope ended from the start, with the parent's
  // error text. A derived scope with a deadline runs one timer thread, from the first OnEnd on.
  Scope(const Scope& parent, std::chrono::nanoseconds timeout);
  // Releases the scope: stops the timer and waits for a callback that is running.
  ~Scope();

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  bool Ended() const;
  // The error text once ended ("context deadline exceeded"); empty while live.
  std::string Err() const;
  // The deadline, or nullopt for a scope that has none.
  std::optional<TimePoint> Deadline() const;

  using CallbackID = uint64_t;
  // Registers fn to run once on the timer thread when the scope ends; when the scope has
  // ended already, fn runs at once on that thread. A scope without a deadline never runs it.
  CallbackID OnEnd(std::function<void()> fn);
  // Withdraws a registration. A run that has not begun will not happen; one that has begun
  // is not waited for. Returns true when fn had not begun.
  bool Withdraw(CallbackID id);

 private:
  void timerLoop(std::stop_token stop);

  struct Pending {
    CallbackID id;
    std::function<void()> fn;
  };

  std::optional<TimePoint> deadline_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool ended_ = false;
  std::string err_;
  CallbackID nextID_ = 1;
  std::list<Pending> pending_;
  std::jthread timer_;  // last: stopped and joined first
};

// The failure text of a stage: the stage, ": " and the cause, where the cause is the scope's
// error text once the scope has ended (whatever low-level error ended the step), and the
// step's own error before that.
std::string FailureText(const Scope& scope, std::string_view stage, const errors::Error& cause);

}  // namespace deadline

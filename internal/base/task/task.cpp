/*
 * Out-of-line parts of task: telling which exception left a task, the Event wake-up and its
 * teardown, and the Ready and Sleep tasks built on an Event. A waiter is resumed only by a
 * zero-delay timer started on the loop. endWait withdraws the scope's end callback, stops that
 * timer and forgets the waiter, and it runs both on resume and in the destructor.
 */
#include "internal/base/task/task.h"

#include <new>
#include <stdexcept>
#include <string>

namespace task {

bool IsOutOfMemory(std::exception_ptr failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
    return false;
  }
}

errors::Error FailureError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return errors::NewError(errors::Kind::Exhausted, "out of memory");
  } catch (const std::exception& e) {
    return errors::NewError(e.what());
  } catch (...) {
    return errors::NewError("unknown exception");
  }
}

Event::~Event() { endWait(); }

void Event::Set() {
  set_ = true;
  wake();
}

void Event::wake() {
  // A second Set, or a scope that ends after Set, finds the resume timer already active and starts
  // nothing more. With no waiter there is nothing to resume.
  if (!waiter_ || resume_.Active()) return;
  // The handle is cleared before it is resumed, so the resumed task's endWait and any later wake
  // see no waiter.
  resume_.Start(loop_, loop_.Now(), [this] { std::exchange(waiter_, {}).resume(); });
}

void Event::endWait() {
  if (onEnd_ && scope_) scope_->Withdraw(*onEnd_);
  onEnd_.reset();
  scope_ = nullptr;
  resume_.Stop();
  waiter_ = {};
}

void Event::Awaiter::await_suspend(std::coroutine_handle<> h) {
  ev_.waiter_ = h;
  if (scope_) {
    ev_.scope_ = scope_;
    // The end callback only calls wake, so a scope that ends also resumes the task from the loop's
    // next round, never from inside the scope's own callback.
    ev_.onEnd_ = scope_->OnEnd([ev = &ev_] { ev->wake(); });
  }
}

Task<bool> Ready(const deadline::Scope& scope, int fd, short events) {
  Event ready(scope.Loop());
  eventloop::Watch watch;
  watch.Start(scope.Loop(), fd, events, [&ready](short) { ready.Set(); });
  co_await ready.Wait(&scope);
  co_return ready.IsSet();
}

Task<bool> Sleep(const deadline::Scope& scope, eventloop::TimePoint when) {
  Event due(scope.Loop());
  eventloop::Timer timer;
  timer.Start(scope.Loop(), when, [&due] { due.Set(); });
  co_await due.Wait(&scope);
  co_return due.IsSet();
}

}  // namespace task

// Coroutines on the event loop: a check is written as one sequence of steps, each awaiting a
// socket, a timer or a callback, while many checks share one loop on one thread.
// Waiting: tasks wait only by returning to the loop (co_await); Run alone runs the loop, as the
// blocking form for callers that wait.
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"

namespace task {

template <class T = void>
class Task;

namespace detail {

// What every task's promise keeps: who awaits it, and an exception that escaped it.
struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;

  // A task starts when it is first awaited.
  std::suspend_always initial_suspend() noexcept { return {}; }
  // At its end a task goes straight on with the one that awaits it.
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      if (auto c = h.promise().continuation) return c;
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

}  // namespace detail

// A coroutine that produces a T. It runs when awaited (co_await), and the awaiting coroutine
// goes on when it returns; the frame is freed with the Task. Copying is not allowed: one
// task, one awaiter.
template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiting) noexcept {
    h_.promise().continuation = awaiting;
    return h_;
  }
  T await_resume() { return h_.promise().take(); }

 private:
  friend promise_type;
  explicit Task(Handle h) : h_(h) {}
  Handle h_;
};

namespace detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

// A coroutine that nobody awaits: it runs at once and frees itself at its end. What the task it
// runs throws is caught and handed to done; an exception from done itself is dropped, as there
// is nobody left to hand it to.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept {}
  };
};

inline Detached runDetached(Task<void> t, std::function<void(std::exception_ptr)> done) {
  std::exception_ptr failure;
  try {
    co_await t;
  } catch (...) {
    failure = std::current_exception();
  }
  if (done) done(failure);
}

template <class T>
Task<void> keep(Task<T> t, std::optional<T>& out) {
  out.emplace(co_await t);
}

}  // namespace detail

// Runs t from now until its first wait, and on from the loop after that; done runs when it
// has ended (before Start returns, when it never waited), with the exception that left it or
// nullptr when it returned. Nothing a task throws ends the program. Whoever starts a task keeps
// what it refers to alive until done has run.
inline void Start(Task<void> t, std::function<void(std::exception_ptr failure)> done) {
  detail::runDetached(std::move(t), std::move(done));
}

// The error an exception that left a task stands for: "out of memory" (kind Exhausted) for
// std::bad_alloc, its what() for another std::exception, "unknown exception" otherwise.
errors::Error FailureError(std::exception_ptr failure);

// Whether failure is a std::bad_alloc; allocates nothing to tell.
bool IsOutOfMemory(std::exception_ptr failure) noexcept;

// Runs t to its end, running loop meanwhile: the blocking form of a task, for callers that
// wait. Fails when the loop itself fails (nothing left to wait for, which a task that waits on
// the loop never leaves), and then the task is abandoned where it stands; or when an exception
// left the task (FailureError).
template <class T>
errors::Expected<T> Run(eventloop::Loop& loop, Task<T> t) {
  std::optional<T> out;
  bool finished = false;
  std::exception_ptr failure;
  Start(detail::keep(std::move(t), out), [&finished, &failure](std::exception_ptr f) {
    finished = true;
    failure = f;
  });
  auto ran = loop.RunUntil([&finished] { return finished; });
  if (!ran) return ran.Err();
  if (failure) return FailureError(failure);
  return std::move(*out);
}

inline errors::Expected<void> Run(eventloop::Loop& loop, Task<void> t) {
  bool finished = false;
  std::exception_ptr failure;
  Start(std::move(t), [&finished, &failure](std::exception_ptr f) {
    finished = true;
    failure = f;
  });
  auto ran = loop.RunUntil([&finished] { return finished; });
  if (!ran) return ran;
  if (failure) return FailureError(failure);
  return {};
}

// A wake-up that one task awaits and callbacks give. The task resumes at the loop's next
// round after Set (or after the scope it waits with has ended), never from inside the
// callback that set it: that callback's caller may still be using objects the task is about
// to free.
class Event {
 public:
  explicit Event(eventloop::Loop& loop) : loop_(loop) {}
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  bool IsSet() const { return set_; }
  // Clears the flag, so that the next Wait waits again.
  void Reset() { set_ = false; }

  class Awaiter {
   public:
    bool await_ready() const noexcept { return ev_.set_ || (scope_ && scope_->Ended()); }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() noexcept { ev_.endWait(); }

   private:
    friend class Event;
    Awaiter(Event& ev, const deadline::Scope* scope) : ev_(ev), scope_(scope) {}
    Event& ev_;
    const deadline::Scope* scope_;
  };
  // Awaits Set, or the end of scope when one is given (its deadline or its cancellation),
  // whichever comes first; at once when either has happened already. One waiter at a time.
  Awaiter Wait(const deadline::Scope* scope = nullptr) { return Awaiter(*this, scope); }

 private:
  void wake();
  void endWait();

  eventloop::Loop& loop_;
  bool set_ = false;
  std::coroutine_handle<> waiter_;
  const deadline::Scope* scope_ = nullptr;
  std::optional<deadline::Scope::CallbackID> onEnd_;
  eventloop::Timer resume_;
};

// Awaits a callback API: start is given a function to call once with the outcome, and the
// awaiting task resumes with it at the loop's next round (at once, when start called it before
// returning). A second call is ignored, and so is a call after the awaiting task has been freed.
template <class T>
class Callback {
 public:
  using Done = std::function<void(T)>;
  Callback(eventloop::Loop& loop, std::function<void(Done)> start)
      : ev_(loop), state_(std::make_shared<State>()), start_(std::move(start)) {
    state_->ev = &ev_;
  }
  ~Callback() { state_->ev = nullptr; }
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    std::shared_ptr<State> st = state_;
    start_([st](T v) {
      if (!st->ev || st->value) return;
      st->value.emplace(std::move(v));
      st->ev->Set();
    });
    if (state_->value) return false;
    ev_.Wait().await_suspend(h);
    return true;
  }
  T await_resume() {
    ev_.Wait().await_resume();
    return std::move(*state_->value);
  }

 private:
  struct State {
    Event* ev = nullptr;  // nullptr once the awaiter is gone
    std::optional<T> value;
  };
  Event ev_;
  std::shared_ptr<State> state_;
  std::function<void(Done)> start_;
};

// Resumes when fd is ready for events (true), or when scope has ended (false).
Task<bool> Ready(const deadline::Scope& scope, int fd, short events);

// Resumes at when, or when scope has ended if that comes first (then false).
Task<bool> Sleep(const deadline::Scope& scope, eventloop::TimePoint when);

}  // namespace task

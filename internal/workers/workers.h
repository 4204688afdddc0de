// Jobs that each run on a thread of their own, with an event loop of their own, handed back to the caller's loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/deadline/deadline.h"
#include "internal/errors/errors.h"
#include "internal/eventloop/eventloop.h"

namespace workers {

// A job runs on its own thread, on a loop of its own, under that loop's root scope, which
// Pool::Cancel cancels. What it produces it keeps where the caller can read it once done runs.
using Job = std::function<void(const deadline::Scope& scope)>;

// Runs jobs, at most limit at once and at most perKey at once with the same key, each started
// in the order added as soon as both bounds allow. The pool, its done calls and Cancel live on
// the caller's loop and thread; only the jobs run elsewhere.
class Pool {
 public:
  // done(index) runs from loop once the job of that index (0 for the first added) has returned
  // and its thread has been joined; also for a queued job given up because no thread could be
  // started for it while none ran, which then has not run at all.
  static errors::Expected<std::unique_ptr<Pool>> New(eventloop::Loop& loop, size_t limit,
                                                     std::function<void(size_t index)> done, size_t perKey = 0);
  // Cancels what still runs and joins every thread.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues job and starts it as soon as the bounds allow. key groups jobs for the perKey bound
  // (a server's address); jobs with an empty key are bound by limit alone. A job for which no
  // thread can be started waits for a running one to end, and is given up when none runs.
  void Add(Job job, std::string key = {});
  // Cancels the scope of every running job with text, and of every job started later.
  void Cancel(const std::string& text);
  // The jobs added and not yet done.
  size_t Pending() const { return added_ - finished_; }

 private:
  struct Worker;

  Pool(eventloop::Loop& loop, size_t limit, size_t perKey, std::function<void(size_t)> done);
  struct Queued {
    size_t index;
    std::string key;
    Job job;
  };
  errors::Expected<void> startQueued();
  void reap();

  eventloop::Loop& loop_;
  size_t limit_;
  size_t perKey_;  // 0: no bound per key
  std::function<void(size_t)> done_;
  std::unique_ptr<eventloop::Wakeup> wake_;  // workers announce their end through it
  std::deque<Queued> queued_;
  std::map<std::string, size_t> runningPerKey_;
  std::vector<std::unique_ptr<Worker>> running_;
  size_t added_ = 0, finished_ = 0;
  std::mutex mu_;
  std::string cancelText_;  // guarded by mu_; non-empty once Cancel ran
};

}  // namespace workers

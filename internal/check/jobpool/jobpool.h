// Jobs run as tasks on the caller's event loop, a bounded number at once.
// Waiting: Add and Cancel never wait; jobs wait by returning to the loop. Only the destructor runs
// the loop, until the jobs it cancelled have ended.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/deadline/deadline.h"
#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"
#include "internal/base/task/task.h"

namespace jobpool {

// A job makes a task on the pool's loop, under a scope that Pool::Cancel cancels; the job
// function lives until that task has ended. What it produces it keeps where the caller can read
// it once done runs.
using Job = std::function<task::Task<void>(const deadline::Scope& scope)>;

// Runs jobs, at most limit at once and at most perKey at once with the same key, each started
// in the order added as soon as both bounds allow. Everything runs on the loop's thread: a job
// waits only by returning to the loop, so one thread carries them all. Choosing the next job
// costs the same however many wait: each key keeps its own queue, and only the first job of a
// key with room competes for a place (a heap over the keys).
class Pool {
 public:
  // done(index, failure) runs from loop once the job of that index (0 for the first added) has
  // ended: failure is the exception that left the job's task (or the making of it), nullptr
  // when it returned. No exception of a job goes further than that.
  static errors::Expected<std::unique_ptr<Pool>> New(eventloop::Loop& loop, size_t limit,
                                                     std::function<void(size_t index, std::exception_ptr failure)> done,
                                                     size_t perKey = 0);
  // Cancels what still runs, and runs the loop until it has ended; jobs still queued never
  // start, and done runs for none of them.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues job and starts it as soon as the bounds allow. key groups jobs for the perKey bound
  // (a server's address); jobs with an empty key are bound by limit alone.
  void Add(Job job, std::string key = {});
  // Cancels the scope of every running job with why, and of every job started later: of kind
  // Cancelled for a signal or shutdown, TimedOut for a run's own limit.
  void Cancel(errors::Error why);
  // Cancel with an error of kind Cancelled and that text ("interrupted by SIGTERM").
  void Cancel(const std::string& text);
  // Takes every job that has not started out of the queue, so that none of them ever starts,
  // and returns their indices in the order added; done runs for none of them.
  std::vector<size_t> TakeQueued();
  // The jobs added and not yet done (taken ones are done).
  size_t Pending() const { return added_ - finished_; }

 private:
  Pool(eventloop::Loop& loop, size_t limit, size_t perKey, std::function<void(size_t, std::exception_ptr)> done);
  // Empties the queue without a word to anyone; allocates nothing.
  void dropQueued() noexcept;
  struct Queued {
    size_t index;
    std::string key;
    Job job;
  };
  // The jobs of one key: how many run, and those that wait, in order. offered: its first
  // waiting job is among heads_.
  struct KeyQueue {
    size_t running = 0;
    std::deque<Queued> waiting;
    bool offered = false;
  };
  // A key's first waiting job, by index, the lowest on top.
  using Head = std::pair<size_t, KeyQueue*>;
  struct Later {
    bool operator()(const Head& a, const Head& b) const { return a.first > b.first; }
  };
  void offer(KeyQueue& q);
  void startQueued();
  void launch(Queued q);
  void ended(size_t index, const std::string& key, std::exception_ptr failure) noexcept;
  void report();

  eventloop::Loop& loop_;
  size_t limit_;
  size_t perKey_;  // 0: no bound per key
  std::function<void(size_t, std::exception_ptr)> done_;
  deadline::Scope root_;  // every job's scope derives from it
  std::deque<Queued> unbound_;  // jobs without a key (or without a bound per key), in order
  // Keys with jobs running or waiting; a node's address stays put while it is there.
  std::unordered_map<std::string, KeyQueue> keys_;
  // The first waiting job of each key below its bound: the candidates besides unbound_'s first.
  std::priority_queue<Head, std::vector<Head>, Later> heads_;
  size_t running_ = 0;
  size_t added_ = 0, finished_ = 0;
  // Jobs that have ended, reported from the loop at its next round.
  struct Ended {
    size_t index;
    std::exception_ptr failure;
  };
  std::vector<Ended> toReport_;
  eventloop::Timer report_;
  bool starting_ = false;
};

}  // namespace jobpool

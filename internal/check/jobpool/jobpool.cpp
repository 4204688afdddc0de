#include "internal/check/jobpool/jobpool.h"

#include <algorithm>
#include <utility>

namespace jobpool {

errors::Expected<std::unique_ptr<Pool>> Pool::New(eventloop::Loop& loop, size_t limit, std::function<void(size_t, std::exception_ptr)> done,
                                                  size_t perKey) {
  if (limit == 0) return errors::NewError("jobpool: the limit must be at least 1");
  return std::unique_ptr<Pool>(new Pool(loop, limit, perKey, std::move(done)));
}

Pool::Pool(eventloop::Loop& loop, size_t limit, size_t perKey, std::function<void(size_t, std::exception_ptr)> done)
    : loop_(loop), limit_(limit), perKey_(perKey), done_(std::move(done)), root_(loop) {}

Pool::~Pool() {
  queued_.clear();
  if (running_ == 0) return;
  // The running tasks refer to root_ and to this pool; they end promptly once cancelled.
  // Out of memory, the loop may fail to go round; the tasks are then left where they stand.
  try {
    root_.Cancel("stopped");
    done_ = nullptr;
    (void)loop_.RunUntil([this] { return running_ == 0; });
  } catch (...) {
  }
}

void Pool::Add(Job job, std::string key) {
  queued_.push_back(Queued{added_++, std::move(key), std::move(job)});
  startQueued();
}

void Pool::Cancel(errors::Error why) { root_.Cancel(std::move(why)); }

void Pool::Cancel(const std::string& text) { root_.Cancel(text); }

void Pool::startQueued() {
  // A job that ends at once ends inside this loop; it is reported later, and the loop is not
  // entered again from within.
  if (starting_) return;
  starting_ = true;
  for (auto it = queued_.begin(); it != queued_.end() && running_ < limit_;) {
    if (perKey_ != 0 && !it->key.empty() && runningPerKey_[it->key] >= perKey_) {
      ++it;
      continue;
    }
    Queued q = std::move(*it);
    it = queued_.erase(it);
    ++running_;
    if (!q.key.empty()) ++runningPerKey_[q.key];
    // The job function lives until its task has ended, so that a task made by a lambda may
    // refer to the lambda's captures.
    // Making the task may fail for want of memory: that is the job's failure, as an exception
    // from inside it is.
    try {
      auto job = std::make_shared<Job>(std::move(q.job));
      task::Start((*job)(root_), [this, job, index = q.index, key = q.key](std::exception_ptr failure) {
        ended(index, key, failure);
      });
    } catch (...) {
      ended(q.index, q.key, std::current_exception());
    }
    // Starting may have ended jobs and freed places before this one; look again from the front.
    it = queued_.begin();
  }
  starting_ = false;
}

void Pool::ended(size_t index, const std::string& key, std::exception_ptr failure) noexcept {
  --running_;
  if (!key.empty()) {
    if (auto it = runningPerKey_.find(key); it != runningPerKey_.end() && --it->second == 0) runningPerKey_.erase(it);
  }
  // Reported from the loop: the job's end may come from inside Add, or from deep inside the
  // job's own callbacks, where the caller's done must not run. Out of memory, a job that cannot
  // be reported still counts as done, so that nobody waits for it.
  try {
    toReport_.push_back(Ended{index, failure});
    if (!report_.Active()) report_.Start(loop_, loop_.Now(), [this] { report(); });
  } catch (...) {
    if (!toReport_.empty() && toReport_.back().index == index) toReport_.pop_back();
    ++finished_;
  }
}

void Pool::report() {
  std::vector<Ended> ended;
  ended.swap(toReport_);
  for (const Ended& e : ended) {
    ++finished_;
    if (done_) done_(e.index, e.failure);
  }
  startQueued();
}

}  // namespace jobpool

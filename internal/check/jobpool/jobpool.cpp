#include "internal/check/jobpool/jobpool.h"

#include <algorithm>
#include <new>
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
  // Out of memory, the list of the queued cannot be made; they are dropped with the pool all the
  // same, and nothing may leave a destructor.
  try {
    (void)TakeQueued();
  } catch (const std::bad_alloc&) {
  }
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
  Queued q{added_++, std::move(key), std::move(job)};
  if (perKey_ == 0 || q.key.empty()) {
    unbound_.push_back(std::move(q));
  } else {
    KeyQueue& kq = keys_[q.key];
    kq.waiting.push_back(std::move(q));
    if (!kq.offered && kq.running < perKey_) offer(kq);
  }
  startQueued();
}

void Pool::Cancel(errors::Error why) { root_.Cancel(std::move(why)); }

void Pool::Cancel(const std::string& text) { root_.Cancel(text); }

std::vector<size_t> Pool::TakeQueued() {
  std::vector<size_t> taken;
  for (const Queued& q : unbound_) taken.push_back(q.index);
  unbound_.clear();
  for (auto it = keys_.begin(); it != keys_.end();) {
    for (const Queued& q : it->second.waiting) taken.push_back(q.index);
    it->second.waiting.clear();
    it->second.offered = false;
    it = it->second.running == 0 ? keys_.erase(it) : std::next(it);
  }
  heads_ = {};
  std::sort(taken.begin(), taken.end());
  finished_ += taken.size();
  return taken;
}

void Pool::offer(KeyQueue& q) {
  heads_.push(Head{q.waiting.front().index, &q});
  q.offered = true;
}

void Pool::startQueued() {
  // A job that ends at once ends inside this loop; it is reported later, and the loop is not
  // entered again from within.
  if (starting_) return;
  starting_ = true;
  while (running_ < limit_) {
    const bool fromUnbound = !unbound_.empty() && (heads_.empty() || unbound_.front().index < heads_.top().first);
    if (fromUnbound) {
      Queued q = std::move(unbound_.front());
      unbound_.pop_front();
      launch(std::move(q));
      continue;
    }
    if (heads_.empty()) break;
    KeyQueue& kq = *heads_.top().second;
    heads_.pop();
    kq.offered = false;
    Queued q = std::move(kq.waiting.front());
    kq.waiting.pop_front();
    ++kq.running;
    if (!kq.waiting.empty() && kq.running < perKey_) offer(kq);
    launch(std::move(q));
  }
  starting_ = false;
}

void Pool::launch(Queued q) {
  ++running_;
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
}

void Pool::ended(size_t index, const std::string& key, std::exception_ptr failure) noexcept {
  --running_;
  if (perKey_ != 0 && !key.empty()) {
    if (auto it = keys_.find(key); it != keys_.end()) {
      KeyQueue& kq = it->second;
      --kq.running;
      if (kq.waiting.empty()) {
        if (kq.running == 0) keys_.erase(it);
      } else if (!kq.offered) {
        // Out of memory the key's next job cannot be offered now; it is offered when another
        // of its jobs ends, or taken by TakeQueued.
        try {
          offer(kq);
        } catch (...) {
        }
      }
    }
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

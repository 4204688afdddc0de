#include "internal/workers/workers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace workers {

// One running job: its thread and the descriptor through which the pool cancels it. The pool
// owns both and closes the descriptor only after the thread is joined.
struct Pool::Worker {
  size_t index = 0;
  std::string key;
  int cancelFD = -1;
  std::atomic<bool> finished{false};
  std::jthread thread;

  ~Worker() {
    if (thread.joinable()) thread.join();
    if (cancelFD >= 0) close(cancelFD);
  }
};

Pool::Pool(eventloop::Loop& loop, size_t limit, size_t perKey, std::function<void(size_t)> done)
    : loop_(loop), limit_(limit), perKey_(perKey), done_(std::move(done)) {}

errors::Expected<std::unique_ptr<Pool>> Pool::New(eventloop::Loop& loop, size_t limit,
                                                  std::function<void(size_t index)> done, size_t perKey) {
  std::unique_ptr<Pool> p(new Pool(loop, limit == 0 ? 1 : limit, perKey, std::move(done)));
  Pool* self = p.get();
  auto wake = eventloop::Wakeup::New(loop, [self] { self->reap(); });
  if (!wake) return wake.Err();
  p->wake_ = std::move(wake.Value());
  return p;
}

Pool::~Pool() {
  Cancel("interrupted");
  // Each Worker's destructor joins its thread, before the wake-up it notifies goes away.
  running_.clear();
}

void Pool::Add(Job job, std::string key) {
  queued_.push_back(Queued{added_, std::move(key), std::move(job)});
  ++added_;
  // A job that cannot start now is tried again when a job ends; with none running, the next
  // round of the loop gives it up.
  if (!startQueued() && running_.empty()) wake_->Notify();
}

errors::Expected<void> Pool::startQueued() {
  for (auto q = queued_.begin(); q != queued_.end() && running_.size() < limit_;) {
    if (perKey_ > 0 && !q->key.empty() && runningPerKey_[q->key] >= perKey_) {
      ++q;  // its server is busy: later jobs for other servers go first
      continue;
    }
    auto w = std::make_unique<Worker>();
    w->index = q->index;
    w->key = q->key;
    w->cancelFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->cancelFD < 0) return errors::NewError("eventfd: " + errors::SystemText(errno));
    std::string cancelled;
    {
      std::lock_guard lock(mu_);
      cancelled = cancelText_;
    }
    Job job = q->job;  // a copy: the queued one stays, should the thread not start
    Worker* wp = w.get();
    eventloop::Wakeup* wake = wake_.get();
    Pool* self = this;
    try {
      w->thread = std::jthread([wp, wake, self, cancelled, job = std::move(job)] {
        {
          eventloop::Loop loop;
          deadline::Scope root(loop);
          eventloop::Watch cancelWatch;
          cancelWatch.Start(loop, wp->cancelFD, POLLIN, [&](short) {
            uint64_t n = 0;
            (void)!read(wp->cancelFD, &n, sizeof n);
            std::string text;
            {
              std::lock_guard lock(self->mu_);
              text = self->cancelText_;
            }
            root.Cancel(text);
          });
          if (!cancelled.empty()) root.Cancel(cancelled);
          job(root);
        }
        wp->finished.store(true, std::memory_order_release);
        wake->Notify();
      });
    } catch (const std::system_error& e) {
      return errors::NewError(std::string("start a thread: ") + e.what());
    }
    if (!w->key.empty()) ++runningPerKey_[w->key];
    q = queued_.erase(q);
    running_.push_back(std::move(w));
  }
  return {};
}

void Pool::Cancel(const std::string& text) {
  {
    std::lock_guard lock(mu_);
    if (!cancelText_.empty()) return;
    cancelText_ = text;
  }
  for (auto& w : running_) {
    const uint64_t one = 1;
    (void)!write(w->cancelFD, &one, sizeof one);
  }
}

void Pool::reap() {
  std::vector<size_t> done;
  for (auto it = running_.begin(); it != running_.end();) {
    if (!(*it)->finished.load(std::memory_order_acquire)) {
      ++it;
      continue;
    }
    done.push_back((*it)->index);
    if (const std::string& key = (*it)->key; !key.empty() && --runningPerKey_[key] == 0) runningPerKey_.erase(key);
    it = running_.erase(it);  // joins the thread
    ++finished_;
  }
  // Starting a queued job can only fail for want of a descriptor or a thread; it is tried
  // again at the next end of a job. With none left running, nothing would try again: the queued
  // jobs are given up and reported done without having run.
  if (!startQueued() && running_.empty()) {
    for (auto& q : queued_) {
      done.push_back(q.index);
      ++finished_;
    }
    queued_.clear();
  }
  for (size_t index : done) done_(index);
}

}  // namespace workers

#include "quorvelin/dispatch/dispatch.h"

#include <pthread.h>

#include "quorvelin/base/invariant.h"
#include "quorvelin/base/thread.h"

namespace quorvelin::dispatch {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = base::start_thread([this] { run(); });  // a refusal throws ThreadStartError
}

SerialQueue::~SerialQueue() {
  base::invariant(!on_queue(), "a serial queue cannot end itself");
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::async(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& task) {
  base::invariant(!on_queue(), "sync onto the queue that is running");
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  async([&] {
    task();
    std::lock_guard lock(done_mutex);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mutex);
  done_cv.wait(lock, [&] { return done; });
}

void SerialQueue::run() {
  // Thread names hold 15 bytes; the end of a reverse-DNS label is the telling part.
  const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(pthread_self(), name.c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closing_ || !tasks_.empty(); });
    if (tasks_.empty()) return;  // closing and drained
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    // A task that throws (no memory, a thread it needed could not start) is dropped with what it
    // holds: its completers go unanswered, which their waiters see, and the queue goes on.
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
}

}  // namespace quorvelin::dispatch

#pragma once
// Serial work queues and one-shot completions: the small part of a dispatch library that the
// platform stand-ins need to hand system answers and samples to the rest of the program.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorvelin::dispatch {

// One thread running tasks in the order they were queued. The thread carries the queue's label
// (shortened to what the system allows for thread names). Making a queue throws
// base::ThreadStartError when the system refuses the thread; a task that throws is dropped.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs every task queued so far, then ends the thread. Must not run on the queue itself.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> task);
  // Runs the task on the queue and returns once it has run. Must not be called from the queue.
  void sync(const std::function<void()>& task);
  bool on_queue() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool closing_ = false;
  std::thread thread_;
};

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool receiver_gone = false;
  bool sender_gone = false;
};

// Marks the sending side gone once the last copy of a completer is dropped.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<OneShotState<T>> s) : state(std::move(s)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  std::shared_ptr<OneShotState<T>> state;
  ~SenderToken() {
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->cv.notify_all();
  }
};
}  // namespace detail

// The answering side of a one-shot completion, copied freely into callbacks. Only the first answer
// is kept; an answer that comes after the waiter stopped waiting is dropped.
template <class T>
class Completer {
 public:
  Completer() = default;
  // Returns whether the answer was taken (false when late, repeated or never asked for).
  bool operator()(T value) const {
    if (!token_) return false;
    auto& s = *token_->state;
    std::lock_guard lock(s.mutex);
    if (s.receiver_gone || s.value) return false;
    s.value.emplace(std::move(value));
    s.cv.notify_all();
    return true;
  }
  bool expired() const {
    if (!token_) return true;
    std::lock_guard lock(token_->state->mutex);
    return token_->state->receiver_gone || token_->state->value.has_value();
  }

 private:
  template <class>
  friend class Completion;
  explicit Completer(std::shared_ptr<detail::SenderToken<T>> token) : token_(std::move(token)) {}
  std::shared_ptr<detail::SenderToken<T>> token_;
};

// The waiting side. Waiting ends with the answer, with nothing when the time ran out or every
// completer was dropped unanswered; after a timed-out wait (or destruction) late answers are dropped.
template <class T>
class Completion {
 public:
  Completion() : state_(std::make_shared<detail::OneShotState<T>>()) {}
  ~Completion() { close(); }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Each call hands out a completer sharing one sending side.
  Completer<T> completer() {
    if (auto token = token_.lock()) return Completer<T>(token);
    auto token = std::make_shared<detail::SenderToken<T>>(state_);
    token_ = token;
    return Completer<T>(token);
  }

  // Waits at most `timeout`; keeps listening afterwards only when `keep_open` is set (used to wait
  // in slices).
  std::optional<T> wait_for(std::chrono::steady_clock::duration timeout, bool keep_open = false) {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, timeout, [&] { return state_->value.has_value() || state_->sender_gone; });
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    if (!keep_open || out) state_->receiver_gone = true;
    return out;
  }
  // Every completer was dropped without an answer.
  bool abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->sender_gone && !state_->value;
  }
  void close() {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
  std::weak_ptr<detail::SenderToken<T>> token_;
};

}  // namespace quorvelin::dispatch

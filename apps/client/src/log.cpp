#include "quorvelin/client/log.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>

#include "quorvelin/base/thread.h"

namespace quorvelin::client {
namespace {

std::chrono::steady_clock::time_point start_instant() {
  static const auto start = std::chrono::steady_clock::now();  // set once, by the first line
  return start;
}

double seconds_since_start() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_instant()).count();
}

// Writes the line, keeping SIGPIPE away from the process without touching its disposition: the
// signal is blocked for this thread during the write, and one that the write raised is taken off
// the thread's pending set before the old mask comes back. A SIGPIPE that was already pending
// before the write is left alone. Returns false when the output refused the line.
bool write_line(std::string_view line) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool broken = false;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) broken = true;
    if (n <= 0) break;  // a failed write is ignored
    done += static_cast<std::size_t>(n);
  }

  if (broken && !was_pending) {
    const timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  return done == line.size();
}

// The one writer of standard output. Callers only queue; the writer thread is the only one that
// may wait on the output. Lives for the whole process (never destroyed), so a line logged while
// the process ends finds it.
class Writer {
 public:
  void queue(std::string line) {
    std::unique_lock lock(mutex_);
    start_locked();
    if (lines_.size() >= kLogBacklog) {
      ++dropped_;
      return;
    }
    if (dropped_ > 0) {
      // Output flows again (the backlog has room): say what was lost, where it was lost.
      lines_.push_back(format_log_line(seconds_since_start(), dropped_lines_text(dropped_)));
      dropped_ = 0;
    }
    lines_.push_back(std::move(line));
    if (threaded_) {
      wake_.notify_one();
    } else {
      write_without_thread(lock);
    }
  }

  bool flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return drained_.wait_for(lock, limit, [&] { return lines_.empty() && !writing_; });
  }

 private:
  void start_locked() {
    if (started_) return;
    started_ = true;
    try {
      base::start_thread([this] { run(); }).detach();
      threaded_ = true;
    } catch (const std::exception&) {
      // No thread to be had: lines are written by the callers, but only when the output can take
      // them at once.
    }
  }

  void run() {
    // Signals are for the threads that wait for them.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    pthread_setname_np(pthread_self(), "log");
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !lines_.empty(); });
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      writing_ = true;
      lock.unlock();
      write_line(line);
      lock.lock();
      writing_ = false;
      if (lines_.empty()) drained_.notify_all();
    }
  }

  // Writes what the output takes without waiting; the rest stays queued for a later call.
  void write_without_thread(std::unique_lock<std::mutex>&) {
    while (!lines_.empty()) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      if (::poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0) break;
      write_line(lines_.front());
      lines_.pop_front();
    }
    if (lines_.empty()) drained_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<std::string> lines_;
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  bool started_ = false;
  bool threaded_ = false;
};

Writer& writer() {
  static Writer* const the_writer = new Writer();  // never destroyed: the writer thread outlives main
  return *the_writer;
}

}  // namespace

std::string format_log_line(double seconds, std::string_view message) {
  return fmt::format("[{:7.2f}s] {}\n", seconds, message);
}

std::string dropped_lines_text(std::uint64_t count) {
  return fmt::format("{} log line{} dropped: the output was not being read", count, count == 1 ? "" : "s");
}

void log(std::string_view message) {
  const int saved_errno = errno;
  writer().queue(format_log_line(seconds_since_start(), message));
  errno = saved_errno;
}

void log_plain(std::string_view text) {
  const int saved_errno = errno;
  std::string line(text);
  line += '\n';
  writer().queue(std::move(line));
  errno = saved_errno;
}

bool log_flush(std::chrono::milliseconds limit) { return writer().flush(limit); }

}  // namespace quorvelin::client

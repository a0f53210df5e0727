#include "quorvelin/client/log.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace quorvelin::client {
namespace {

std::chrono::steady_clock::time_point start_instant() {
  static const auto start = std::chrono::steady_clock::now();  // set once, by the first line
  return start;
}

// Held across a whole line: the kernel keeps only writes of up to PIPE_BUF bytes in one piece.
std::mutex write_lock;

// Writes the line, keeping SIGPIPE away from the process without touching its disposition: the
// signal is blocked for this thread during the write, and one that the write raised is taken off
// the thread's pending set before the old mask comes back. A SIGPIPE that was already pending
// before the write is left for the caller.
void write_line(std::string_view line) {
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
}

}  // namespace

std::string format_log_line(double seconds, std::string_view message) {
  return fmt::format("[{:7.2f}s] {}\n", seconds, message);
}

void log(std::string_view message) {
  const auto start = start_instant();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string line = format_log_line(secs, message);
  const int saved_errno = errno;
  {
    std::lock_guard lock(write_lock);
    write_line(line);
  }
  errno = saved_errno;
}

}  // namespace quorvelin::client

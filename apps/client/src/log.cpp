#include "quorvelin/client/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

namespace quorvelin::client {
namespace {

std::chrono::steady_clock::time_point start_instant() {
  static const auto start = std::chrono::steady_clock::now();  // set once, by the first line
  return start;
}

}  // namespace

std::string format_log_line(double seconds, std::string_view message) {
  return fmt::format("[{:7.2f}s] {}\n", seconds, message);
}

void log(std::string_view message) {
  const auto start = start_instant();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string line = format_log_line(secs, message);
  // One write per line (retried only for what a short write left); a failed write is ignored.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace quorvelin::client

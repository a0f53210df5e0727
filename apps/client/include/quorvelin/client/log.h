#pragma once
// Every engine log line: "[" + seconds since the first line (width 7, two decimals) + "s] " + message.
// Lines go to standard output through one writer thread, so lines from different threads never
// interleave and no caller ever waits on the output: a terminal or pipe that is not read (Ctrl-S,
// `| less` left alone) must not freeze the share. While the output is blocked, lines beyond a
// bounded backlog are dropped, and once it flows again one line says how many. A failed write is
// ignored, and a reader that has gone away does not end the process with SIGPIPE.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvelin::client {

void log(std::string_view message);

template <typename T>
  requires(!std::is_convertible_v<const T&, std::string_view>)
void log(const T& message) {
  log(std::string_view(fmt::format("{}", message)));
}

// The line for a message written `seconds` after the first one, line feed included.
std::string format_log_line(double seconds, std::string_view message);

// Queues `text` and a line feed as they are, without the time, behind every line logged so far.
void log_plain(std::string_view text);

// Waits at most `limit` for every queued line to be written; false when some are still waiting
// (the output is blocked).
bool log_flush(std::chrono::milliseconds limit);

// Lines waiting at most before new ones are dropped.
inline constexpr std::size_t kLogBacklog = 1024;

// The line that reports `count` dropped lines.
std::string dropped_lines_text(std::uint64_t count);

}  // namespace quorvelin::client

#pragma once
// Every engine log line: "[" + seconds since the first line (width 7, two decimals) + "s] " + message,
// written to standard output under one lock so lines from different threads never interleave. A
// failed write is ignored, and a reader that has gone away does not end the process with SIGPIPE.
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

}  // namespace quorvelin::client

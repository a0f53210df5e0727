#pragma once
// Every engine log line: "[" + seconds since the first line (width 7, two decimals) + "s] " + message,
// written to standard output with one write so lines from different threads never interleave.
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

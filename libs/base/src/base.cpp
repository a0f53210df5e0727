#include <cstdio>
#include <cstdlib>
#include <thread>

#include "quorvelin/base/clock.h"
#include "quorvelin/base/debug.h"
#include "quorvelin/base/invariant.h"

namespace quorvelin::base {

void invariant_failed(std::string_view message, std::source_location where) {
  std::fprintf(stderr, "internal error: %.*s (%s:%u)\n", static_cast<int>(message.size()), message.data(),
               where.file_name(), static_cast<unsigned>(where.line()));
  std::fflush(stderr);
  std::abort();
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
std::chrono::steady_clock::time_point as_steady(Instant t) {
  return std::chrono::steady_clock::time_point(t.time_since_epoch());
}
}  // namespace

void SteadyClock::sleep_until(Instant deadline) { std::this_thread::sleep_until(as_steady(deadline)); }

SteadyClock& SteadyClock::instance() {
  static SteadyClock clock;
  return clock;
}

std::chrono::steady_clock::time_point os_deadline(Clock& clock, Instant deadline) {
  // The real clock shares steady_clock's epoch: the same moment, also for a deadline of "never".
  if (dynamic_cast<SteadyClock*>(&clock) != nullptr) return as_steady(deadline);
  // "Never" stays never, however far the test clock has run ahead of the real one.
  if (deadline == Instant::max()) return std::chrono::steady_clock::time_point::max();
  const auto real_now = std::chrono::steady_clock::now();
  const Duration left = deadline - clock.now();
  if (left <= Duration::zero()) return real_now;
  if (left >= std::chrono::steady_clock::time_point::max() - real_now)
    return std::chrono::steady_clock::time_point::max();
  return real_now + left;
}

}  // namespace quorvelin::base

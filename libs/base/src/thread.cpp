#include "quorvelin/base/thread.h"

#include <new>
#include <string_view>
#include <system_error>

namespace quorvelin::base {

std::string failure_text(const std::exception& e, std::string_view prefix) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  if (dynamic_cast<const ThreadStartError*>(&e) != nullptr) return e.what();
  // Threads started by others: std::thread reports a refusal as a bare system error with EAGAIN (the
  // one error the standard library gives it), Asio as one named "thread".
  if (const auto* s = dynamic_cast<const std::system_error*>(&e);
      s != nullptr && (std::string_view(s->what()).starts_with("thread: ") ||
                       (s->code() == std::errc::resource_unavailable_try_again && s->code().message() == s->what())))
    return "can't start a thread: " + s->code().message();
  if (const auto* s = dynamic_cast<const std::system_error*>(&e);
      s != nullptr &&
      (s->code() == std::errc::too_many_files_open || s->code() == std::errc::too_many_files_open_in_system))
    return std::string(prefix) + "out of file descriptors (" + e.what() + ")";
  return std::string(prefix) + e.what();
}

std::string failure_text(std::exception_ptr e, std::string_view prefix) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return failure_text(ex, prefix);
  } catch (...) {
  }
  return std::string(prefix) + "unknown failure";
}

}  // namespace quorvelin::base

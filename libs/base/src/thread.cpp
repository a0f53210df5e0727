#include "quorvelin/base/thread.h"

#include <cerrno>
#include <new>
#include <string_view>
#include <system_error>

namespace quorvelin::base {
namespace {

// EMFILE or ENFILE as an operating-system error, whichever category carries it (Asio has its own).
bool is_out_of_descriptors(std::error_code code) {
  const std::string_view category = code.category().name();
  const bool system = category == "system" || category == "generic" || category == "asio.system";
  return system && (code.value() == EMFILE || code.value() == ENFILE);
}

}  // namespace

std::string failure_text(const std::exception& e, std::string_view prefix) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return "out of memory";
  if (dynamic_cast<const ThreadStartError*>(&e) != nullptr) return e.what();
  const auto* s = dynamic_cast<const std::system_error*>(&e);
  if (s == nullptr) return std::string(prefix) + e.what();
  // Threads started by others: std::thread reports a refusal as a bare system error with EAGAIN (the
  // one error the standard library gives it), Asio as one named "thread".
  const bool bare_eagain = s->code() == std::errc::resource_unavailable_try_again && s->code().message() == s->what();
  if (bare_eagain || std::string_view(s->what()).starts_with("thread: "))
    return "can't start a thread: " + s->code().message();
  if (is_out_of_descriptors(s->code())) return std::string(prefix) + "out of file descriptors (" + e.what() + ")";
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

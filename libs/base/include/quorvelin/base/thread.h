#pragma once
// Starting threads, and the one text for a failure that reaches the top of a thread body. A thread
// that cannot start (a process limit, no memory for its stack) and an allocation that fails are
// the two failures any thread of the share can meet; both must end the share with a text that
// names the cause instead of ending the process.
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvelin::base {

// A thread the system refused to start; what() is "can't start a thread: <the system's reason>".
class ThreadStartError : public std::system_error {
 public:
  explicit ThreadStartError(std::error_code code)
      : std::system_error(code), text_("can't start a thread: " + code.message()) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// std::thread, except that a refusal throws ThreadStartError.
template <typename F, typename... Args>
std::thread start_thread(F&& f, Args&&... args) {
  try {
    return std::thread(std::forward<F>(f), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    throw ThreadStartError(e.code());
  }
}

// The text for an exception caught at the top of a thread body: "out of memory" for a failed
// allocation, the thread-start text for a thread that could not start (also one started inside a
// library: Asio names it "thread"), else `prefix` followed by the exception's own text.
std::string failure_text(const std::exception& e, std::string_view prefix);
// The same for whatever is in flight in a catch (...).
std::string failure_text(std::exception_ptr e, std::string_view prefix);

}  // namespace quorvelin::base

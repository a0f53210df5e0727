#pragma once
// The one error of the share engine. Its display text is the whole message the user sees; the app
// tells failures apart by that text alone, so every library's error arrives here as its own text.
#include <string>
#include <utility>

#include "quorvelin/base/debug.h"

namespace quorvelin::client::share {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  // Any library error with a display text.
  template <typename E>
    requires requires(const E& e) {
      { e.to_string() } -> std::convertible_to<std::string>;
    }
  static Error from(const E& error) {
    return Error(std::string(error.to_string()));
  }

  const std::string& to_string() const { return text_; }
  std::string debug() const { return base::debug_quote(text_); }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

}  // namespace quorvelin::client::share

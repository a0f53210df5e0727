#pragma once
// Invariants that cannot fail in a correct program stop the process with a message.
// They are never used for input that can really arrive from outside.
#include <source_location>
#include <string_view>

namespace quorvelin::base {

[[noreturn]] void invariant_failed(std::string_view message,
                                   std::source_location where = std::source_location::current());

inline void invariant(bool holds, std::string_view message,
                      std::source_location where = std::source_location::current()) {
  if (!holds) [[unlikely]]
    invariant_failed(message, where);
}

}  // namespace quorvelin::base

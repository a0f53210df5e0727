#include "quorvelin/capture_system/stream.h"

namespace quorvelin::capture_system {

std::string describe(const std::optional<SystemError>& error, std::string_view fallback) {
  if (!error || error->description.empty()) return std::string(fallback);
  return error->description;
}

}  // namespace quorvelin::capture_system


#include <fmt/format.h>

#include "quorvelin/base/debug.h"
#include "quorvelin/capture/capture.h"

namespace quorvelin::capture {

bool Error::has_payload() const {
  switch (kind_) {
    case Kind::InvalidConfig:
    case Kind::InvalidFrame:
    case Kind::Unavailable:
    case Kind::Backend: return true;
    default: return false;
  }
}

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::InvalidConfig: return fmt::format("invalid capture configuration: {}", payload_);
    case Kind::InvalidFrame: return fmt::format("invalid frame: {}", payload_);
    case Kind::Unsupported: return "native capture is not implemented for this platform yet";
    case Kind::Unavailable: return fmt::format("capture unavailable: {}", payload_);
    case Kind::Backend: return fmt::format("capture backend: {}", payload_);
    case Kind::PermissionDenied:
      return "screen recording isn't allowed: in System Settings > Privacy & Security > Screen & System Audio "
             "Recording, turn on Quorvelin, then quit and reopen it";
    case Kind::Cancelled: return "cancelled";
  }
  return {};
}

std::string Error::debug() const {
  static constexpr const char* names[] = {"InvalidConfig", "InvalidFrame",     "Unsupported", "Unavailable",
                                          "Backend",       "PermissionDenied", "Cancelled"};
  std::string out = names[static_cast<int>(kind_)];
  if (has_payload()) out += fmt::format("({})", base::debug_quote(payload_));
  return out;
}

}  // namespace quorvelin::capture

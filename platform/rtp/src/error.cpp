#include "quorvelin/rtp/error.h"

namespace quorvelin::rtp {

std::string Error::to_string() const {
  switch (kind_) {
    case Kind::BufferTooSmall: return "output buffer too small";
    case Kind::Truncated: return "truncated packet";
    case Kind::BadVersion: return "not version 2";
    case Kind::BadPadding: return "invalid padding";
    case Kind::BadExtension: return "invalid header extension";
    case Kind::BadMaxPayload: return "maximum payload size out of range";
    case Kind::EmptyFrame: return "empty frame";
    case Kind::FrameTooLarge: return "frame larger than the maximum payload size";
    case Kind::Malformed: return "malformed packet";
    case Kind::Unsupported: return "unsupported packet form";
  }
  return {};
}

std::string Error::debug() const {
  static constexpr const char* names[] = {"BufferTooSmall", "Truncated",  "BadVersion",    "BadPadding", "BadExtension",
                                          "BadMaxPayload",  "EmptyFrame", "FrameTooLarge", "Malformed",  "Unsupported"};
  return names[static_cast<int>(kind_)];
}

}  // namespace quorvelin::rtp

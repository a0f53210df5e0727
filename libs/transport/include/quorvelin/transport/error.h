#pragma once
// Why setting up or running the media connection failed.
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "quorvelin/media_types/codec.h"
#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/sdp.h"

namespace quorvelin::transport {

using media_types::VideoCodec;

class Error {
 public:
  struct Io {
    std::error_code code;
  };
  // The stack's own error, kept whole so a caller can tell its kinds apart.
  struct Rtc {
    rtc::RtcError error;
  };
  // An answer the SDP reader refused, or a description we cannot use (our own text).
  struct Sdp {
    std::variant<rtc::sdp::SdpError, std::string> cause;
    std::string text() const;
  };
  struct NoCommonCodec {
    std::vector<std::string> offered;
    std::vector<VideoCodec> supported;
  };
  struct NotStarted {};
  using Variant = std::variant<Io, Rtc, Sdp, NoCommonCodec, NotStarted>;

  Error(Variant v) : value_(std::move(v)) {}  // NOLINT: implicit, so each variant converts
  static Error io(std::error_code code) { return Error(Io{code}); }
  static Error io_errno(int err) { return Error(Io{std::error_code(err, std::system_category())}); }
  static Error rtc(rtc::RtcError error) { return Error(Rtc{std::move(error)}); }
  static Error sdp(rtc::sdp::SdpError error) { return Error(Sdp{std::move(error)}); }
  static Error sdp(std::string text) { return Error(Sdp{std::move(text)}); }

  const Variant& value() const { return value_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  std::string to_string() const;
  std::string debug() const;

 private:
  Variant value_;
};

}  // namespace quorvelin::transport

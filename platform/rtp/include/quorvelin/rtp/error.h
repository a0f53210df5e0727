#pragma once
// Why a packet could not be written, parsed or (de)packetised. Input from the network always ends in
// one of these, never in a crash.
#include <string>

namespace quorvelin::rtp {

class Error {
 public:
  enum class Kind {
    BufferTooSmall,   // the caller's output buffer cannot hold the result
    Truncated,        // the input ends before a length it announces
    BadVersion,       // not RTP/RTCP version 2
    BadPadding,       // padding count of zero or longer than the packet
    BadExtension,     // header extension id or size that cannot be written
    BadMaxPayload,    // maximum payload size too small (or too large) for the codec's packets
    EmptyFrame,       // nothing to packetise
    FrameTooLarge,    // a frame that must go in one packet does not fit
    Malformed,        // structure that breaks the format's rules
    Unsupported,      // a valid form this implementation does not handle
  };

  constexpr Error(Kind kind) : kind_(kind) {}  // NOLINT: implicit from the kind keeps call sites short
  constexpr Kind kind() const { return kind_; }

  std::string to_string() const;  // display text
  std::string debug() const;      // variant name

  friend constexpr bool operator==(const Error&, const Error&) = default;

 private:
  Kind kind_;
};

}  // namespace quorvelin::rtp

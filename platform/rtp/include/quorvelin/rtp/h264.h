#pragma once
// H.264 over RTP, packetization-mode 1 (RFC 6184): single NAL unit packets, STAP-A for runs of small NAL
// units (SPS and PPS before an IDR picture), FU-A for NAL units larger than the maximum payload.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/rtp/error.h"
#include "quorvelin/rtp/packet.h"

namespace quorvelin::rtp::h264 {

inline constexpr std::uint8_t kStapA = 24;
inline constexpr std::uint8_t kFuA = 28;
inline constexpr std::uint8_t kIdr = 5;

// Turns one access unit into RTP payloads; the marker is set on the last one. The access unit must stay
// alive and unchanged until the last payload is taken.
class Packetizer {
 public:
  // Starts an access unit. Errors: BadMaxPayload (below 3 or above 65535), EmptyFrame (no NAL unit).
  std::expected<void, Error> start(std::span<const std::uint8_t> access_unit, std::size_t max_payload);
  // Writes the next payload into `out` (at least the maximum payload size); none when the access unit is
  // done.
  std::optional<Payload> next(std::span<std::uint8_t> out);
  bool done() const { return index_ >= nals_.size(); }

 private:
  std::vector<std::span<const std::uint8_t>> nals_;
  std::size_t max_ = 0;
  std::size_t index_ = 0;
  std::size_t fu_offset_ = 0;  // bytes of the current NAL already sent in FU-A fragments (0: none)
  std::size_t fu_left_ = 0;    // fragments still to send for it
};

// Appends the NAL units of one RTP payload to `frame` in Annex B form with 4-byte start codes.
// `fu_open` carries an FU-A NAL unit across packets. Errors: Malformed, Unsupported (STAP-B, MTAP, FU-B).
struct DepacketizeState {
  bool fu_open = false;
  bool keyframe = false;  // an IDR slice was seen
};
std::expected<void, Error> depacketize(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& frame,
                                       DepacketizeState& state);

}  // namespace quorvelin::rtp::h264

#pragma once
// VP8 over RTP (RFC 7741): every packet carries a 4-byte descriptor with the 15-bit PictureID; the first
// packet of a frame has the S bit and partition index 0.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quorvelin/rtp/error.h"
#include "quorvelin/rtp/packet.h"

namespace quorvelin::rtp::vp8 {

inline constexpr std::size_t kDescriptorSize = 4;

class Packetizer {
 public:
  // The first frame carries `picture_id` (15 bits); each later frame the next one, wrapping at 0x7FFF.
  explicit Packetizer(std::uint16_t picture_id = 0) : picture_id_(picture_id & 0x7FFF) {}
  // Starts a frame. Errors: BadMaxPayload (no room after the descriptor), EmptyFrame.
  std::expected<void, Error> start(std::span<const std::uint8_t> frame, std::size_t max_payload);
  // Writes the next payload into `out` (at least the maximum payload size); none when the frame is done.
  std::optional<Payload> next(std::span<std::uint8_t> out);
  bool done() const { return offset_ >= frame_.size(); }
  std::uint16_t picture_id() const { return picture_id_; }  // of the frame being sent (or next)

 private:
  std::span<const std::uint8_t> frame_;
  std::size_t max_ = 0;
  std::size_t offset_ = 0;
  std::size_t left_ = 0;  // packets still to send for the frame
  std::uint16_t picture_id_;
  bool advance_id_ = false;
};

// What one packet's descriptor says, and the VP8 bytes it carries.
struct Descriptor {
  bool start_of_partition = false;  // S
  std::uint8_t partition = 0;       // PID
  std::optional<std::uint16_t> picture_id;
  std::span<const std::uint8_t> data;
  // The first packet of a frame: S set on partition 0.
  bool starts_frame() const { return start_of_partition && partition == 0; }
  // Only meaningful on a frame's first packet: the VP8 frame tag's P bit is clear.
  bool keyframe() const { return starts_frame() && !data.empty() && (data[0] & 0x01) == 0; }
};

// Errors: Malformed (descriptor runs past the payload or leaves no data).
std::expected<Descriptor, Error> parse_descriptor(std::span<const std::uint8_t> payload);

}  // namespace quorvelin::rtp::vp8

#pragma once
// Opus over RTP (RFC 7587): one Opus packet per RTP packet, as it is.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "quorvelin/rtp/error.h"
#include "quorvelin/rtp/packet.h"

namespace quorvelin::rtp::opus {

// Copies the Opus packet into `out` as the whole payload. Errors: EmptyFrame, FrameTooLarge (above
// `max_payload`), BufferTooSmall.
std::expected<Payload, Error> packetize(std::span<const std::uint8_t> packet, std::size_t max_payload,
                                        std::span<std::uint8_t> out);

}  // namespace quorvelin::rtp::opus

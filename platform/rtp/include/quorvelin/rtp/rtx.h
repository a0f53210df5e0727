#pragma once
// Retransmission (RFC 4588, SSRC multiplexing): the conversion between an original packet and its retransmission, which
// carries the original sequence number (OSN) in front of the payload on its own payload type, SSRC and sequence
// numbers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "quorvelin/rtp/error.h"

namespace quorvelin::rtp::rtx {

// Writes the retransmission of `original` into `out`: same CSRCs, extensions, marker and timestamp;
// payload type `rtx_pt`, SSRC `rtx_ssrc`, sequence `rtx_sequence`; the OSN, then the original payload
// without its padding. Returns its length. Errors: those of parsing `original`, BufferTooSmall.
std::expected<std::size_t, Error> write_retransmission(std::span<const std::uint8_t> original, std::uint8_t rtx_pt,
                                                       std::uint32_t rtx_ssrc, std::uint16_t rtx_sequence,
                                                       std::span<std::uint8_t> out);

// Rebuilds the original packet from a retransmission into `out`, with the original payload type and
// SSRC (from the negotiated apt and the paired stream). Errors: parse errors, Truncated (no OSN),
// BufferTooSmall.
std::expected<std::size_t, Error> restore_original(std::span<const std::uint8_t> retransmission,
                                                   std::uint8_t original_pt, std::uint32_t original_ssrc,
                                                   std::span<std::uint8_t> out);

}  // namespace quorvelin::rtp::rtx

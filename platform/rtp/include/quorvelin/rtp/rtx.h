#pragma once
// Retransmission (RFC 4588, SSRC multiplexing): a history of the packets sent recently, and the
// conversion between an original packet and its retransmission, which carries the original sequence
// number (OSN) in front of the payload on its own payload type, SSRC and sequence numbers.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quorvelin/rtp/error.h"

namespace quorvelin::rtp::rtx {

class History {
 public:
  // Keeps the last `capacity` packets (by sequence number); buffers are reused once filled.
  explicit History(std::size_t capacity = 1024);
  // Copies a whole sent RTP packet in; anything that does not parse as RTP is ignored.
  void store(std::span<const std::uint8_t> packet);
  // The packet with that sequence number, while it is still held. Valid until the next store().
  std::optional<std::span<const std::uint8_t>> find(std::uint16_t sequence) const;
  void clear();

 private:
  struct Entry {
    bool used = false;
    std::uint16_t sequence = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Entry> entries_;
};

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

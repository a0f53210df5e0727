#pragma once
// RTP packets (RFC 3550) with one-byte header extensions (RFC 8285): writing into caller buffers and
// parsing into views over the received bytes. Nothing here allocates.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "quorvelin/rtp/error.h"

namespace quorvelin::rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;
inline constexpr std::size_t kMaxExtensions = 4;
inline constexpr std::size_t kMaxExtensionSize = 16;  // the one-byte form's limit

// One header extension element; ids 1 to 14 with 1 to 16 bytes of data (the one-byte form).
struct Extension {
  std::uint8_t id = 0;
  std::uint8_t size = 0;
  std::array<std::uint8_t, kMaxExtensionSize> data{};
  std::span<const std::uint8_t> bytes() const { return {data.data(), size}; }
};

struct Header {
  bool marker = false;
  std::uint8_t payload_type = 0;  // 0..127
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::array<std::uint32_t, 15> csrc{};
  std::uint8_t csrc_count = 0;
  std::array<Extension, kMaxExtensions> extensions{};
  std::uint8_t extension_count = 0;
  std::uint8_t padding = 0;  // padding bytes to append after the payload; 0 = none

  // Adds an element; at most kMaxExtensions (more is a programming error).
  void add_extension(const Extension& e);
  // Bytes before the payload: fixed header, CSRCs and the extension block.
  std::size_t size() const;
};

// Writes header, payload and padding into `out`; returns the packet's length.
std::expected<std::size_t, Error> write_packet(const Header& header, std::span<const std::uint8_t> payload,
                                               std::span<std::uint8_t> out);
// For payloads written in place: the payload already sits at buffer[header.size()...]; writes the header
// before it and the padding after it and returns the packet's length.
std::expected<std::size_t, Error> finish_packet(const Header& header, std::span<std::uint8_t> buffer,
                                                std::size_t payload_size);

// A parsed packet; every span points into the parsed bytes.
struct PacketView {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint8_t csrc_count = 0;
  std::span<const std::uint8_t> csrc_bytes;
  bool has_extension = false;
  std::uint16_t extension_profile = 0;
  std::span<const std::uint8_t> extension_data;  // after the 4-byte extension header
  std::span<const std::uint8_t> payload;          // without padding
  std::uint8_t padding = 0;
  std::size_t header_size = 0;

  std::uint32_t csrc(std::size_t i) const;
  // The data of extension element `id` in the one-byte (0xBEDE) or two-byte (0x100x) form; none when
  // absent or when the block is malformed before reaching it.
  std::optional<std::span<const std::uint8_t>> extension(std::uint8_t id) const;
};

std::expected<PacketView, Error> parse_packet(std::span<const std::uint8_t> data);

// 64-bit NTP time (seconds since 1900 in the high word, binary fraction in the low word).
std::uint64_t to_ntp(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point from_ntp(std::uint64_t ntp);

// Absolute capture time (abs-capture-time): the NTP capture timestamp and, optionally, the estimated
// offset of the capturer's clock (signed Q32.32 seconds).
struct AbsCaptureTime {
  std::uint64_t ntp = 0;
  std::optional<std::int64_t> clock_offset;
  friend bool operator==(const AbsCaptureTime&, const AbsCaptureTime&) = default;
};
Extension abs_capture_time_extension(std::uint8_t id, const AbsCaptureTime& value);
std::optional<AbsCaptureTime> read_abs_capture_time(std::span<const std::uint8_t> data);

// Transport-wide sequence number (transport-cc): 16 bits.
Extension transport_sequence_extension(std::uint8_t id, std::uint16_t sequence);
std::optional<std::uint16_t> read_transport_sequence(std::span<const std::uint8_t> data);

// Extends 16-bit sequence numbers to a monotonic 64-bit count across wrap-arounds.
class SequenceUnwrapper {
 public:
  std::int64_t unwrap(std::uint16_t sequence);

 private:
  std::optional<std::int64_t> last_;
};

// Result of one packetiser step: the payload's length in the caller's buffer and whether it ends a frame.
struct Payload {
  std::size_t size = 0;
  bool marker = false;
};

}  // namespace quorvelin::rtp

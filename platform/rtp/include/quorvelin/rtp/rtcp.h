#pragma once
// RTCP (RFC 3550, RFC 4585, RFC 5104): builders for the reports and feedback a WebRTC endpoint sends,
// each writing one packet into a caller buffer (concatenate them for a compound packet), and a parser
// that checks a whole compound packet before reporting anything from it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "quorvelin/rtp/error.h"

namespace quorvelin::rtp::rtcp {

inline constexpr std::uint8_t kSenderReport = 200;
inline constexpr std::uint8_t kReceiverReport = 201;
inline constexpr std::uint8_t kSdes = 202;
inline constexpr std::uint8_t kBye = 203;
inline constexpr std::uint8_t kTransportFeedback = 205;  // RTPFB
inline constexpr std::uint8_t kPayloadFeedback = 206;    // PSFB

struct SenderInfo {
  std::uint64_t ntp = 0;
  std::uint32_t rtp_timestamp = 0;
  std::uint32_t packet_count = 0;
  std::uint32_t octet_count = 0;
  friend bool operator==(const SenderInfo&, const SenderInfo&) = default;
};

struct ReportBlock {
  std::uint32_t ssrc = 0;
  std::uint8_t fraction_lost = 0;
  std::int32_t cumulative_lost = 0;  // 24-bit signed on the wire
  std::uint32_t highest_sequence = 0;
  std::uint32_t jitter = 0;
  std::uint32_t last_sr = 0;
  std::uint32_t delay_since_last_sr = 0;
  friend bool operator==(const ReportBlock&, const ReportBlock&) = default;
};

inline constexpr std::size_t kMaxReportBlocks = 31;

// Each returns the packet's length. Errors: BufferTooSmall; Malformed for more than 31 report blocks,
// a CNAME longer than 255 bytes or more than 31 SSRCs in a BYE.
std::expected<std::size_t, Error> write_sender_report(std::uint32_t ssrc, const SenderInfo& info,
                                                      std::span<const ReportBlock> blocks, std::span<std::uint8_t> out);
std::expected<std::size_t, Error> write_receiver_report(std::uint32_t ssrc, std::span<const ReportBlock> blocks,
                                                        std::span<std::uint8_t> out);
std::expected<std::size_t, Error> write_sdes_cname(std::uint32_t ssrc, std::string_view cname,
                                                   std::span<std::uint8_t> out);
std::expected<std::size_t, Error> write_bye(std::span<const std::uint32_t> ssrcs, std::span<std::uint8_t> out);
// Picture loss indication.
std::expected<std::size_t, Error> write_pli(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                            std::span<std::uint8_t> out);
// Full intra request; `sequence` goes up by one for each new request.
std::expected<std::size_t, Error> write_fir(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::uint8_t sequence,
                                            std::span<std::uint8_t> out);
// Generic NACK: the lost sequence numbers (ascending, wrap-around allowed) packed as PID + bitmask items.
// Errors also: Malformed for an empty list or more items than one packet can hold (65533).
std::expected<std::size_t, Error> write_nack(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                             std::span<const std::uint16_t> lost, std::span<std::uint8_t> out);

// What a parsed compound packet reports, in packet order. Everything is ignored unless overridden.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void sender_report(std::uint32_t /*ssrc*/, const SenderInfo& /*info*/) {}
  virtual void receiver_report(std::uint32_t /*ssrc*/) {}
  // Each report block of an SR or RR, after the report itself.
  virtual void report_block(std::uint32_t /*reporter*/, const ReportBlock& /*block*/) {}
  virtual void cname(std::uint32_t /*ssrc*/, std::string_view /*cname*/) {}
  virtual void bye(std::uint32_t /*ssrc*/) {}
  virtual void pli(std::uint32_t /*sender*/, std::uint32_t /*media*/) {}
  virtual void fir(std::uint32_t /*sender*/, std::uint32_t /*media*/, std::uint8_t /*sequence*/) {}
  // Once per lost packet named by a generic NACK.
  virtual void nack(std::uint32_t /*sender*/, std::uint32_t /*media*/, std::uint16_t /*sequence*/) {}
  // Packets understood only by type: REMB, transport-cc, APP, XR and other feedback.
  virtual void other(std::uint8_t /*type*/, std::uint8_t /*format*/) {}
};

// Checks every packet of the compound first (version, lengths, padding, counts, item structure); a
// malformed compound is rejected whole and the sink hears nothing. Reduced-size (single feedback)
// packets are accepted.
std::expected<void, Error> parse_compound(std::span<const std::uint8_t> data, Sink& sink);

}  // namespace quorvelin::rtp::rtcp

#include "quorvelin/rtp/rtx.h"

#include <cstring>

#include "bytes.h"
#include "quorvelin/rtp/packet.h"

namespace quorvelin::rtp::rtx {

std::expected<std::size_t, Error> write_retransmission(std::span<const std::uint8_t> original, std::uint8_t rtx_pt,
                                                       std::uint32_t rtx_ssrc, std::uint16_t rtx_sequence,
                                                       std::span<std::uint8_t> out) {
  auto v = parse_packet(original);
  if (!v) return std::unexpected(v.error());
  if (rtx_pt > 127) return std::unexpected(Error::Kind::Malformed);
  const std::size_t total = v->header_size + 2 + v->payload.size();
  if (out.size() < total) return std::unexpected(Error::Kind::BufferTooSmall);
  std::uint8_t* o = out.data();
  std::memmove(o + v->header_size + 2, v->payload.data(), v->payload.size());
  std::memmove(o, original.data(), v->header_size);
  o[0] &= static_cast<std::uint8_t>(~0x20);  // padding is not carried over
  o[1] = static_cast<std::uint8_t>((o[1] & 0x80) | rtx_pt);
  detail::put16(o + 2, rtx_sequence);
  detail::put32(o + 8, rtx_ssrc);
  detail::put16(o + v->header_size, v->sequence);
  return total;
}

std::expected<std::size_t, Error> restore_original(std::span<const std::uint8_t> retransmission,
                                                   std::uint8_t original_pt, std::uint32_t original_ssrc,
                                                   std::span<std::uint8_t> out) {
  auto v = parse_packet(retransmission);
  if (!v) return std::unexpected(v.error());
  if (original_pt > 127) return std::unexpected(Error::Kind::Malformed);
  if (v->payload.size() < 2) return std::unexpected(Error::Kind::Truncated);
  const std::uint16_t osn = detail::get16(v->payload.data());
  const std::size_t body = v->payload.size() - 2;
  const std::size_t total = v->header_size + body;
  if (out.size() < total) return std::unexpected(Error::Kind::BufferTooSmall);
  std::uint8_t* o = out.data();
  std::memmove(o, retransmission.data(), v->header_size);
  std::memmove(o + v->header_size, v->payload.data() + 2, body);
  o[0] &= static_cast<std::uint8_t>(~0x20);
  o[1] = static_cast<std::uint8_t>((o[1] & 0x80) | original_pt);
  detail::put16(o + 2, osn);
  detail::put32(o + 8, original_ssrc);
  return total;
}

}  // namespace quorvelin::rtp::rtx

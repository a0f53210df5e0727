#include "quorvelin/rtp/opus.h"

#include <cstring>

namespace quorvelin::rtp::opus {

std::expected<Payload, Error> packetize(std::span<const std::uint8_t> packet, std::size_t max_payload,
                                        std::span<std::uint8_t> out) {
  if (packet.empty()) return std::unexpected(Error::Kind::EmptyFrame);
  if (packet.size() > max_payload) return std::unexpected(Error::Kind::FrameTooLarge);
  if (packet.size() > out.size()) return std::unexpected(Error::Kind::BufferTooSmall);
  std::memcpy(out.data(), packet.data(), packet.size());
  return Payload{packet.size(), false};
}

}  // namespace quorvelin::rtp::opus

#include "quorvelin/rtp/vp8.h"

#include <cstring>

#include "quorvelin/base/invariant.h"

namespace quorvelin::rtp::vp8 {

std::expected<void, Error> Packetizer::start(std::span<const std::uint8_t> frame, std::size_t max_payload) {
  if (advance_id_) {
    picture_id_ = (picture_id_ + 1) & 0x7FFF;
    advance_id_ = false;
  }
  frame_ = {};
  offset_ = 0;
  left_ = 0;
  if (max_payload <= kDescriptorSize) return std::unexpected(Error::Kind::BadMaxPayload);
  if (frame.empty()) return std::unexpected(Error::Kind::EmptyFrame);
  frame_ = frame;
  max_ = max_payload;
  const std::size_t room = max_payload - kDescriptorSize;
  left_ = (frame.size() + room - 1) / room;
  advance_id_ = true;
  return {};
}

std::optional<Payload> Packetizer::next(std::span<std::uint8_t> out) {
  if (done()) return std::nullopt;
  base::invariant(out.size() >= max_, "payload buffer smaller than the maximum payload");
  // Even fragments: the last packet is not a runt.
  const std::size_t chunk = (frame_.size() - offset_ + left_ - 1) / left_;
  std::uint8_t* o = out.data();
  o[0] = static_cast<std::uint8_t>(0x80 | (offset_ == 0 ? 0x10 : 0));  // X, S on the first, PID 0
  o[1] = 0x80;                                                           // I: PictureID present
  o[2] = static_cast<std::uint8_t>(0x80 | picture_id_ >> 8);            // M: 15-bit form
  o[3] = static_cast<std::uint8_t>(picture_id_);
  std::memcpy(o + kDescriptorSize, frame_.data() + offset_, chunk);
  offset_ += chunk;
  --left_;
  return Payload{kDescriptorSize + chunk, done()};
}

std::expected<Descriptor, Error> parse_descriptor(std::span<const std::uint8_t> p) {
  Descriptor d;
  std::size_t at = 0;
  if (p.empty()) return std::unexpected(Error::Kind::Malformed);
  const std::uint8_t b0 = p[at++];
  d.start_of_partition = b0 & 0x10;
  d.partition = b0 & 0x07;
  if (b0 & 0x80) {
    if (at >= p.size()) return std::unexpected(Error::Kind::Malformed);
    const std::uint8_t x = p[at++];
    if (x & 0x80) {  // I
      if (at >= p.size()) return std::unexpected(Error::Kind::Malformed);
      if (p[at] & 0x80) {
        if (at + 2 > p.size()) return std::unexpected(Error::Kind::Malformed);
        d.picture_id = static_cast<std::uint16_t>((p[at] & 0x7F) << 8 | p[at + 1]);
        at += 2;
      } else {
        d.picture_id = p[at++];
      }
    }
    if (x & 0x40) ++at;           // L: TL0PICIDX
    if (x & 0x30) ++at;           // T or K: TID/Y/KEYIDX
  }
  if (at >= p.size()) return std::unexpected(Error::Kind::Malformed);
  d.data = p.subspan(at);
  return d;
}

}  // namespace quorvelin::rtp::vp8

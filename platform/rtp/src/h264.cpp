#include "quorvelin/rtp/h264.h"

#include <algorithm>
#include <cstring>

#include "bytes.h"
#include "quorvelin/base/annex_b.h"
#include "quorvelin/base/invariant.h"

namespace quorvelin::rtp::h264 {

std::expected<void, Error> Packetizer::start(std::span<const std::uint8_t> access_unit, std::size_t max_payload) {
  nals_.clear();
  index_ = 0;
  fu_offset_ = 0;
  fu_left_ = 0;
  if (max_payload < 3 || max_payload > 65535) return std::unexpected(Error::Kind::BadMaxPayload);
  base::split_annex_b(access_unit, nals_);
  if (nals_.empty()) return std::unexpected(Error::Kind::EmptyFrame);
  max_ = max_payload;
  return {};
}

std::optional<Payload> Packetizer::next(std::span<std::uint8_t> out) {
  if (done()) return std::nullopt;
  base::invariant(out.size() >= max_, "payload buffer smaller than the maximum payload");
  std::uint8_t* o = out.data();
  const auto nal = nals_[index_];

  if (fu_offset_ == 0 && nal.size() <= max_) {
    // Gather following small units into one STAP-A while they fit.
    std::size_t total = 1;
    std::size_t end = index_;
    while (end < nals_.size() && total + 2 + nals_[end].size() <= max_) total += 2 + nals_[end++].size();
    if (end - index_ >= 2) {
      // F is set when any unit has it; NRI is the highest of the units'.
      std::uint8_t f = 0;
      std::uint8_t nri = 0;
      std::size_t at = 1;
      for (std::size_t i = index_; i < end; ++i) {
        const auto& u = nals_[i];
        f |= u[0] & 0x80;
        nri = std::max<std::uint8_t>(nri, u[0] & 0x60);
        detail::put16(o + at, static_cast<std::uint16_t>(u.size()));
        std::memcpy(o + at + 2, u.data(), u.size());
        at += 2 + u.size();
      }
      o[0] = static_cast<std::uint8_t>(f | nri | kStapA);
      index_ = end;
      return Payload{at, done()};
    }
    std::memcpy(o, nal.data(), nal.size());
    ++index_;
    return Payload{nal.size(), done()};
  }

  // FU-A: the NAL header travels split over the indicator and the FU header; fragments of even size.
  const bool first = fu_offset_ == 0;
  if (first) {
    fu_offset_ = 1;
    fu_left_ = (nal.size() - 1 + (max_ - 2) - 1) / (max_ - 2);
  }
  const std::size_t remaining = nal.size() - fu_offset_;
  const std::size_t chunk = (remaining + fu_left_ - 1) / fu_left_;
  const bool last = fu_left_ == 1;
  o[0] = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
  o[1] = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | (nal[0] & 0x1F));
  std::memcpy(o + 2, nal.data() + fu_offset_, chunk);
  fu_offset_ += chunk;
  --fu_left_;
  if (last) {
    fu_offset_ = 0;
    ++index_;
  }
  return Payload{chunk + 2, done()};
}

namespace {

void append_start_code(std::vector<std::uint8_t>& frame) {
  static constexpr std::uint8_t code[4] = {0, 0, 0, 1};
  frame.insert(frame.end(), code, code + 4);
}

}  // namespace

std::expected<void, Error> depacketize(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& frame,
                                       DepacketizeState& state) {
  if (payload.empty()) return std::unexpected(Error::Kind::Malformed);
  const std::uint8_t type = payload[0] & 0x1F;
  if (type != kFuA && state.fu_open) return std::unexpected(Error::Kind::Malformed);  // FU-A cut short
  if (type >= 1 && type <= 23) {
    if (type == kIdr) state.keyframe = true;
    append_start_code(frame);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return {};
  }
  if (type == kStapA) {
    std::size_t at = 1;
    if (at == payload.size()) return std::unexpected(Error::Kind::Malformed);
    while (at < payload.size()) {
      if (payload.size() - at < 2) return std::unexpected(Error::Kind::Malformed);
      const std::size_t len = detail::get16(payload.data() + at);
      at += 2;
      if (len == 0 || payload.size() - at < len) return std::unexpected(Error::Kind::Malformed);
      const std::uint8_t inner = payload[at] & 0x1F;
      if (inner == 0 || inner > 23) return std::unexpected(Error::Kind::Malformed);
      if (inner == kIdr) state.keyframe = true;
      append_start_code(frame);
      frame.insert(frame.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                   payload.begin() + static_cast<std::ptrdiff_t>(at + len));
      at += len;
    }
    return {};
  }
  if (type == kFuA) {
    if (payload.size() < 3) return std::unexpected(Error::Kind::Malformed);
    const std::uint8_t fu = payload[1];
    const bool s = fu & 0x80;
    const bool e = fu & 0x40;
    const std::uint8_t inner = fu & 0x1F;
    if ((s && e) || inner == 0 || inner > 23) return std::unexpected(Error::Kind::Malformed);
    if (s == state.fu_open) return std::unexpected(Error::Kind::Malformed);  // start inside a unit, or no start
    if (s) {
      if (inner == kIdr) state.keyframe = true;
      append_start_code(frame);
      frame.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | inner));
      state.fu_open = true;
    }
    frame.insert(frame.end(), payload.begin() + 2, payload.end());
    if (e) state.fu_open = false;
    return {};
  }
  return std::unexpected(type == 0 || type > 29 ? Error::Kind::Malformed : Error::Kind::Unsupported);
}

}  // namespace quorvelin::rtp::h264

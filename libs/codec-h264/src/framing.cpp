/*
 * Converts length-prefixed encoder output into start-code framing and keeps the latest SPS and
 * PPS, so IDR frames from Framer::frame can carry them. avcc_to_annexb and
 * parameter_sets_to_annexb build the input. Framer keeps parameter sets across calls, whether they
 * come through set_parameter_sets or in-band, and rebuilds out_ on every frame.
 */
#include "quorvelin/codec_h264/framing.h"

#include "quorvelin/base/annex_b.h"
#include "quorvelin/videoenc/session.h"

namespace quorvelin::codec_h264::framing {
namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void append_unit(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

// The type is the low five bits of the unit's first header byte, so the unit must hold at least
// one byte.
uint8_t nal_type(std::span<const uint8_t> unit) { return unit[0] & 0x1f; }

}  // namespace

// Example: 00 00 00 02 AA BB becomes 00 00 00 01 AA BB. A tail of fewer than four bytes cannot
// hold a length and is dropped.
std::vector<uint8_t> avcc_to_annexb(std::span<const uint8_t> avcc) {
  std::vector<uint8_t> out;
  out.reserve(avcc.size() + 16);
  size_t at = 0;
  while (avcc.size() - at > 3) {
    const uint32_t n = (uint32_t{avcc[at]} << 24) | (uint32_t{avcc[at + 1]} << 16) | (uint32_t{avcc[at + 2]} << 8) |
                       uint32_t{avcc[at + 3]};
    // Compared in size_t so a length near 2^32 cannot wrap around the check.
    const size_t remaining = avcc.size() - at - 4;
    if (remaining < n) break;
    append_unit(out, avcc.subspan(at + 4, n));
    at += size_t{n} + 4;
  }
  return out;
}

std::vector<uint8_t> parameter_sets_to_annexb(const videoenc::FormatDescription& format) {
  std::vector<uint8_t> out;
  const size_t count = format.parameter_set_count();
  for (size_t i = 0; i < count; ++i) {
    auto set = format.parameter_set(i);
    // A missing set, or one with null data, ends the list and keeps the sets gathered so far.
    if (!set || set->data() == nullptr) break;
    append_unit(out, *set);
  }
  return out;
}

// Units other than SPS and PPS are skipped, and the sets are rebuilt from the units found, so
// several SPS units in one call are all kept together.
void Framer::set_parameter_sets(std::span<const uint8_t> annexb) {
  if (annexb.empty()) return;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  for (auto unit : base::split_annex_b(annexb)) {
    if (nal_type(unit) == kNalSps) append_unit(sps, unit);
    if (nal_type(unit) == kNalPps) append_unit(pps, unit);
  }
  if (!sps.empty()) sps_ = std::move(sps);
  if (!pps.empty()) pps_ = std::move(pps);
}

std::vector<uint8_t> Framer::parameter_sets() const {
  std::vector<uint8_t> sets = sps_;
  sets.insert(sets.end(), pps_.begin(), pps_.end());
  return sets;
}

// In-band parameter sets replace the stored ones before the output is built. A keyframe without an
// SPS of its own gets the stored SPS and PPS in front, while one that carries an SPS is left as it
// is. Filler units are dropped, and out_ is cleared and rebuilt on every call.
bool Framer::frame(std::span<const uint8_t> annexb) {
  const auto units = base::split_annex_b(annexb);
  bool keyframe = false;
  bool has_sps = false;
  bool has_pps = false;
  std::vector<uint8_t> sps;
  std::vector<uint8_t> pps;
  for (auto unit : units) {
    switch (nal_type(unit)) {
      case kNalSps:
        append_unit(sps, unit);
        has_sps = true;
        break;
      case kNalPps:
        append_unit(pps, unit);
        has_pps = true;
        break;
      case kNalIdr: keyframe = true; break;
      default: break;
    }
  }
  if (has_sps) sps_ = std::move(sps);
  if (has_pps) pps_ = std::move(pps);

  out_.clear();
  if (keyframe && !has_sps) {
    out_.insert(out_.end(), sps_.begin(), sps_.end());
    out_.insert(out_.end(), pps_.begin(), pps_.end());
  }
  for (auto unit : units)
    if (nal_type(unit) != kNalFiller) append_unit(out_, unit);
  return keyframe;
}

}  // namespace quorvelin::codec_h264::framing

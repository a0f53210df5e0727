#pragma once
// Rewriting the system encoder's output into self-contained Annex B frames: NAL units behind 4-byte
// start codes, filler dropped, and the parameter sets in front of every IDR frame so a receiver can
// start decoding at any keyframe.
#include <cstdint>
#include <span>
#include <vector>

namespace quorvelin::videoenc {
class FormatDescription;
}

namespace quorvelin::codec_h264::framing {

inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;
inline constexpr uint8_t kNalFiller = 12;

// NAL units behind 4-byte big-endian lengths → the same units behind 4-byte start codes. A length
// that promises more bytes than remain drops the tail.
std::vector<uint8_t> avcc_to_annexb(std::span<const uint8_t> avcc);

// Every parameter set of the description, in its order, each behind a 4-byte start code; stops at the
// first one the description cannot give.
std::vector<uint8_t> parameter_sets_to_annexb(const videoenc::FormatDescription& format);

class Framer {
 public:
  // Replaces the stored sets found in `annexb`; empty bytes are ignored. SPS and PPS are kept apart,
  // so bytes with only a PPS leave the stored SPS in place.
  void set_parameter_sets(std::span<const uint8_t> annexb);

  // Frames one Annex B frame into out(); true when it holds an IDR slice.
  bool frame(std::span<const uint8_t> annexb);

  // The last framed frame; valid until the next call to frame().
  std::span<const uint8_t> out() const { return out_; }
  // The stored SPS then PPS, each behind a 4-byte start code.
  std::vector<uint8_t> parameter_sets() const;

  void reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  std::vector<uint8_t> out_;
};

}  // namespace quorvelin::codec_h264::framing

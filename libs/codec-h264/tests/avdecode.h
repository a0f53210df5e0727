#pragma once
// libavcodec's H.264 decoder as an independent check of what the encoder writes.
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/media_types/i420.h"

namespace quorvelin::codec_h264::check {

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed
  char type = '?';               // picture type as libavutil names it: I, P, B...
};

// The colour description a decoder read from the stream, in libavutil's names ("smpte170m", "tv";
// "unknown" for what the stream leaves unspecified).
struct Colour {
  std::string matrix, primaries, transfer, range;
  friend bool operator==(const Colour&, const Colour&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Colour& c) {
    return os << "{matrix " << c.matrix << ", primaries " << c.primaries << ", transfer " << c.transfer << ", range "
              << c.range << "}";
  }
};

// An I420 picture we own, with frame() lending it out.
struct Image {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> y, u, v;
  media_types::I420Frame frame() const { return {y, u, v, width, height, width, width / 2}; }
};

// A moving luma pattern with chroma planes that differ strongly from each other, so that swapped
// chroma shows as a collapse of U and V quality.
Image pattern(uint32_t width, uint32_t height, int step);

class Decoder {
 public:
  enum class Codec { H264, Vp8 };
  explicit Decoder(Codec codec = Codec::H264);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Feeds one access unit; returns the pictures that came out (empty when the decoder refused it).
  std::vector<Picture> decode(std::span<const uint8_t> annexb);
  // Drains the pictures the decoder still holds.
  std::vector<Picture> flush();
  int errors() const { return errors_; }
  int profile() const;  // as libavcodec reports it
  Colour colour() const;

 private:
  std::vector<Picture> receive();
  struct State;
  std::unique_ptr<State> state_;
  int errors_ = 0;
};

double psnr(std::span<const uint8_t> a, std::span<const uint8_t> b);

// NAL unit types in order, read by walking 4-byte start codes; returns false when the data holds any
// start code that is not the 4-byte form or does not begin with one.
bool nal_types(std::span<const uint8_t> annexb, std::vector<int>& types);

}  // namespace quorvelin::codec_h264::check

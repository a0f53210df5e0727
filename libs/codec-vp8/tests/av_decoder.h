#pragma once
// VP8 decoding through libavcodec: the independent check of what the encoder produces.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

struct DecodedPicture {
  int width = 0;
  int height = 0;
  bool keyframe = false;
  std::vector<uint8_t> y, u, v;  // tightly packed planes
};

class AvVp8Decoder {
 public:
  AvVp8Decoder();
  ~AvVp8Decoder();
  AvVp8Decoder(const AvVp8Decoder&) = delete;
  AvVp8Decoder& operator=(const AvVp8Decoder&) = delete;

  // The picture for one compressed frame, or none when the decoder refused it.
  std::optional<DecodedPicture> decode(std::span<const uint8_t> bytes);

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// PSNR over all three planes (weighted by their sizes), against tightly packed I420 input.
double psnr(const DecodedPicture& got, std::span<const uint8_t> y, std::span<const uint8_t> u,
            std::span<const uint8_t> v);

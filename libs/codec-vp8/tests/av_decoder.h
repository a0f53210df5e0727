#pragma once
// VP8 decoding through libavcodec: the independent check of what the encoder produces.
#include <cstdint>
#include <memory>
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
  AvVp8Decoder(const AvVp8Decoder&) = delete;
  AvVp8Decoder& operator=(const AvVp8Decoder&) = delete;

  // The picture for one compressed frame, or none when the decoder refused it.
  std::optional<DecodedPicture> decode(std::span<const uint8_t> bytes);

 private:
  // Frees whichever libavcodec object it is given.
  struct AvFree {
    void operator()(AVCodecContext* ctx) const noexcept;
    void operator()(AVFrame* frame) const noexcept;
    void operator()(AVPacket* packet) const noexcept;
  };
  // They go packet, frame, context; a constructor that throws still frees what it made.
  std::unique_ptr<AVCodecContext, AvFree> ctx_;
  std::unique_ptr<AVFrame, AvFree> frame_;
  std::unique_ptr<AVPacket, AvFree> packet_;
};

// PSNR over all three planes (weighted by their sizes), against tightly packed I420 input.
double psnr(const DecodedPicture& got, std::span<const uint8_t> y, std::span<const uint8_t> u,
            std::span<const uint8_t> v);

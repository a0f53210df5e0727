#pragma once
// Real encoders to feed the stack and independent decoders to check what came out of it:
// libavcodec (libvpx and libx264 to encode; its own vp8 and h264 decoders) and libopus.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvelin::rtc::testing {

// A moving test picture, I420, deterministic in (frame, width, height).
std::vector<std::uint8_t> test_picture(int frame, int width, int height);
double luma_psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

struct EncodedFrame {
  std::vector<std::uint8_t> data;
  bool keyframe = false;
};

class VideoEncoder {
 public:
  // "libvpx" (VP8) or "libx264" (H.264 Annex B, baseline, no B-frames).
  static std::unique_ptr<VideoEncoder> open(const std::string& name, int width, int height);
  ~VideoEncoder();
  std::vector<EncodedFrame> encode(const std::vector<std::uint8_t>& i420, bool force_key);

 private:
  VideoEncoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class VideoDecoder {
 public:
  // "vp8" or "h264" (libavcodec's own decoders).
  static std::unique_ptr<VideoDecoder> open(const std::string& name);
  ~VideoDecoder();
  // The decoded luma plane (tightly packed), when the frame decodes to a picture.
  std::optional<std::vector<std::uint8_t>> decode(const std::vector<std::uint8_t>& frame, int& width, int& height);

 private:
  VideoDecoder() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 20 ms stereo Opus at 48 kHz through libopus, both ways.
class OpusPair {
 public:
  OpusPair();
  ~OpusPair();
  std::vector<std::uint8_t> encode_tone(int packet_index);
  // Samples per channel decoded, or a negative libopus error.
  int decode(const std::vector<std::uint8_t>& packet);

 private:
  void* enc_ = nullptr;
  void* dec_ = nullptr;
};

}  // namespace quorvelin::rtc::testing

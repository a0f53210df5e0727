// The second track with the real VP8 encoder, checked by an independent decoder (libavcodec): the
// region's own pixels arrive, at the size the profile allows, with keyframes where the track owes them.
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "quorvelin/adapt/video_track.h"

namespace quorvelin::adapt::video_track {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Decoded {
  int width = 0;
  int height = 0;
  bool keyframe = false;
  std::vector<uint8_t> y;  // tightly packed luma
};

class Vp8Decoder {
 public:
  Vp8Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_VP8);
    if (!codec) return;
    ctx_ = avcodec_alloc_context3(codec);
    if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Vp8Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;

  bool ready() const { return ctx_ != nullptr; }

  std::optional<Decoded> decode(std::span<const uint8_t> bytes) {
    std::vector<uint8_t> padded(bytes.begin(), bytes.end());
    padded.resize(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(bytes.size());
    if (avcodec_send_packet(ctx_, packet_) < 0 || avcodec_receive_frame(ctx_, frame_) < 0) return std::nullopt;
    Decoded d{frame_->width, frame_->height, frame_->key_frame != 0, {}};
    for (int r = 0; r < d.height; ++r) {
      const uint8_t* row = frame_->data[0] + std::ptrdiff_t{r} * frame_->linesize[0];
      d.y.insert(d.y.end(), row, row + d.width);
    }
    av_frame_unref(frame_);
    return d;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

// A smooth, position-dependent picture that VP8 keeps well at a modest rate.
struct Picture {
  uint32_t width, height;
  std::vector<uint8_t> y, u, v;
  Picture(uint32_t w, uint32_t h)
      : width(w), height(h), y(size_t{w} * h), u(size_t{w / 2} * (h / 2), 110), v(u.size(), 150) {
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) y[size_t{r} * w + c] = luma(c, r);
  }
  static uint8_t luma(uint32_t x, uint32_t y) {
    return static_cast<uint8_t>(128 + 60 * std::sin(x / 23.0) + 50 * std::cos(y / 17.0));
  }
  media_types::I420Frame frame() const { return {y, u, v, width, height, width, width / 2}; }
};

// Luma PSNR of a decoded picture against the region of the source it should show.
double region_psnr(const Decoded& d, const Rect& region) {
  double sum = 0;
  for (int r = 0; r < d.height; ++r)
    for (int c = 0; c < d.width; ++c) {
      const double e = double(d.y[size_t(r) * d.width + c]) - Picture::luma(region.x0 + c, region.y0 + r);
      sum += e * e;
    }
  const double mse = sum / (double(d.width) * d.height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(VideoTrackVp8, DecodesToTheRegionWithKeyframesWhereOwed) {
  Vp8Decoder decoder;
  if (!decoder.ready()) GTEST_SKIP() << "libavcodec has no VP8 decoder";
  const Picture out(640, 360);
  VideoTrack track(VideoCodec::Vp8, Vp8Tuning{.cpu_used = 8});
  const Profile profile{30, 1280, 720, 4000, 1, false};
  const Instant t0 = Instant{} + std::chrono::hours(1);
  int n = 0;

  struct Sent {
    Decoded picture;
    bool keyframe;
  };
  const auto send = [&](const Rect& region, const Profile& p = Profile{30, 1280, 720, 4000, 1, false}) -> Sent {
    auto r = track.encode(out.frame(), region, p, milliseconds(33 * n++));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    if (!r || !*r) return {};
    auto d = decoder.decode((*r)->data);
    EXPECT_TRUE(d.has_value()) << "undecodable frame " << n;
    if (!d) return {};
    EXPECT_EQ(d->keyframe, (*r)->keyframe);
    return {*d, (*r)->keyframe};
  };

  const Rect a{64, 32, 384, 272};  // 320x240
  Sent s = send(a);
  EXPECT_TRUE(s.keyframe);
  EXPECT_EQ(s.picture.width, 320);
  EXPECT_EQ(s.picture.height, 240);
  EXPECT_GT(region_psnr(s.picture, a), 30);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(send(a, profile).keyframe);

  const Rect moved{96, 32, 416, 272};
  s = send(moved);
  EXPECT_TRUE(s.keyframe) << "region moved";
  EXPECT_GT(region_psnr(s.picture, moved), 30);
  EXPECT_FALSE(send(moved).keyframe);

  // Larger than the profile allows: scaled to fit, still the same scene.
  const Rect whole{0, 0, 640, 360};
  s = send(whole, Profile{30, 320, 180, 4000, 1, false});
  EXPECT_TRUE(s.keyframe);
  EXPECT_EQ(s.picture.width, 320);
  EXPECT_EQ(s.picture.height, 180);

  track.idle(t0);
  track.idle(t0 + seconds(10));
  EXPECT_EQ(track.encoder(), nullptr);
  s = send(a);
  EXPECT_TRUE(s.keyframe) << "new encoder after idle";
  EXPECT_GT(region_psnr(s.picture, a), 30);
  track.request_keyframe();
  EXPECT_TRUE(send(a).keyframe) << "room asked";
  EXPECT_FALSE(send(a).keyframe);
}

}  // namespace
}  // namespace quorvelin::adapt::video_track

// Screen content through the system H.264 encoder, decoded by libavcodec: a still screen of text has
// to become sharp within the session's bit rate, and moving content has to get the bits it is given.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "avdecode.h"
#include "quorvelin/base/clock.h"
#include "quorvelin/capture/synthetic.h"
#include "quorvelin/codec_h264/encoder.h"
#include "quorvelin/convert/converter.h"

namespace quorvelin::codec_h264 {
namespace {

using capture::synthetic::Scenario;
using capture::synthetic::Synthetic;
using check::Decoder;
using check::Image;
using check::psnr;
using media_types::EncoderSettings;
using namespace std::chrono_literals;

constexpr uint32_t kW = 1440, kH = 900;

// A synthetic screen at the share's size (no scaling, so its glyphs keep their one-pixel strokes),
// converted as the share converts it.
class Screen {
 public:
  explicit Screen(Scenario scenario) {
    auto made = Synthetic::create(scenario, kW, kH, clock_);
    EXPECT_TRUE(made.has_value());
    if (made) source_ = std::move(*made);
  }

  // The picture at `t` after the first frame; false when nothing changed since the last call.
  bool at(base::Duration t) {
    if (!started_) started_at_ = clock_.now();
    clock_.set(started_at_ + t);
    auto frame = source_->next_frame(base::Duration::zero());
    EXPECT_TRUE(frame.has_value());
    if (!frame || !frame->has_value()) return false;
    started_ = true;
    auto out = converter_.convert(**frame);
    EXPECT_TRUE(out.has_value());
    if (!out) return false;
    image_.width = out->width;
    image_.height = out->height;
    image_.y.assign(out->y.begin(), out->y.end());
    image_.u.assign(out->u.begin(), out->u.end());
    image_.v.assign(out->v.begin(), out->v.end());
    return true;
  }
  const Image& image() const { return image_; }

 private:
  base::ManualClock clock_;
  std::unique_ptr<Synthetic> source_;
  convert::Converter converter_;
  Image image_;
  base::Instant started_at_{};
  bool started_ = false;
};

EncoderSettings screen_settings(uint32_t kbps) {
  EncoderSettings s;
  s.width = kW;
  s.height = kH;
  s.fps = 15;
  s.bitrate_kbps = kbps;
  s.threads = 1;
  return s;
}

// Luma PSNR over the document rows (below the header band), where the text is.
double text_psnr(const check::Picture& p, const Image& in) {
  const size_t first = 2 * (kH / 32) * kW;
  return psnr(std::span(p.y).subspan(first), std::span(in.y).subspan(first));
}

// A still screen sends only keyframes: the first, then a refresh every 3 s while nothing changes.
// The refreshes have to come out sharp (the VP8 share's text decodes at 37 dB) and together stay
// within the session's bit rate.
TEST(H264Sharpness, StillScreenSharpensWithinTheBitRate) {
  // At a low bit rate the first refresh only learns what the screen costs; the next is sharp.
  const struct {
    uint32_t kbps;
    int sharp_from;
  } cases[] = {{3000, 1}, {1000, 2}};
  for (const auto [kbps, sharp_from] : cases) {
    SCOPED_TRACE(fmt::format("{} kbps", kbps));
    auto enc = encoder::Encoder::with_settings(screen_settings(kbps));
    ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
    Screen screen(Scenario::Static);
    Decoder dec;
    size_t bytes = 0;
    constexpr int kRefreshes = 4;
    for (int i = 0; i < kRefreshes; ++i) {
      const auto t = std::chrono::seconds(3 * i);
      screen.at(t);
      auto out = enc->encode(screen.image().frame(), t, true);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      ASSERT_TRUE(out->has_value());
      EXPECT_TRUE((**out).keyframe);
      bytes += (**out).data.size();
      auto pics = dec.decode((**out).data);
      ASSERT_EQ(pics.size(), 1u);
      const double text = text_psnr(pics[0], screen.image());
      std::printf("still screen, %u kbit/s: keyframe at %d s, %zu bytes, text %.1f dB\n", kbps, 3 * i,
                  (**out).data.size(), text);
      if (i >= sharp_from) {
        EXPECT_GE(text, 35.0) << "refresh at " << 3 * i << " s";
      }
    }
    // Four keyframes for 12 s of screen time.
    const double rate = static_cast<double>(bytes) * 8 / (3 * kRefreshes) / 1000;
    std::printf("still screen, %u kbit/s: %.0f kbit/s sent\n", kbps, rate);
    EXPECT_LE(rate, kbps);
    EXPECT_EQ(dec.errors(), 0);
  }
}

// Moving text (the scroll scene) changes every frame: the encoder has to use the bit rate it is given,
// whether the frames come at the nominal rate or slower (a share encodes only what changed, when the
// engine gets to it), and not go past it.
TEST(H264Sharpness, MovingScreenGetsTheBitRateItIsGiven) {
  // Low enough that the scroll scene never reaches the quality floor, where the encoder rightly
  // stops spending.
  constexpr uint32_t kKbps = 1500;
  for (int fps : {15, 10}) {
    SCOPED_TRACE(fmt::format("{} frames a second", fps));
    auto enc = encoder::Encoder::with_settings(screen_settings(kKbps));
    ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
    Screen screen(Scenario::Scroll);
    Decoder dec;
    size_t later = 0;
    const auto step = std::chrono::microseconds(1'000'000 / fps);
    constexpr int kSeconds = 6, kSettle = 2;
    for (int i = 0; i < kSeconds * fps; ++i) {
      const auto t = step * i;
      ASSERT_TRUE(screen.at(t) || i == 0);
      auto out = enc->encode(screen.image().frame(), t, i == 0);
      ASSERT_TRUE(out.has_value()) << out.error().to_string();
      ASSERT_TRUE(out->has_value());
      if (i >= kSettle * fps) later += (**out).data.size();
      EXPECT_EQ(dec.decode((**out).data).size(), 1u);
    }
    const double rate = static_cast<double>(later) * 8 / (kSeconds - kSettle) / 1000;
    std::printf("scroll at %d fps, %u kbit/s asked: %.0f kbit/s sent\n", fps, kKbps, rate);
    EXPECT_GE(rate, 0.9 * kKbps);
    EXPECT_LE(rate, 1.05 * kKbps);
    EXPECT_EQ(dec.errors(), 0);
  }
}

}  // namespace
}  // namespace quorvelin::codec_h264

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include <vpx/vp8cx.h>

#include "../src/encoder_state.h"
#include "av_decoder.h"
#include "quorvelin/codec_vp8/encoder.h"

namespace quorvelin::codec_vp8 {

// Reaches the libvpx state so tests can watch the calls the encoder makes and read the library back.
struct EncoderTestAccess {
  static Encoder::State& state(Encoder& e) { return *e.state_; }
};

}  // namespace quorvelin::codec_vp8

namespace {

using namespace std::chrono_literals;
using quorvelin::codec_vp8::Encoder;
using quorvelin::codec_vp8::EncoderTestAccess;
using quorvelin::codec_vp8::Params;
using quorvelin::media_types::CodecError;
using quorvelin::media_types::EncoderSettings;
using quorvelin::media_types::I420Frame;
using quorvelin::media_types::Pts;

// An I420 picture with padded strides, so the encoder has to honour them.
struct Picture {
  uint32_t width, height, y_stride, uv_stride;
  std::vector<uint8_t> y, u, v;

  Picture(uint32_t w, uint32_t h) : width(w), height(h), y_stride(w + 32), uv_stride(w / 2 + 16) {
    y.assign(static_cast<size_t>(y_stride) * h, 0);
    u.assign(static_cast<size_t>(uv_stride) * h / 2, 128);
    v.assign(static_cast<size_t>(uv_stride) * h / 2, 128);
  }
  uint8_t& Y(uint32_t x, uint32_t r) { return y[static_cast<size_t>(r) * y_stride + x]; }
  uint8_t& U(uint32_t x, uint32_t r) { return u[static_cast<size_t>(r) * uv_stride + x]; }
  uint8_t& V(uint32_t x, uint32_t r) { return v[static_cast<size_t>(r) * uv_stride + x]; }

  I420Frame frame() const { return I420Frame{y, u, v, width, height, y_stride, uv_stride}; }

  // The planes without padding, as a decoder gives them back.
  std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, std::vector<uint8_t>> packed() const {
    std::vector<uint8_t> py, pu, pv;
    for (uint32_t r = 0; r < height; ++r)
      py.insert(py.end(), y.begin() + r * y_stride, y.begin() + r * y_stride + width);
    for (uint32_t r = 0; r < height / 2; ++r) {
      pu.insert(pu.end(), u.begin() + r * uv_stride, u.begin() + r * uv_stride + width / 2);
      pv.insert(pv.end(), v.begin() + r * uv_stride, v.begin() + r * uv_stride + width / 2);
    }
    return {py, pu, pv};
  }
};

// A desktop: a light background, a few coloured windows with lines of "text" whose content shifts with
// the frame number (typing, scrolling), and a gradient panel.
Picture screen(uint32_t w, uint32_t h, int frame_no) {
  Picture p(w, h);
  for (uint32_t r = 0; r < h; ++r)
    for (uint32_t x = 0; x < w; ++x) p.Y(x, r) = static_cast<uint8_t>(200 + (x * 8 / w));
  struct Win {
    uint32_t x, y, w, h;
    uint8_t luma, cb, cr;
  };
  const Win wins[] = {{w / 16, h / 10, w / 2, h / 2, 235, 128, 128},
                      {w / 2, h / 3, w / 3, h / 2, 60, 150, 110},
                      {w / 5, h * 2 / 3, w / 4, h / 4, 120, 90, 170}};
  for (const auto& win : wins) {
    for (uint32_t r = win.y; r < win.y + win.h && r < h; ++r)
      for (uint32_t x = win.x; x < win.x + win.w && x < w; ++x) {
        uint8_t luma = win.luma;
        // Glyph-like strokes on text rows, changing a little every frame.
        const uint32_t row_in = (r - win.y) % 18;
        if (row_in > 4 && row_in < 14) {
          const uint32_t seed = ((x - win.x) / 7) * 2654435761u + ((r - win.y) / 18) * 40503u +
                                static_cast<uint32_t>(frame_no) * (((r - win.y) / 18) % 5 == 0);
          if (((seed >> 13) ^ (x * 3 + row_in)) % 5 == 0) luma = static_cast<uint8_t>(255 - luma);
        }
        p.Y(x, r) = luma;
        if (x % 2 == 0 && r % 2 == 0) {
          p.U(x / 2, r / 2) = win.cb;
          p.V(x / 2, r / 2) = win.cr;
        }
      }
  }
  for (uint32_t r = h - h / 8; r < h; ++r)
    for (uint32_t x = 0; x < w; ++x)
      p.Y(x, r) = static_cast<uint8_t>(16 + (x + static_cast<uint32_t>(frame_no) * 4) % 220);
  return p;
}

Picture noise(uint32_t w, uint32_t h, uint32_t seed) {
  Picture p(w, h);
  std::mt19937 rng(seed);
  for (auto& b : p.y) b = static_cast<uint8_t>(rng());
  for (auto& b : p.u) b = static_cast<uint8_t>(rng());
  for (auto& b : p.v) b = static_cast<uint8_t>(rng());
  return p;
}

double picture_psnr(const DecodedPicture& got, const Picture& want) {
  auto [y, u, v] = want.packed();
  return psnr(got, y, u, v);
}

EncoderSettings settings(uint32_t w, uint32_t h, uint32_t kbps, uint32_t threads = 1) {
  return EncoderSettings{.width = w, .height = h, .fps = 30, .bitrate_kbps = kbps, .threads = threads};
}

Encoder make(const EncoderSettings& s) {
  auto e = Encoder::from_settings(s);
  if (!e) ADD_FAILURE() << e.error().to_string();
  return std::move(*e);
}

// What the encoder hands to libvpx, recorded while the real calls still run.
struct Recorder {
  struct Encode {
    int64_t t;
    unsigned long duration;
    vpx_enc_frame_flags_t flags;
  };
  std::vector<Encode> encodes;
  std::vector<unsigned> config_max_q;  // rc_max_quantizer of every config_set
  int fail_config_set_at = -1;        // index of the config_set call to refuse

  void attach(Encoder& e) {
    auto& calls = EncoderTestAccess::state(e).calls;
    calls.encode = [this](vpx_codec_ctx_t* ctx, const vpx_image_t* img, vpx_codec_pts_t t, unsigned long d,
                          vpx_enc_frame_flags_t f, unsigned long dl) {
      encodes.push_back({t, d, f});
      return vpx_codec_encode(ctx, img, t, d, f, dl);
    };
    calls.config_set = [this](vpx_codec_ctx_t* ctx, const vpx_codec_enc_cfg_t* cfg) {
      config_max_q.push_back(cfg->rc_max_quantizer);
      if (static_cast<int>(config_max_q.size()) - 1 == fail_config_set_at) return VPX_CODEC_ERROR;
      return vpx_codec_enc_config_set(ctx, cfg);
    };
  }
};

int last_quantizer(Encoder& e) {
  int q = -1;
  vpx_codec_control(&EncoderTestAccess::state(e).ctx, VP8E_GET_LAST_QUANTIZER_64, &q);
  return q;
}

TEST(Vp8Create, ChecksParametersInOrder) {
  struct Case {
    Params p;
    const char* error;  // nullptr: created
  };
  const Case cases[] = {
      {{.width = 1279, .height = 720, .bitrate_kbps = 100}, "width and height must be even and at least 2"},
      {{.width = 0, .height = 720, .bitrate_kbps = 0, .cpu_used = 99}, "width and height must be even and at least 2"},
      {{.width = 2, .height = 1, .bitrate_kbps = 100}, "width and height must be even and at least 2"},
      {{.width = 64, .height = 64, .bitrate_kbps = 0, .cpu_used = 99}, "bitrate must be positive"},
      {{.width = 64, .height = 64, .bitrate_kbps = 100, .cpu_used = 17}, "cpu_used must be in -16..=16"},
      {{.width = 64, .height = 64, .bitrate_kbps = 100, .cpu_used = -17}, "cpu_used must be in -16..=16"},
      {{.width = 64, .height = 64, .bitrate_kbps = 100, .cpu_used = -16}, nullptr},
      {{.width = 2, .height = 2, .bitrate_kbps = 1, .cpu_used = 16, .screen_content = false}, nullptr},
  };
  for (const auto& c : cases) {
    auto e = Encoder::create(c.p);
    if (c.error == nullptr) {
      EXPECT_TRUE(e.has_value()) << e.error().to_string();
    } else {
      ASSERT_FALSE(e.has_value()) << c.error;
      EXPECT_EQ(e.error().to_codec_error(), CodecError::invalid_settings(c.error));
    }
  }
}

TEST(Vp8Create, ThreadsAreClampedToOneOrTwo) {
  for (auto [given, used] : {std::pair{0u, 1u}, {1u, 1u}, {2u, 2u}, {8u, 2u}}) {
    auto e = make(settings(64, 64, 100, given));
    EXPECT_EQ(EncoderTestAccess::state(e).cfg.g_threads, used) << given;
    EXPECT_EQ(e.settings().threads, given);
  }
}

TEST(Vp8Create, SettingsAreKeptAsGivenAndDebugShowsTheSize) {
  EncoderSettings s = settings(1280, 720, 2500);
  s.vp8.static_threshold = 7;
  auto e = make(s);
  EXPECT_EQ(e.settings(), s);  // absent options stay absent
  EXPECT_EQ(e.debug(), "Encoder { width: 1280, height: 720, .. }");
  EXPECT_EQ(e.codec(), quorvelin::media_types::VideoCodec::Vp8);
  EXPECT_FALSE(e.backend().has_value());
}

TEST(Vp8TimeStamps, FollowPresentationTimesAndOnlyIncrease) {
  struct Step {
    Pts pts;
    int64_t t;
    unsigned long duration;
  };
  const std::vector<std::vector<Step>> cases = {
      {{0ms, 0, 1}, {0ms, 1, 1}, {1ms, 2, 1}},
      {{33ms, 33, 1}, {100ms, 100, 67}, {99ms, 101, 1}, {103ms, 103, 2}},
      {{5s, 5000, 1}},
      {{Pts(1'999'999), 1, 1}, {Pts(3'999'999), 3, 2}},  // whole milliseconds, rounded down
  };
  const Picture pic = screen(64, 64, 0);
  for (const auto& steps : cases) {
    auto e = make(settings(64, 64, 200));
    Recorder rec;
    rec.attach(e);
    for (const auto& s : steps) ASSERT_TRUE(e.encode(pic.frame(), s.pts, false).has_value());
    ASSERT_EQ(rec.encodes.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(rec.encodes[i].t, steps[i].t) << "step " << i;
      EXPECT_EQ(rec.encodes[i].duration, steps[i].duration) << "step " << i;
    }
  }
}

TEST(Vp8Encode, RejectsWrongSizeAndShortPlanesWithoutUsingATimeStamp) {
  auto e = make(settings(64, 64, 200));
  Recorder rec;
  rec.attach(e);
  const Picture ok = screen(64, 64, 0);
  ASSERT_TRUE(e.encode(ok.frame(), 10ms, false).has_value());

  const Picture small(64, 62);
  auto r = e.encode(small.frame(), 20ms, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CodecError::size_mismatch({64, 62}, {64, 64}));
  EXPECT_EQ(r.error().to_string(), "frame is (64, 62), encoder was configured for (64, 64)");

  std::vector<I420Frame> bad;
  for (int i = 0; i < 5; ++i) bad.push_back(ok.frame());
  bad[0].y_stride = 63;
  bad[1].y = bad[1].y.first((63) * ok.y_stride + 63);  // one byte short of the last row
  bad[2].uv_stride = 31;
  bad[3].u = bad[3].u.first(31 * ok.uv_stride + 31);
  bad[4].v = bad[4].v.first(31 * ok.uv_stride + 31);
  for (size_t i = 0; i < bad.size(); ++i) {
    auto b = e.encode(bad[i], 30ms, false);
    ASSERT_FALSE(b.has_value()) << i;
    EXPECT_EQ(b.error(), CodecError::invalid_settings("I420 planes too small for their size and stride")) << i;
  }
  // Exactly long enough is fine: the last row needs no padding.
  I420Frame tight = ok.frame();
  tight.y = tight.y.first(63 * ok.y_stride + 64);
  tight.u = tight.u.first(31 * ok.uv_stride + 32);
  tight.v = tight.v.first(31 * ok.uv_stride + 32);
  ASSERT_TRUE(e.encode(tight, 11ms, false).has_value());

  ASSERT_EQ(rec.encodes.size(), 2u);
  EXPECT_EQ(rec.encodes[1].t, 11);  // the refused frames used no time stamp
  EXPECT_EQ(rec.encodes[1].duration, 1u);
}

// Screen content at 720p and 3 Mbit/s, decoded by libavcodec: good quality, flags as in the stream,
// time stamps strictly increasing.
TEST(Vp8Decode, ScreenContentDecodesCloseToTheInput) {
  for (uint32_t threads : {1u, 2u}) {
    auto e = make(settings(1280, 720, 3000, threads));
    Recorder rec;
    rec.attach(e);
    AvVp8Decoder dec;
    double worst = 99;
    for (int i = 0; i < 12; ++i) {
      const Picture pic = screen(1280, 720, i);
      auto r = e.encode(pic.frame(), Pts(i * 33ms), false);
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      ASSERT_TRUE(r->has_value()) << "frame " << i << " was dropped";
      auto decoded = dec.decode((*r)->data);
      ASSERT_TRUE(decoded.has_value()) << "frame " << i;
      EXPECT_EQ(decoded->keyframe, (*r)->keyframe) << "frame " << i;
      EXPECT_EQ(i == 0, (*r)->keyframe) << "frame " << i;
      EXPECT_EQ(decoded->width, 1280);
      EXPECT_EQ(decoded->height, 720);
      worst = std::min(worst, picture_psnr(*decoded, pic));
    }
    EXPECT_GE(worst, 30.0) << threads << " threads";
    for (size_t i = 1; i < rec.encodes.size(); ++i) EXPECT_GT(rec.encodes[i].t, rec.encodes[i - 1].t);
  }
}

TEST(Vp8Decode, NoFrameIsDroppedOnNoiseAtALowRate) {
  auto e = make(settings(640, 360, 50));
  AvVp8Decoder dec;
  for (uint32_t i = 0; i < 15; ++i) {
    const Picture pic = noise(640, 360, i);
    auto r = e.encode(pic.frame(), Pts(i * 20ms), false);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_TRUE(r->has_value()) << "frame " << i << " was dropped";
    EXPECT_TRUE(dec.decode((*r)->data).has_value()) << "frame " << i;
  }
}

TEST(Vp8Refresh, CapsTheQuantizerForOneKeyframeOnly) {
  struct Case {
    uint32_t refresh_max_q;
    std::vector<unsigned> config_sets;  // max quantizers applied around the keyframe
  };
  const Case cases[] = {{20, {20, 56}}, {60, {}}, {56, {}}};
  for (const auto& c : cases) {
    EncoderSettings s = settings(640, 360, 300);
    s.vp8.refresh_max_q = c.refresh_max_q;
    auto e = make(s);
    Recorder rec;
    rec.attach(e);
    int i = 0;
    for (; i < 4; ++i) ASSERT_TRUE(e.encode(noise(640, 360, i).frame(), Pts(i * 40ms), false).has_value());
    rec.encodes.clear();

    const Picture pic = noise(640, 360, 99);
    auto r = e.encode_refresh(pic.frame(), Pts(i++ * 40ms));
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_TRUE((*r)->keyframe);
    EXPECT_EQ(rec.encodes.at(0).flags, static_cast<vpx_enc_frame_flags_t>(VPX_EFLAG_FORCE_KF));
    // Its bytes, lent after the cap was lifted again, decode on their own.
    AvVp8Decoder fresh;
    const auto decoded = fresh.decode((*r)->data);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->keyframe);
    EXPECT_GE(picture_psnr(*decoded, pic), c.refresh_max_q == 20 ? 30.0 : 8.0);
    EXPECT_LE(last_quantizer(e), static_cast<int>(std::min(c.refresh_max_q, 56u)));
    EXPECT_EQ(rec.config_max_q, c.config_sets);
    EXPECT_EQ(EncoderTestAccess::state(e).cfg.rc_max_quantizer, 56u);
    // Noise at this rate needs coarse quantizers: the next frame shows the cap is gone.
    ASSERT_TRUE(e.encode(noise(640, 360, 100).frame(), Pts(i * 40ms), false).has_value());
    EXPECT_GT(last_quantizer(e), 20);
  }
}

TEST(Vp8Refresh, KeyframeSurvivesAFailureToLiftTheCap) {
  auto e = make(settings(320, 240, 200));
  Recorder rec;
  rec.fail_config_set_at = 1;  // the call that puts 56 back
  rec.attach(e);
  ASSERT_TRUE(e.encode(screen(320, 240, 0).frame(), 0ms, false).has_value());
  ASSERT_TRUE(e.encode(screen(320, 240, 1).frame(), 40ms, false).has_value());

  auto r = e.encode_refresh(screen(320, 240, 2).frame(), 80ms);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->keyframe);
  EXPECT_EQ(EncoderTestAccess::state(e).cfg.rc_max_quantizer, 20u);  // mirrors what the library runs with

  // The next frame lifts the cap and still encodes.
  auto next = e.encode(screen(320, 240, 3).frame(), 120ms, false);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(rec.config_max_q, (std::vector<unsigned>{20, 56, 56}));
  EXPECT_EQ(EncoderTestAccess::state(e).cfg.rc_max_quantizer, 56u);

  // A refused cap leaves the frame unencoded and the encoder as it was.
  rec.fail_config_set_at = 3;
  const size_t before = rec.encodes.size();
  auto refused = e.encode_refresh(screen(320, 240, 4).frame(), 160ms);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().rfind("vp8 enc_config_set: ", 0), 0u) << refused.error().to_string();
  EXPECT_EQ(rec.encodes.size(), before);
  EXPECT_EQ(EncoderTestAccess::state(e).cfg.rc_max_quantizer, 56u);
}

TEST(Vp8RepeatKeyframe, BytesDecodeAloneToTheSamePictureUntilADeltaFollows) {
  auto e = make(settings(640, 360, 800));
  AvVp8Decoder stream;
  EXPECT_FALSE(e.repeat_keyframe().has_value());
  auto first = e.encode(screen(640, 360, 0).frame(), 0ms, false);
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE((*first)->keyframe);
  const auto in_stream = stream.decode((*first)->data);
  ASSERT_TRUE(in_stream.has_value());

  const auto repeat = e.repeat_keyframe();
  ASSERT_TRUE(repeat.has_value());
  AvVp8Decoder fresh;
  const auto alone = fresh.decode(*repeat);
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(alone->keyframe);
  EXPECT_EQ(alone->y, in_stream->y);
  EXPECT_EQ(alone->u, in_stream->u);
  EXPECT_EQ(alone->v, in_stream->v);

  auto delta = e.encode(screen(640, 360, 1).frame(), 40ms, false);
  ASSERT_TRUE(delta.has_value() && delta->has_value());
  ASSERT_FALSE((*delta)->keyframe);
  EXPECT_FALSE(e.repeat_keyframe().has_value());

  auto forced = e.encode(screen(640, 360, 2).frame(), 80ms, true);
  ASSERT_TRUE(forced.has_value() && forced->has_value());
  EXPECT_TRUE((*forced)->keyframe);
  ASSERT_TRUE(e.repeat_keyframe().has_value());
  EXPECT_TRUE(std::ranges::equal(*e.repeat_keyframe(), (*forced)->data));
}

TEST(Vp8Configure, BitRateChangesInPlaceOtherChangesRebuild) {
  EncoderSettings s = settings(640, 360, 500);
  auto e = make(s);
  Recorder rec;
  rec.attach(e);
  const auto* ctx_before = &EncoderTestAccess::state(e).ctx;
  ASSERT_TRUE(e.encode(screen(640, 360, 0).frame(), 100ms, false).has_value());

  // fps alone: nothing to do; bit rate: the running encoder takes it.
  s.fps = 60;
  ASSERT_TRUE(e.configure(s).has_value());
  s.bitrate_kbps = 900;
  ASSERT_TRUE(e.configure(s).has_value());
  EXPECT_EQ(e.settings(), s);
  EXPECT_EQ(&EncoderTestAccess::state(e).ctx, ctx_before);
  EXPECT_EQ(EncoderTestAccess::state(e).cfg.rc_target_bitrate, 900u);
  auto next = e.encode(screen(640, 360, 1).frame(), 50ms, false);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_FALSE((*next)->keyframe);
  EXPECT_EQ(rec.encodes.back().t, 101);  // time stamps continue

  s.bitrate_kbps = 0;
  auto zero = e.configure(s);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), CodecError::invalid_settings("bitrate must be positive"));
  EXPECT_EQ(e.settings().bitrate_kbps, 900u);

  // An impossible rebuild leaves the old encoder running.
  s.bitrate_kbps = 900;
  s.width = 641;
  ASSERT_FALSE(e.configure(s).has_value());
  EXPECT_EQ(e.size(), std::make_pair(640u, 360u));
  ASSERT_TRUE(e.encode(screen(640, 360, 2).frame(), 150ms, false).has_value());

  // A new size (through the interface default) starts afresh with a keyframe a new decoder can read.
  ASSERT_TRUE(e.reconfigure(320, 180).has_value());
  EXPECT_EQ(e.settings().width, 320u);
  EXPECT_EQ(e.settings().bitrate_kbps, 900u);
  EXPECT_FALSE(e.repeat_keyframe().has_value());
  const Picture pic = screen(320, 180, 3);
  auto first = e.encode(pic.frame(), 20ms, false);  // earlier than before: the time stamps restarted
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_TRUE((*first)->keyframe);
  EXPECT_EQ(rec.encodes.back().t, 20);
  AvVp8Decoder fresh;
  auto decoded = fresh.decode((*first)->data);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 320);
  EXPECT_GE(picture_psnr(*decoded, pic), 25.0);

  // A thread count change rebuilds too.
  s = e.settings();
  s.threads = 2;
  ASSERT_TRUE(e.configure(s).has_value());
  EXPECT_EQ(EncoderTestAccess::state(e).cfg.g_threads, 2u);
  auto again = e.encode(pic.frame(), 40ms, false);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_TRUE((*again)->keyframe);

  // So does a tuning change, even with the bit rate unchanged.
  s.vp8.refresh_max_q = 40;
  ASSERT_TRUE(e.configure(s).has_value());
  EXPECT_EQ(EncoderTestAccess::state(e).refresh_max_q, 40u);
  EXPECT_EQ(e.settings(), s);
  auto tuned = e.encode(pic.frame(), 60ms, false);
  ASSERT_TRUE(tuned.has_value() && tuned->has_value());
  EXPECT_TRUE((*tuned)->keyframe);
}

TEST(Vp8Errors, LibraryFailuresCarryTheOperationAndDetail) {
  auto plain = quorvelin::codec_vp8::check("encode", nullptr, VPX_CODEC_INVALID_PARAM);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().to_string(), std::string("vp8 encode: ") + vpx_codec_err_to_string(VPX_CODEC_INVALID_PARAM));

  vpx_codec_ctx_t ctx{};
  ctx.err = VPX_CODEC_INVALID_PARAM;
  ctx.err_detail = "g_w out of range";
  auto detailed = quorvelin::codec_vp8::check("enc_config_set", &ctx, VPX_CODEC_INVALID_PARAM);
  ASSERT_FALSE(detailed.has_value());
  EXPECT_EQ(
      detailed.error().to_codec_error(),
      CodecError::codec_failure(quorvelin::media_types::VideoCodec::Vp8, "enc_config_set",
                                std::string(vpx_codec_err_to_string(VPX_CODEC_INVALID_PARAM)) + " (g_w out of range)"));
  EXPECT_TRUE(quorvelin::codec_vp8::check("encode", &ctx, VPX_CODEC_OK).has_value());
}

}  // namespace

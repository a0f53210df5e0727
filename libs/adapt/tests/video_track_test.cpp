// The second track over a scripted encoder: keyframes on region changes, after idling and on request,
// dropping the encoder after 10 s idle, reconfiguring, and what a failure leaves owed.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvelin/adapt/video_track.h"

namespace quorvelin::adapt::video_track {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// What the fake encoders saw, and which of their calls fail.
struct Script {
  std::vector<EncoderSettings> created;
  std::vector<EncoderSettings> configured;
  struct Encoded {
    uint32_t width, height;
    std::vector<uint8_t> y;  // the luma the encoder was given, row by row
    Pts pts;
    bool forced;
  };
  std::vector<Encoded> encoded;
  bool fail_create = false;
  bool fail_configure = false;
  bool fail_encode = false;
  int alive = 0;  // encoders not yet destroyed
};

class FakeEncoder final : public VideoEncoder {
 public:
  FakeEncoder(Script& s, VideoCodec codec, EncoderSettings settings) : s_(s), codec_(codec), settings_(settings) {
    ++s_.alive;
  }
  ~FakeEncoder() override { --s_.alive; }
  std::string debug() const override { return "FakeEncoder"; }
  VideoCodec codec() const override { return codec_; }
  const EncoderSettings& settings() const override { return settings_; }
  std::expected<void, CodecError> configure(EncoderSettings settings) override {
    if (s_.fail_configure) return std::unexpected(CodecError::invalid_settings("scripted configure failure"));
    s_.configured.push_back(settings);
    settings_ = settings;
    return {};
  }
  EncodeResult encode(const media_types::I420Frame& f, Pts pts, bool force_keyframe) override {
    if (s_.fail_encode) return std::unexpected(CodecError::codec_failure(codec_, "encode", "scripted"));
    if (f.width != settings_.width || f.height != settings_.height)
      return std::unexpected(CodecError::size_mismatch({f.width, f.height}, {settings_.width, settings_.height}));
    std::vector<uint8_t> y;
    for (uint32_t r = 0; r < f.height; ++r)
      y.insert(y.end(), f.y.begin() + r * f.y_stride, f.y.begin() + r * f.y_stride + f.width);
    s_.encoded.push_back({f.width, f.height, std::move(y), pts, force_keyframe});
    // Like a real encoder, the first frame is always a keyframe.
    keyframe_ = force_keyframe || !started_;
    started_ = true;
    return media_types::EncodedFrame{bytes_, keyframe_};
  }

 private:
  Script& s_;
  VideoCodec codec_;
  EncoderSettings settings_;
  bool started_ = false;
  bool keyframe_ = false;
  std::vector<uint8_t> bytes_{1, 2, 3};
};

EncoderFactory factory(Script& s) {
  return [&s](VideoCodec codec, EncoderSettings settings) -> std::expected<std::unique_ptr<VideoEncoder>, CodecError> {
    if (s.fail_create) return std::unexpected(CodecError::unsupported("encode", codec));
    s.created.push_back(settings);
    return std::make_unique<FakeEncoder>(s, codec, settings);
  };
}

// A converted picture whose luma tells every pixel's position apart.
struct Picture {
  uint32_t width, height, y_stride, uv_stride;
  std::vector<uint8_t> y, u, v;
  Picture(uint32_t w, uint32_t h) : width(w), height(h), y_stride(w + 16), uv_stride(w / 2 + 8) {
    y.resize(size_t{y_stride} * h);
    u.assign(size_t{uv_stride} * (h / 2), 128);
    v.assign(size_t{uv_stride} * (h / 2), 128);
    for (uint32_t r = 0; r < h; ++r)
      for (uint32_t c = 0; c < w; ++c) y[size_t{r} * y_stride + c] = luma(c, r);
  }
  static uint8_t luma(uint32_t x, uint32_t y) { return static_cast<uint8_t>(x * 7 + y * 13); }
  media_types::I420Frame frame() const { return {y, u, v, width, height, y_stride, uv_stride}; }
};

const Profile kVideo{30, 1280, 720, 6000, 2, false};
const Vp8Tuning kVp8{.cpu_used = 6};
const Instant kT0 = Instant{} + std::chrono::hours(1);

class VideoTrackTest : public ::testing::Test {
 protected:
  Script s;
  Picture out{320, 240};
  VideoTrack track{VideoCodec::Vp8, kVp8, factory(s)};

  bool encode(const Rect& region, const Profile& profile = kVideo, Pts pts = Pts{0}) {
    auto r = track.encode(out.frame(), region, profile, pts);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.has_value() && r->has_value();
  }
  bool last_forced() const { return !s.encoded.empty() && s.encoded.back().forced; }
};

TEST_F(VideoTrackTest, FirstEncodeCreatesTheEncoderForTheCropAtTheProfile) {
  const Rect region{40, 20, 200, 140};
  ASSERT_TRUE(encode(region, kVideo, milliseconds(1234)));
  ASSERT_EQ(s.created.size(), 1u);
  const EncoderSettings want{
      .vp8 = {.cpu_used = 6}, .width = 160, .height = 120, .fps = 30, .bitrate_kbps = 6000, .threads = 2};
  EXPECT_EQ(s.created[0], want);
  EXPECT_EQ(track.encoder()->codec(), VideoCodec::Vp8);
  ASSERT_EQ(s.encoded.size(), 1u);
  const auto& e = s.encoded[0];
  EXPECT_EQ(e.pts, milliseconds(1234));
  EXPECT_FALSE(e.forced);  // a new encoder starts with a keyframe of its own
  // The encoder got the region's own pixels.
  ASSERT_EQ(e.y.size(), size_t{160} * 120);
  for (uint32_t r = 0; r < 120; r += 17)
    for (uint32_t c = 0; c < 160; c += 13)
      ASSERT_EQ(e.y[size_t{r} * 160 + c], Picture::luma(40 + c, 20 + r)) << r << "," << c;
  EXPECT_TRUE(track.active());
}

TEST_F(VideoTrackTest, ARegionLargerThanTheProfileIsScaledDown) {
  ASSERT_TRUE(encode({0, 0, 320, 240}, Profile{30, 160, 90, 6000, 2, false}));
  ASSERT_EQ(s.created.size(), 1u);
  // 320x240 into 160x90 keeps the aspect ratio: 120x90.
  EXPECT_EQ(s.created[0].width, 120u);
  EXPECT_EQ(s.created[0].height, 90u);
}

TEST_F(VideoTrackTest, KeyframeRules) {
  const Rect a{0, 0, 160, 120}, moved{2, 0, 162, 120}, resized{0, 0, 160, 100};
  ASSERT_TRUE(encode(a));
  EXPECT_FALSE(last_forced());
  ASSERT_TRUE(encode(a));
  EXPECT_FALSE(last_forced()) << "same region";
  ASSERT_TRUE(encode(moved));
  EXPECT_TRUE(last_forced()) << "region moved";
  ASSERT_TRUE(encode(moved));
  EXPECT_FALSE(last_forced());
  ASSERT_TRUE(encode(resized));
  EXPECT_TRUE(last_forced()) << "region resized";
  track.request_keyframe();
  ASSERT_TRUE(encode(resized));
  EXPECT_TRUE(last_forced()) << "room asked";
  ASSERT_TRUE(encode(resized));
  EXPECT_FALSE(last_forced()) << "request served once";

  // Idle, even briefly, owes a keyframe; the encoder is kept.
  track.idle(kT0);
  EXPECT_FALSE(track.active());
  ASSERT_TRUE(encode(resized));
  EXPECT_TRUE(last_forced()) << "back from idle";
  // A request while idle is served on return, once.
  track.idle(kT0 + seconds(20));
  track.request_keyframe();
  ASSERT_TRUE(encode(a));
  EXPECT_TRUE(last_forced());
  ASSERT_TRUE(encode(a));
  EXPECT_FALSE(last_forced());
  EXPECT_EQ(s.created.size(), 1u);
}

TEST_F(VideoTrackTest, IdleFor10SecondsDropsTheEncoder) {
  const Rect region{0, 0, 160, 120};
  ASSERT_TRUE(encode(region));
  track.idle(kT0);
  track.idle(kT0 + milliseconds(9999));
  EXPECT_NE(track.encoder(), nullptr);
  EXPECT_EQ(s.alive, 1);
  track.idle(kT0 + seconds(10));
  EXPECT_EQ(track.encoder(), nullptr);
  EXPECT_EQ(s.alive, 0);
  ASSERT_TRUE(encode(region));
  EXPECT_EQ(s.created.size(), 2u);
  EXPECT_TRUE(last_forced());

  // The idle clock restarts after an encode: 10 s from the new idle start, not from the first.
  track.idle(kT0 + seconds(30));
  track.idle(kT0 + seconds(39));
  EXPECT_NE(track.encoder(), nullptr);
  track.idle(kT0 + seconds(40));
  EXPECT_EQ(track.encoder(), nullptr);
}

TEST_F(VideoTrackTest, ChangedSettingsReconfigureTheSameEncoder) {
  ASSERT_TRUE(encode({0, 0, 160, 120}));
  ASSERT_TRUE(encode({0, 0, 160, 120}, Profile{15, 1280, 720, 3000, 1, false}));
  ASSERT_TRUE(encode({0, 0, 100, 120}, Profile{15, 1280, 720, 3000, 1, false}));
  ASSERT_TRUE(encode({0, 0, 100, 120}, Profile{15, 1280, 720, 3000, 1, false}));
  EXPECT_EQ(s.created.size(), 1u);
  ASSERT_EQ(s.configured.size(), 2u);
  EXPECT_EQ(s.configured[0],
            (EncoderSettings{
                .vp8 = {.cpu_used = 6}, .width = 160, .height = 120, .fps = 15, .bitrate_kbps = 3000, .threads = 1}));
  EXPECT_EQ(s.configured[1].width, 100u);
  EXPECT_EQ(s.encoded.back().width, 100u);
}

// Every way an encode can fail leaves the keyframe owed and the region it was owed for.
TEST_F(VideoTrackTest, FailuresKeepWhatIsOwed) {
  struct Case {
    std::string name;
    bool* flag;
    bool idle_first;   // owe a keyframe from idling (and, for creation, drop the encoder)
    bool move_region;  // owe a keyframe from a region change
  };
  const Case cases[] = {
      {"create after 10 s idle", &s.fail_create, true, false},
      {"configure on a region resize", &s.fail_configure, false, true},
      {"encode after idle", &s.fail_encode, true, false},
      {"encode on a region move", &s.fail_encode, false, true},
  };
  const Rect a{0, 0, 160, 120}, b{0, 0, 100, 80};
  Instant t = kT0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(encode(a));
    ASSERT_TRUE(encode(a));
    if (c.idle_first) {
      track.idle(t);
      track.idle(t + seconds(10));
      t += seconds(100);
    }
    const Rect next = c.move_region ? b : a;
    *c.flag = true;
    const size_t encodes = s.encoded.size();
    auto failed = track.encode(out.frame(), next, kVideo, Pts{0});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(s.encoded.size(), encodes);
    *c.flag = false;
    ASSERT_TRUE(encode(next));
    EXPECT_TRUE(last_forced());
    ASSERT_TRUE(encode(next));
    EXPECT_FALSE(last_forced());
  }
}

TEST_F(VideoTrackTest, TheFailureIsTheEncodersError) {
  s.fail_create = true;
  auto r = track.encode(out.frame(), {0, 0, 160, 120}, kVideo, Pts{0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CodecError::unsupported("encode", VideoCodec::Vp8));
  s.fail_create = false;
  ASSERT_TRUE(encode({0, 0, 160, 120}));
  s.fail_encode = true;
  r = track.encode(out.frame(), {0, 0, 160, 120}, kVideo, Pts{0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "vp8 encode: scripted");
}

TEST_F(VideoTrackTest, ARegionOutsideThePictureStops) {
  EXPECT_DEATH(track.encode(out.frame(), {0, 0, 322, 120}, kVideo, Pts{0}), "region");
  EXPECT_DEATH(track.encode(out.frame(), {10, 10, 11, 120}, kVideo, Pts{0}), "region");
}

}  // namespace
}  // namespace quorvelin::adapt::video_track

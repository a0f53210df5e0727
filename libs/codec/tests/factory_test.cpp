#include "quorvelin/codec/factory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "avdecode.h"
#include "quorvelin/videoenc/scripted.h"

namespace quorvelin::codec {
namespace {

using codec_h264::check::Decoder;
using codec_h264::check::pattern;
using codec_h264::check::psnr;
using media_types::CodecError;
using media_types::EncoderSettings;
using media_types::VideoCodec;

EncoderSettings base() {
  EncoderSettings s;
  s.width = 320;
  s.height = 240;
  s.fps = 30;
  s.bitrate_kbps = 1200;
  s.threads = 1;
  return s;
}

// Encodes a few frames and decodes them with libavcodec: the encoder really is the codec it claims.
void check_decodes(media_types::VideoEncoder& enc, Decoder::Codec codec) {
  Decoder dec(codec);
  int decoded = 0;
  for (int i = 0; i < 4; ++i) {
    auto im = pattern(enc.settings().width, enc.settings().height, i);
    auto out = enc.encode(im.frame(), std::chrono::milliseconds(33 * i), i == 0);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    if (!out->has_value()) continue;
    if (i == 0) {
      EXPECT_TRUE((*out)->keyframe);
    }
    for (auto& p : dec.decode((*out)->data)) {
      EXPECT_GT(psnr(p.y, im.y), 28);
      ++decoded;
    }
  }
  decoded += static_cast<int>(dec.flush().size());
  EXPECT_GE(decoded, 3);
}

TEST(CreateEncoder, KeepsTheSettingsExactlyAsGiven) {
  std::vector<std::pair<std::string, EncoderSettings>> cases;
  cases.emplace_back("all options absent", base());
  {
    EncoderSettings s = base();
    s.vp8.screen_content = false;
    s.vp8.cpu_used = 4;
    cases.emplace_back("screen content off, speed 4", s);
  }
  {
    EncoderSettings s = base();
    s.vp8.static_threshold = 0;
    s.vp8.refresh_max_q = 56;
    s.threads = 2;
    cases.emplace_back("threshold 0, refresh cap 56, two threads", s);
  }
  {
    EncoderSettings s = base();
    s.vp8.cpu_used = 8;  // the default value, but given: must stay present
    s.fps = 0;
    cases.emplace_back("option equal to its default", s);
  }
  for (const auto& [name, s] : cases) {
    for (VideoCodec codec : {VideoCodec::Vp8, VideoCodec::H264}) {
      SCOPED_TRACE(fmt::format("{} / {}", name, codec));
      auto enc = create_encoder(codec, s);
      ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
      EXPECT_EQ((*enc)->codec(), codec);
      EXPECT_EQ((*enc)->settings(), s);
      EXPECT_EQ((*enc)->settings().vp8.cpu_used, s.vp8.cpu_used);
      EXPECT_EQ((*enc)->settings().vp8.screen_content, s.vp8.screen_content);
      check_decodes(**enc, codec == VideoCodec::Vp8 ? Decoder::Codec::Vp8 : Decoder::Codec::H264);
      EXPECT_EQ((*enc)->settings(), s);
    }
  }
}

TEST(CreateEncoder, H264OnLinuxRunsOnTheSoftwareEncoderAndSaysWhy) {
  auto enc = create_encoder(VideoCodec::H264, base());
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  const auto backend = (*enc)->backend();
  ASSERT_TRUE(backend.has_value());
  EXPECT_TRUE(backend->starts_with("software: x264 (no hardware: ")) << *backend;
  EXPECT_EQ((*enc)->debug(), fmt::format("H264Encoder {{ backend: \"{}\", .. }}", *backend));
}

TEST(CreateEncoder, RefusesBadSettingsWithTheCodecsError) {
  struct Case {
    VideoCodec codec;
    uint32_t width, height, kbps;
    std::string error;
  };
  const std::vector<Case> cases = {
      {VideoCodec::Vp8, 320, 240, 0, "invalid encoder settings: bitrate must be positive"},
      {VideoCodec::Vp8, 321, 240, 500, "invalid encoder settings: width and height must be even and at least 2"},
      {VideoCodec::H264, 1279, 720, 500, "invalid encoder settings: width and height must be even and at least 2"},
  };
  for (const auto& c : cases) {
    EncoderSettings s = base();
    s.width = c.width;
    s.height = c.height;
    s.bitrate_kbps = c.kbps;
    auto enc = create_encoder(c.codec, s);
    ASSERT_FALSE(enc.has_value()) << c.error;
    EXPECT_TRUE(enc.error().is<CodecError::InvalidSettings>()) << enc.error().debug();
    EXPECT_EQ(enc.error().to_string(), c.error);
  }
}

TEST(CreateEncoder, H264WithoutAnyWorkingEncoderIsUnsupported) {
  using videoenc::Fault;
  videoenc::ScriptedBackend backend(
      {.hardware = false, .faults = {Fault::always(videoenc::Kind::Software, videoenc::Step::Create)}});
  codec_h264::vt_encoder::System system(backend);
  auto enc = create_encoder(VideoCodec::H264, base(), system);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error(), CodecError::unsupported("encode", VideoCodec::H264));
  EXPECT_EQ(enc.error().to_string(), "this build can't encode h264");
  // VP8 does not depend on that service.
  EXPECT_TRUE(create_encoder(VideoCodec::Vp8, base(), system).has_value());
}

}  // namespace
}  // namespace quorvelin::codec

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

#include "quorvelin/media_types/media_types.h"

namespace mt = quorvelin::media_types;
using mt::CodecError;
using mt::EncoderSettings;
using mt::VideoCodec;
using mt::codec::deserialize_codec_list;
using mt::codec::list;

TEST(VideoCodecNames, FromNameIgnoresAsciiCaseOnly) {
  struct Case {
    const char* text;
    std::optional<VideoCodec> want;
  };
  const Case cases[] = {
      {"vp8", VideoCodec::Vp8},      {"VP8", VideoCodec::Vp8}, {"vP8", VideoCodec::Vp8}, {"h264", VideoCodec::H264},
      {"H264", VideoCodec::H264},    {"h.264", std::nullopt},  {"vp9", std::nullopt},    {"vp8 ", std::nullopt},
      {" vp8", std::nullopt},        {"", std::nullopt},       {"vp", std::nullopt},     {"h2645", std::nullopt},
      {"\xc5\xa0vp8", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VideoCodec::from_name(c.text), c.want) << c.text;
  }
}

TEST(VideoCodecNames, TextsRoundTripAndOptionReaderExplainsFailure) {
  for (auto v : VideoCodec::all()) {
    VideoCodec c = v;
    EXPECT_EQ(VideoCodec::from_name(c.to_string()), c);
    EXPECT_EQ(VideoCodec::from_str(c.debug()), c);  // debug texts differ only in case
  }
  EXPECT_EQ(VideoCodec(VideoCodec::Vp8).debug(), "Vp8");
  EXPECT_EQ(VideoCodec(VideoCodec::H264).debug(), "H264");

  const auto bad = VideoCodec::from_str("av1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown video codec \"av1\" (known: vp8, h264)");
  EXPECT_EQ(VideoCodec::from_str("a\"b\n").error(), "unknown video codec \"a\\\"b\\n\" (known: vp8, h264)");
}

TEST(VideoCodecNames, ListJoinsDisplayNames) {
  EXPECT_EQ(list({}), "none");
  const std::vector<VideoCodec> two{VideoCodec::H264, VideoCodec::Vp8};
  EXPECT_EQ(list(two), "h264, vp8");
  const std::vector<VideoCodec> one{VideoCodec::Vp8};
  EXPECT_EQ(list(one), "vp8");
  EXPECT_EQ(fmt::format("[{}]", VideoCodec(VideoCodec::H264)), "[h264]");
}

TEST(CodecList, ReadsKnownNamesOnceInOrder) {
  struct Case {
    const char* json;
    std::vector<VideoCodec> want;
  };
  const Case cases[] = {
      {R"(["VP8","av1","vp8","h264"])", {VideoCodec::Vp8, VideoCodec::H264}},
      {R"([])", {}},
      {R"(["h264","H264","vp8"])", {VideoCodec::H264, VideoCodec::Vp8}},
      {R"(["vp9","h.264"])", {}},
  };
  for (const auto& c : cases) {
    const auto got = deserialize_codec_list(nlohmann::json::parse(c.json));
    ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(CodecList, NonArraysAndNonStringElementsFail) {
  for (const char* json : {R"(["vp8", 1])", R"("vp8")", R"({"vp8":1})", "null", R"([1, "vp8"])", R"([["vp8"]])"}) {
    const auto got = deserialize_codec_list(nlohmann::json::parse(json));
    ASSERT_FALSE(got.has_value()) << json;
    EXPECT_NE(got.error().find("type"), std::string::npos) << got.error();
  }
}

TEST(CodecList, WrittenFormReadsBack) {
  const std::vector<VideoCodec> codecs{VideoCodec::H264, VideoCodec::Vp8};
  const auto json = mt::codec::serialize_codec_list(codecs);
  EXPECT_EQ(json.dump(), R"(["h264","vp8"])");
  EXPECT_EQ(deserialize_codec_list(json).value(), codecs);
}

TEST(CodecErrorTexts, DisplayAndDebugForms) {
  struct Case {
    CodecError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {CodecError::unsupported("encode", VideoCodec::H264), "this build can't encode h264",
       "Unsupported(\"encode\", H264)"},
      {CodecError::invalid_settings("width must be even"), "invalid encoder settings: width must be even",
       "InvalidSettings(\"width must be even\")"},
      {CodecError::size_mismatch({1280, 718}, {1280, 720}),
       "frame is (1280, 718), encoder was configured for (1280, 720)",
       "SizeMismatch { got: (1280, 718), want: (1280, 720) }"},
      {CodecError::codec_failure(VideoCodec::Vp8, "encode", "Invalid \"parameter\""),
       "vp8 encode: Invalid \"parameter\"",
       "Codec { codec: Vp8, op: \"encode\", message: \"Invalid \\\"parameter\\\"\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

namespace {

// Records what reaches the required operations, so the default ones can be checked.
class RecordingEncoder final : public mt::VideoEncoder {
 public:
  explicit RecordingEncoder(EncoderSettings s) : settings_(s) {}
  std::string debug() const override { return "RecordingEncoder"; }
  VideoCodec codec() const override { return VideoCodec::Vp8; }
  const EncoderSettings& settings() const override { return settings_; }
  std::expected<void, CodecError> configure(EncoderSettings s) override {
    configured.push_back(s);
    if (s.width % 2 != 0) return std::unexpected(CodecError::invalid_settings("odd width"));
    settings_ = s;
    return {};
  }
  mt::EncodeResult encode(const quorvelin::media_types::I420Frame&, mt::Pts pts, bool force) override {
    encodes.push_back({pts, force});
    return std::nullopt;
  }
  std::vector<EncoderSettings> configured;
  std::vector<std::pair<mt::Pts, bool>> encodes;

 private:
  EncoderSettings settings_;
};

}  // namespace

TEST(VideoEncoderDefaults, SizeReconfigureAndRefreshGoThroughRequiredOperations) {
  EncoderSettings s{.vp8 = {.cpu_used = 6}, .width = 640, .height = 360, .fps = 30, .bitrate_kbps = 800, .threads = 1};
  RecordingEncoder enc(s);
  mt::VideoEncoder& e = enc;
  EXPECT_EQ(e.size(), std::make_pair(640u, 360u));

  ASSERT_TRUE(e.reconfigure(640, 360).has_value());
  ASSERT_EQ(enc.configured.size(), 1u);
  EXPECT_EQ(enc.configured[0], s);  // same size: unchanged settings

  ASSERT_TRUE(e.reconfigure(1280, 720).has_value());
  EncoderSettings want = s;
  want.width = 1280;
  want.height = 720;
  EXPECT_EQ(enc.configured.back(), want);
  EXPECT_EQ(e.size(), std::make_pair(1280u, 720u));

  const auto failed = e.reconfigure(641, 360);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CodecError::invalid_settings("odd width"));
  EXPECT_EQ(e.size(), std::make_pair(1280u, 720u));

  quorvelin::media_types::I420Frame frame{};
  ASSERT_TRUE(e.encode_refresh(frame, std::chrono::milliseconds(40)).has_value());
  ASSERT_EQ(enc.encodes.size(), 1u);
  EXPECT_EQ(enc.encodes[0], std::make_pair(mt::Pts(std::chrono::milliseconds(40)), true));
  EXPECT_FALSE(e.repeat_keyframe().has_value());
  EXPECT_FALSE(e.backend().has_value());
}

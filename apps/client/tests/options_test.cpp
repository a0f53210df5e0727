#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "quorvelin/client/options.h"

namespace qc = quorvelin::client;
using quorvelin::media_types::VideoCodec;

namespace {
std::expected<qc::Options, std::string> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quorvelin-client");
  return qc::parse_options(args);
}

void expect_defaults_except_room_and_code(const qc::Options& o) {
  EXPECT_EQ(o.name, std::nullopt);
  EXPECT_EQ(o.source, qc::Source::Native);
  EXPECT_EQ(o.scenario, qc::ScenarioArg::Scroll);
  EXPECT_EQ(o.convert, qc::Convert::Cpu);
  EXPECT_EQ(o.display, 0u);
  EXPECT_EQ(o.fps, 15u);
  EXPECT_EQ(o.bitrate_kbps, 3000u);
  EXPECT_EQ(o.cpu_used, 8);
  EXPECT_EQ(o.drop_pct, 0.0);
  EXPECT_EQ(o.seconds, std::nullopt);
  EXPECT_EQ(o.video_mode, qc::VideoModeArg::Off);
  EXPECT_FALSE(o.optimize_video);
  EXPECT_FALSE(o.no_ladder);
  EXPECT_FALSE(o.mobile);
  EXPECT_EQ(o.audio, qc::OnOff::On);
  EXPECT_EQ(o.audio_device, std::nullopt);
  EXPECT_EQ(o.hw_encode, qc::OnOff::On);
  EXPECT_EQ(o.codec, std::nullopt);
}
}  // namespace

TEST(Options, CreateKeepsRoomAndCodeVerbatimAndPrintsNothing) {
  for (const char* room : {"room.example:47800", "-x", "--help", "-h", "--version", " spaced room "}) {
    SCOPED_TRACE(room);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const qc::Options o = qc::Options::create(room, "123 456");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(o.server, room);
    EXPECT_EQ(o.code, "123 456");
    expect_defaults_except_room_and_code(o);
  }
}

TEST(Options, FullParseGivesTheSameDefaults) {
  auto o = parse({"room", "--code", "42"});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->server, "room");
  EXPECT_EQ(o->code, "42");
  expect_defaults_except_room_and_code(*o);
}

TEST(Options, AudioChoice) {
  auto o = qc::Options::create("r", "1");
  EXPECT_EQ(o.audio_choice(), std::nullopt);
  o.audio_device = "";
  EXPECT_EQ(o.audio_choice(), std::nullopt);
  o.audio_device = "MacBook Speakers";
  EXPECT_EQ(o.audio_choice(), std::optional<std::string>("MacBook Speakers"));
}

TEST(Options, FullParseReadsEveryKindOfValue) {
  auto o = parse({"10.0.0.5:5000", "--code", "1 2 3", "--name", "Desk", "--source", "synthetic", "--scenario", "mixed",
                  "--convert", "gpu", "--display", "2", "--fps", "30", "--bitrate-kbps", "4294967295", "--cpu-used",
                  "-16", "--drop-pct", "2.5", "--seconds", "18446744073709551615", "--video-mode", "b",
                  "--optimize-video", "--no-ladder", "--audio", "off", "--audio-device", "usb", "--hw-encode", "off",
                  "--codec", "H264", "--mobile"});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->code, "1 2 3");
  EXPECT_EQ(o->name, std::optional<std::string>("Desk"));
  EXPECT_EQ(o->source, qc::Source::Synthetic);
  EXPECT_EQ(o->scenario, qc::ScenarioArg::Mixed);
  EXPECT_EQ(o->convert, qc::Convert::Gpu);
  EXPECT_EQ(o->display, 2u);
  EXPECT_EQ(o->fps, 30u);
  EXPECT_EQ(o->bitrate_kbps, 4294967295u);
  EXPECT_EQ(o->cpu_used, -16);
  EXPECT_EQ(o->drop_pct, 2.5);
  EXPECT_EQ(o->seconds, std::optional<uint64_t>(18446744073709551615ull));
  EXPECT_EQ(o->video_mode, qc::VideoModeArg::B);
  EXPECT_TRUE(o->optimize_video);
  EXPECT_TRUE(o->no_ladder);
  EXPECT_EQ(o->audio, qc::OnOff::Off);
  EXPECT_EQ(o->audio_device, std::optional<std::string>("usb"));
  EXPECT_EQ(o->hw_encode, qc::OnOff::Off);
  EXPECT_EQ(o->codec, std::optional<VideoCodec>(VideoCodec::H264));
  EXPECT_TRUE(o->mobile);
}

TEST(Options, FullParseRefusals) {
  struct Case {
    std::vector<std::string> args;
    const char* in_message;  // a part of the parser's message
  } cases[] = {
      {{"room"}, "--code"},
      {{"--code", "1"}, "server"},
      {{"room", "--code", "1", "--video-mode", "c"}, "c"},
      {{"room", "--code", "1", "--audio", "yes"}, "yes"},
      {{"room", "--code", "1", "--source", "Native"}, "Native"},
      {{"room", "--code", "1", "--codec", "av1"}, "unknown video codec \"av1\" (known: vp8, h264)"},
      {{"room", "--code", "1", "--fps", "4294967296"}, "fps"},
      {{"room", "--code", "1", "--fps", "1000000001"}, "at most 1000000000 frames per second"},
      {{"room", "--code", "1", "--cpu-used", "2147483648"}, "cpu-used"},
      {{"room", "--code", "1", "--bogus"}, "bogus"},
      {{"room", "--code"}, "code"},
      {{"room", "--code", "1", "-c", "1"}, "-c"},
  };
  for (const auto& c : cases) {
    auto o = parse(c.args);
    ASSERT_FALSE(o.has_value()) << testing::PrintToString(c.args);
    EXPECT_NE(o.error().find(c.in_message), std::string::npos) << o.error();
  }
}

TEST(Options, HelpNamesEveryOptionWithItsValueName) {
  const std::string help = qc::options_help();
  EXPECT_NE(help.find("Quorvelin client: share this screen with a room"), std::string::npos);
  for (const char* word : {"SERVER", "--code", "CODE", "--bitrate-kbps", "--drop-pct", "--optimize-video", "--no-ladder",
                           "--audio-device", "--hw-encode", "--codec", "--mobile", "--video-mode", "VIDEO_MODE"})
    EXPECT_NE(help.find(word), std::string::npos) << word;
  auto asked = parse({"--help"});
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error(), help);
}

TEST(Options, TimeLimitTreatsUnrepresentableSecondsAsNoLimit) {
  auto o = qc::Options::create("r", "1");
  EXPECT_EQ(o.time_limit(), std::nullopt);
  o.seconds = 0;
  EXPECT_EQ(o.time_limit(), std::optional<quorvelin::base::Duration>(std::chrono::seconds(0)));
  o.seconds = 90;
  EXPECT_EQ(o.time_limit(), std::optional<quorvelin::base::Duration>(std::chrono::seconds(90)));
  for (uint64_t huge : {uint64_t{1} << 62, std::numeric_limits<uint64_t>::max(), uint64_t{10'000'000'000}}) {
    o.seconds = huge;
    EXPECT_EQ(o.time_limit(), std::nullopt) << huge;
  }
  o.seconds = 3'000'000'000ull;  // about 95 years still fits
  ASSERT_TRUE(o.time_limit().has_value());
  const auto deadline = std::chrono::steady_clock::now() + *o.time_limit();
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

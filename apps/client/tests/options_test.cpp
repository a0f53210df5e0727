#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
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
  auto o = parse({"10.0.0.5:5000",
                  "--code",
                  "1 2 3",
                  "--name",
                  "Desk",
                  "--source",
                  "synthetic",
                  "--scenario",
                  "mixed",
                  "--convert",
                  "gpu",
                  "--display",
                  "2",
                  "--fps",
                  "30",
                  "--bitrate-kbps",
                  "4294967295",
                  "--cpu-used",
                  "-16",
                  "--drop-pct",
                  "2.5",
                  "--seconds",
                  "18446744073709551615",
                  "--video-mode",
                  "b",
                  "--optimize-video",
                  "--no-ladder",
                  "--audio",
                  "off",
                  "--audio-device",
                  "usb",
                  "--hw-encode",
                  "off",
                  "--codec",
                  "H264",
                  "--mobile"});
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

// Numbers are plain decimal in their type's range (a leading "+" allowed, "-" only for signed
// types); no base prefixes, no white space, no wrap-around. Flags take no value.
TEST(Options, NumberAndFlagSpellings) {
  const auto with = [](std::vector<std::string> extra) {
    std::vector<std::string> args{"room", "--code", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return parse(args);
  };
  struct Accepted {
    std::vector<std::string> args;
    std::function<bool(const qc::Options&)> holds;
  } accepted[] = {
      {{"--fps", "030"}, [](auto& o) { return o.fps == 30; }},
      {{"--fps=030"}, [](auto& o) { return o.fps == 30; }},
      {{"--fps", "+7"}, [](auto& o) { return o.fps == 7; }},
      {{"--fps", "0"}, [](auto& o) { return o.fps == 0; }},
      {{"--fps", "1000000001"}, [](auto& o) { return o.fps == 1000000001u; }},
      {{"--fps", "4294967295"}, [](auto& o) { return o.fps == 4294967295u; }},
      {{"--display", "010"}, [](auto& o) { return o.display == 10; }},
      {{"--display", "18446744073709551615"}, [](auto& o) { return o.display == std::numeric_limits<size_t>::max(); }},
      {{"--cpu-used", "-08"}, [](auto& o) { return o.cpu_used == -8; }},
      {{"--bitrate-kbps", "1"}, [](auto& o) { return o.bitrate_kbps == 1; }},
      {{"--cpu-used", "-16"}, [](auto& o) { return o.cpu_used == -16; }},
      {{"--cpu-used", "+16"}, [](auto& o) { return o.cpu_used == 16; }},
      {{"--drop-pct", "0"}, [](auto& o) { return o.drop_pct == 0.0; }},
      {{"--drop-pct", "100"}, [](auto& o) { return o.drop_pct == 100.0; }},
      {{"--drop-pct", "1e2"}, [](auto& o) { return o.drop_pct == 100.0; }},
      {{"--seconds", "0"}, [](auto& o) { return o.seconds == std::optional<uint64_t>(0); }},
      {{"--drop-pct", "010"}, [](auto& o) { return o.drop_pct == 10.0; }},
      {{"--drop-pct", "1e1"}, [](auto& o) { return o.drop_pct == 10.0; }},
      {{"--drop-pct", ".5"}, [](auto& o) { return o.drop_pct == 0.5; }},
      {{"--drop-pct", "5."}, [](auto& o) { return o.drop_pct == 5.0; }},
      {{"--drop-pct", "+2.5E-1"}, [](auto& o) { return o.drop_pct == 0.25; }},
      {{"--drop-pct", "0.1"}, [](auto& o) { return o.drop_pct == 0.1; }},
      {{"--optimize-video"}, [](auto& o) { return o.optimize_video; }},
      {{"--no-ladder", "--mobile"}, [](auto& o) { return o.no_ladder && o.mobile; }},
  };
  for (const auto& c : accepted) {
    auto o = with(c.args);
    ASSERT_TRUE(o.has_value()) << testing::PrintToString(c.args) << ": " << o.error();
    EXPECT_TRUE(c.holds(*o)) << testing::PrintToString(c.args);
  }

  struct Refused {
    std::vector<std::string> args;
    const char* in_message;
  } refused[] = {
      {{"--display", "0x10"}, "--display"},
      {{"--display", "-1"}, "--display"},
      {{"--display", "-0"}, "--display"},
      {{"--display", "18446744073709551616"}, "--display"},
      {{"--display", " 1"}, "--display"},
      {{"--display", "1 "}, "--display"},
      {{"--display", ""}, "--display"},
      {{"--display", "+"}, "--display"},
      {{"--display", "1.0"}, "--display"},
      {{"--fps", "0x1e"}, "--fps"},
      {{"--fps", "-1"}, "--fps"},
      {{"--fps", "4294967296"}, "--fps"},
      {{"--bitrate-kbps", "-1"}, "--bitrate-kbps"},
      {{"--bitrate-kbps", "1e3"}, "--bitrate-kbps"},
      {{"--cpu-used", "0x10"}, "--cpu-used"},
      {{"--cpu-used", "2147483648"}, "--cpu-used"},
      {{"--cpu-used", "-2147483649"}, "--cpu-used"},
      {{"--cpu-used", "--5"}, "--cpu-used"},
      {{"--cpu-used", "+-5"}, "--cpu-used"},
      {{"--cpu-used", "-+5"}, "--cpu-used"},
      {{"--seconds", "++5"}, "--seconds"},
      {{"--seconds", "18446744073709551616"}, "--seconds"},
      {{"--seconds", "-1"}, "--seconds"},
      {{"--drop-pct", "0x10"}, "--drop-pct"},
      {{"--drop-pct", "0x1p3"}, "--drop-pct"},
      {{"--drop-pct", " 1"}, "--drop-pct"},
      {{"--drop-pct", "1,5"}, "--drop-pct"},
      {{"--drop-pct", "1e"}, "--drop-pct"},
      {{"--drop-pct", "."}, "--drop-pct"},
      {{"--drop-pct", "1e999"}, "--drop-pct"},
      {{"--optimize-video=false"}, "--optimize-video"},
      {{"--optimize-video=true"}, "--optimize-video"},
      {{"--no-ladder=1"}, "--no-ladder"},
      {{"--mobile="}, "--mobile"},
  };
  for (const auto& c : refused) {
    auto o = with(c.args);
    ASSERT_FALSE(o.has_value()) << testing::PrintToString(c.args);
    EXPECT_NE(o.error().find(c.in_message), std::string::npos) << testing::PrintToString(c.args) << ": " << o.error();
  }
  // Values no share could use are refused by the parser, with the option's name and the range, not
  // after pairing.
  struct OutOfRange {
    std::vector<std::string> args;
    const char* message;
  } out_of_range[] = {
      {{"--bitrate-kbps", "0"}, "--bitrate-kbps: invalid value '0' (expected a decimal integer from 1 to 4294967295)"},
      {{"--bitrate-kbps", "+0"}, "--bitrate-kbps: invalid value '+0'"},
      {{"--cpu-used", "17"}, "--cpu-used: invalid value '17' (expected a decimal integer from -16 to 16)"},
      {{"--cpu-used", "-17"}, "--cpu-used: invalid value '-17'"},
      {{"--cpu-used", "2147483647"}, "--cpu-used: invalid value '2147483647'"},
      {{"--cpu-used", "-2147483648"}, "--cpu-used: invalid value '-2147483648'"},
      {{"--drop-pct", "nan"}, "--drop-pct: invalid value 'nan' (expected a decimal number from 0 to 100)"},
      {{"--drop-pct", "-NaN"}, "--drop-pct: invalid value '-NaN'"},
      {{"--drop-pct", "inf"}, "--drop-pct: invalid value 'inf'"},
      {{"--drop-pct", "-infinity"}, "--drop-pct: invalid value '-infinity'"},
      {{"--drop-pct", "-1"}, "--drop-pct: invalid value '-1'"},
      {{"--drop-pct", "-0.001"}, "--drop-pct: invalid value '-0.001'"},
      {{"--drop-pct", "100.001"}, "--drop-pct: invalid value '100.001'"},
      {{"--drop-pct", "1e300"}, "--drop-pct: invalid value '1e300'"},
  };
  for (const auto& c : out_of_range) {
    auto o = with(c.args);
    ASSERT_FALSE(o.has_value()) << testing::PrintToString(c.args);
    EXPECT_NE(o.error().find(c.message), std::string::npos) << testing::PrintToString(c.args) << ": " << o.error();
  }
  // Long options only, the help request included: "-h" is an unknown option, not a call for help.
  auto short_help = with({"-h"});
  ASSERT_FALSE(short_help.has_value());
  EXPECT_NE(short_help.error(), quorvelin::client::options_help());
  EXPECT_EQ(quorvelin::client::options_help().find("-h,"), std::string::npos);
  // After "--" everything is the room, even what looks like a flag with a value.
  auto room = parse({"--code", "1", "--", "--mobile=1"});
  ASSERT_TRUE(room.has_value()) << room.error();
  EXPECT_EQ(room->server, "--mobile=1");
  EXPECT_FALSE(room->mobile);
}

// The command's vocabulary as a user reads it: the about text, and every option with its value
// name and its whole help text (options without one show none).
TEST(Options, HelpGivesTheWholeVocabulary) {
  const std::string help = qc::options_help();
  EXPECT_TRUE(help.starts_with("Quorvelin client: share this screen with a room\n")) << help;
  EXPECT_NE(help.find("quorvelin-client"), std::string::npos);
  struct Row {
    const char* name;  // as it opens its help line
    const char* value_name;
    const char* text;
  } rows[] = {
      {"server", "SERVER", "The room: host name or IP, with :port if not 47800"},
      {"--code", "CODE", "The code on the room's screen (spaces allowed)"},
      {"--name", "NAME", "Name shown in the room. Default: this computer's name"},
      {"--source", "SOURCE", "What to share: this machine's screen, or a synthetic test pattern"},
      {"--scenario", "SCENARIO", "Synthetic content (with `--source synthetic`)"},
      {"--convert", "CONVERT", "Convert on the GPU (Windows) or the CPU"},
      {"--display", "DISPLAY", "Display to share (0 = primary). On Wayland the system's dialog asks instead"},
      {"--fps", "FPS", ""},
      {"--bitrate-kbps", "BITRATE_KBPS", ""},
      {"--cpu-used", "CPU_USED", "Encoder speed, in the codec's own scale (higher is faster)"},
      {"--drop-pct", "DROP_PCT", "Drop this percentage of outgoing media packets (testing)"},
      {"--seconds", "SECONDS", "Stop after this many seconds (default: until `q`)"},
      {"--video-mode", "VIDEO_MODE",
       "What to do when video plays: `off` only logs it; `a` switches the whole stream to video settings (smoother "
       "motion, softer text); `b` sends the video on a second track and keeps the rest sharp (needs a room that shows "
       "two tracks; otherwise `a`)"},
      {"--optimize-video", "",
       "Optimize for video from the start: the whole stream at video settings (up to 60 fps, 720p, motion-tuned, a "
       "bigger CPU budget) whether or not video is detected. Smoother motion, softer text. `v` toggles it while "
       "sharing"},
      {"--no-ladder", "", "Don't step video down when the CPU budget is exceeded (for measuring)"},
      {"--audio", "AUDIO",
       "Share this computer's sound (on at the start of every session; `a` toggles it while sharing)"},
      {"--audio-device", "AUDIO_DEVICE",
       "Playback device whose sound to share: its id, or part of its name (default: the system default, following "
       "it when it changes)"},
      {"--hw-encode", "HW_ENCODE",
       "With Optimize for video on when sharing starts, encode on the graphics chip (H.264) when this computer has a "
       "hardware encoder and the room shows H.264; otherwise VP8 on the CPU. `off` (for troubleshooting) keeps VP8. "
       "Fixed for the session"},
      {"--codec", "CODEC",
       "Testing: send this video codec and claim no other. `h264` plays a phone against a room (Windows and macOS: "
       "the system's encoder)"},
      {"--mobile", "", "Testing: say this is a phone or tablet"},
  };
  std::vector<std::string> lines;
  for (size_t at = 0; at < help.size();) {
    const size_t nl = help.find('\n', at);
    lines.push_back(help.substr(at, nl - at));
    at = nl == std::string::npos ? help.size() : nl + 1;
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      const auto first = l.find_first_not_of(' ');
      return first != std::string::npos && l.compare(first, std::strlen(r.name) + 1, std::string(r.name) + " ") == 0;
    });
    ASSERT_NE(line, lines.end()) << help;
    // Name and value name, perhaps the default and a required mark, then exactly the help text.
    std::string l = line->substr(0, line->find_last_not_of(' ') + 1);
    const std::string text = r.text;
    if (!text.empty()) {
      ASSERT_TRUE(l.ends_with(" " + text)) << *line;
      l.resize(l.size() - text.size());
    }
    l = l.substr(l.find_first_not_of(' '));
    l = l.substr(0, l.find_last_not_of(' ') + 1);
    if (l.ends_with(" REQUIRED")) l.resize(l.size() - 9);
    const std::string head = std::string(r.name) + (*r.value_name ? std::string(" ") + r.value_name : "");
    ASSERT_TRUE(l.starts_with(head)) << *line;
    const std::string shown_default = l.substr(head.size());
    EXPECT_TRUE(shown_default.empty() || (shown_default[0] == '=' && shown_default.find(' ') == std::string::npos))
        << *line;
  }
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

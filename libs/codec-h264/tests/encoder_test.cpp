/*
 * Tests the H.264 encoder's choice between a hardware and a software session, its move to software
 * when hardware fails, and the streams it writes. Most tests build a Rig, whose ScriptedBackend
 * injects faults at a chosen step, frame and session, and then read back the events it recorded.
 * Tests without a Rig use the real system encoder, which these tests expect to have no hardware
 * here. encode_frames feeds an encoder a moving pattern and collects the output bytes, keyframe
 * flags, matching inputs and the frames that gave nothing. check_stream then decodes that output
 * with libavcodec and compares it with those inputs.
 */
#include "quorvelin/codec_h264/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "avdecode.h"
#include "quorvelin/videoenc/scripted.h"

namespace quorvelin::codec_h264 {
namespace {

using check::Decoder;
using check::Image;
using check::pattern;
using check::psnr;
using encoder::Encoder;
using media_types::CodecError;
using media_types::EncoderSettings;
using videoenc::Event;
using videoenc::Fault;
using videoenc::Kind;
using videoenc::Script;
using videoenc::ScriptedBackend;
using videoenc::Step;
using namespace std::chrono_literals;

// 320x240 gives 160x120 chroma planes; a frame two rows short (238) is the wrong-size case further
// down.
constexpr uint32_t kW = 320, kH = 240;

// Every test starts from 30 fps and 1500 kbps and changes fields afterwards where a setting is
// under test.
EncoderSettings settings(uint32_t w = kW, uint32_t h = kH) {
  EncoderSettings s;
  s.width = w;
  s.height = h;
  s.fps = 30;
  s.bitrate_kbps = 1500;
  return s;
}

// Copies the encoded payload into a vector the test owns, so it can be kept in Encoded after later
// encode calls.
std::vector<uint8_t> bytes(const media_types::EncodedFrame& f) { return {f.data.begin(), f.data.end()}; }

// A scripted service with its own probes, as a process would have.
struct Rig {
  // system is constructed from backend, which is declared first and is therefore already built;
  // swapping the two member declarations would break that order.
  explicit Rig(Script script) : backend(std::move(script)), system(backend) {}
  ScriptedBackend backend;
  vt_encoder::System system;
};

// Checks one encoded stream against libavcodec: every frame uses 4-byte start codes only, carries no
// filler, flags keyframes exactly when it holds an IDR slice, every IDR decodes in a fresh decoder, and
// the whole stream decodes in one decoder close to the input in Y, U and V separately.
void check_stream(const std::vector<std::vector<uint8_t>>& frames, const std::vector<bool>& keyframes,
                  const std::vector<Image>& inputs) {
  // Frames and inputs are paired by index, so any frame that gave no output must be missing from
  // both; encode_frames keeps them in step.
  ASSERT_EQ(frames.size(), inputs.size());
  // One decoder for the whole stream, so P pictures decode against earlier ones; its error count
  // must still be zero at the end.
  Decoder whole;
  // The whole-stream decoder may hand pictures back later than the frame that produced them, so
  // each picture is matched to inputs[decoded], not to inputs[i].
  size_t decoded = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::vector<int> types;
    ASSERT_TRUE(check::nal_types(frames[i], types)) << "frame " << i << " has a start code other than 00 00 00 01";
    // NAL type 12 is filler data.
    EXPECT_EQ(std::count(types.begin(), types.end(), 12), 0) << "filler in frame " << i;
    // NAL type 5 is an IDR slice; the keyframe flag must match its presence both ways, so a flag
    // without an IDR fails as well.
    const bool idr = std::count(types.begin(), types.end(), 5) > 0;
    EXPECT_EQ(keyframes[i], idr) << "frame " << i;
    if (idr) {
      // Type 7 is the SPS; it must come first so that a decoder starting at this frame can read it
      // before the slice.
      EXPECT_EQ(types.at(0), 7) << "IDR frame " << i << " does not start with its SPS";
      // A new decoder has seen no earlier parameter sets, so decoding here proves that the IDR
      // frame carries its own.
      Decoder fresh;
      auto pics = fresh.decode(frames[i]);
      // The decoder may hold the picture until it is drained.
      if (pics.empty()) pics = fresh.flush();
      ASSERT_EQ(pics.size(), 1u) << "IDR frame " << i << " does not decode on its own";
      // profile() can carry flag bits above the low byte (constrained baseline is reported that
      // way), so only the low byte is compared with 66, the baseline profile number.
      EXPECT_EQ(fresh.profile() & 0xff, 66) << "not baseline";
      // The standalone decode checks luma only; chroma is checked in the whole-stream pass below.
      EXPECT_GT(psnr(pics[0].y, inputs[i].y), 30) << "frame " << i;
    }
    // Each picture that comes out is compared with the next unmatched input, including its size.
    for (auto& p : whole.decode(frames[i])) {
      ASSERT_LT(decoded, inputs.size());
      const Image& in = inputs[decoded++];
      ASSERT_EQ(p.width, static_cast<int>(in.width));
      ASSERT_EQ(p.height, static_cast<int>(in.height));
      // Y, U and V are checked separately because pattern makes U and V very different, so swapped
      // chroma planes fail here even when luma is fine.
      EXPECT_GT(psnr(p.y, in.y), 30) << "Y of frame " << decoded - 1;
      EXPECT_GT(psnr(p.u, in.u), 30) << "U of frame " << decoded - 1;
      EXPECT_GT(psnr(p.v, in.v), 30) << "V of frame " << decoded - 1;
    }
  }
  // Pictures still held by the decoder are counted, not compared, so the total must still equal
  // the number of inputs.
  decoded += whole.flush().size();
  EXPECT_EQ(decoded, inputs.size());
  EXPECT_EQ(whole.errors(), 0);
}

// frames, keyframes and inputs are parallel, one entry for each frame that produced output; empty
// holds the indices of the others.
struct Encoded {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> keyframes;
  std::vector<Image> inputs;
  std::vector<size_t> empty;  // frame indices that gave no output
};

// Frame i is pattern(..., i) with presentation time 33 ms times i, and a keyframe is requested
// only for indices in forced (frame 0 by default; pass {} to request none). An error result fails
// the test but the loop goes on with the next frame.
Encoded encode_frames(media_types::VideoEncoder& enc, int count, std::vector<int> forced = {0}) {
  Encoded run;
  for (int i = 0; i < count; ++i) {
    Image im = pattern(enc.settings().width, enc.settings().height, i);
    const bool force = std::find(forced.begin(), forced.end(), i) != forced.end();
    auto out = enc.encode(im.frame(), std::chrono::milliseconds(33) * i, force);
    EXPECT_TRUE(out.has_value()) << "frame " << i << ": " << (out ? "" : out.error().to_string());
    if (!out) continue;
    // An empty inner optional means the encoder accepted the frame and returned nothing for it.
    if (!out->has_value()) {
      run.empty.push_back(static_cast<size_t>(i));
      continue;
    }
    run.frames.push_back(bytes(**out));
    run.keyframes.push_back((*out)->keyframe);
    run.inputs.push_back(std::move(im));
  }
  return run;
}

// Runs on the real system rather than a Rig: the hardware query must fail with the given text, and
// the encoder must be x264 with that text quoted in its backend string.
TEST(H264Encoder, SystemEncoderStreamDecodes) {
  auto enc = Encoder::with_settings(settings());
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  const auto& hw = vt_encoder::hardware_name();
  ASSERT_FALSE(hw.has_value()) << "this system has no hardware encoder";
  // Says what happens here, in words, not a status number of some other system's encoder service.
  EXPECT_EQ(hw.error(), "h264 create: compression session: only x264, a software encoder, is available");
  EXPECT_EQ(enc->backend(), fmt::format("software: x264 (no hardware: {})", hw.error()));
  EXPECT_FALSE(enc->hardware());
  EXPECT_TRUE(encoder_available().has_value());
  // Keyframes are requested at 0 and 12; because no frame may come back empty, run index 12 is
  // input frame 12.
  Encoded run = encode_frames(*enc, 24, {0, 12});
  EXPECT_TRUE(run.empty.empty());
  ASSERT_FALSE(run.keyframes.empty());
  EXPECT_TRUE(run.keyframes[0]);
  EXPECT_TRUE(run.keyframes[12]);
  check_stream(run.frames, run.keyframes, run.inputs);
}

// Hardware session 1 fails on frame 5. The encoder moves to software and encodes that same frame
// there, so all 10 frames have output and frame 5 is a keyframe, because the software stream
// starts at it.
TEST(H264Encoder, HardwareFailureAtFrameFiveContinuesOnSoftwareWithAKeyframe) {
  // Session 0 of each kind is the probe's.
  Rig rig({.faults = {Fault::at(Kind::Hardware, Step::Encode, 5).in_session(1)}});
  auto enc = Encoder::with_settings(settings(), rig.system);
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  // Before any frame the hardware session is in use.
  EXPECT_EQ(enc->backend(), "hardware: scripted media engine");
  Encoded run = encode_frames(*enc, 10);
  ASSERT_EQ(run.frames.size(), 10u);
  EXPECT_TRUE(run.keyframes[5]);
  EXPECT_FALSE(enc->hardware());
  EXPECT_EQ(enc->backend(),
            "software: x264 (scripted) (the hardware encoder failed: h264 encode: scripted status -12911)");
  check_stream(run.frames, run.keyframes, run.inputs);
  // The failed hardware session is closed once the software one takes over.
  const auto events = rig.backend.events();
  // Only session 1 is checked, the encoder's own; the probe's session 0 is not the one being
  // closed here.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const Event& e) {
    return e.type == Event::Type::Invalidate && e.kind == Kind::Hardware && e.session == 1;
  }));
}

// Each case fails hardware session 1 at frame 2 at a different step and checks that the cause text
// is appended to the backend string after the move to software.
TEST(H264Encoder, EveryHardwareFailureFallsBackWithItsText) {
  struct Case {
    Fault fault;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {Fault::at(Kind::Hardware, Step::Pool, 2), "h264 encode: no pixel buffer pool"},
      {Fault::at(Kind::Hardware, Step::PixelBuffer, 2, -6660), "h264 encode: pixel buffer: scripted status -6660"},
      {Fault::at(Kind::Hardware, Step::Lock, 2), "h264 encode: can't lock the pixel buffer"},
      {Fault::at(Kind::Hardware, Step::MissingPlane, 2), "h264 encode: no pixel buffer planes"},
      {Fault::at(Kind::Hardware, Step::SmallPlane, 2), "h264 encode: pixel buffer planes smaller than the frame"},
      {Fault::at(Kind::Hardware, Step::Encode, 2, -12902), "h264 encode: scripted status -12902"},
      {Fault::at(Kind::Hardware, Step::Complete, 2, -12903), "h264 encode: complete: scripted status -12903"},
      {Fault::at(Kind::Hardware, Step::CallbackStatus, 2, -12911), "h264 encode: scripted status -12911"},
      // Output that stops without a word is noticed after four frames.
      {Fault::at(Kind::Hardware, Step::Silence, 2).onwards(), "h264 encode: no output for 4 frames"},
      {Fault::at(Kind::Hardware, Step::NoOutput, 2).onwards(), "h264 encode: no output for 4 frames"},
      {Fault::at(Kind::Hardware, Step::NoData, 2).onwards(), "h264 encode: no output for 4 frames"},
      {Fault::at(Kind::Hardware, Step::CopyFailure, 2).onwards(), "h264 encode: no output for 4 frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    Fault fault = c.fault;
    Rig rig({.faults = {fault.in_session(1)}});
    auto enc = Encoder::with_settings(settings(), rig.system);
    ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
    Encoded run = encode_frames(*enc, 8);
    // In the silent cases the fault repeats from frame 2 on. Frames 2, 3 and 4 give nothing, and
    // at frame 5, the fourth without output, the encoder gives up on hardware and encodes frame 5
    // in software. That leaves run holding frames 0, 1, 5, 6 and 7.
    const bool silent = c.cause.ends_with("no output for 4 frames");
    const size_t moved_at = silent ? 5 : 2;  // the frame that came from the software encoder first
    EXPECT_EQ(run.empty, (silent ? std::vector<size_t>{2, 3, 4} : std::vector<size_t>{}));
    EXPECT_EQ(enc->backend(), fmt::format("software: x264 (scripted) (the hardware encoder failed: {})", c.cause));
    ASSERT_EQ(run.frames.size(), silent ? 5u : 8u);
    // This is a run index, not a frame index: in the silent cases run index 2 holds frame 5, the
    // first software output.
    EXPECT_TRUE(run.keyframes[silent ? 2 : moved_at]);
    check_stream(run.frames, run.keyframes, run.inputs);
  }
}

// From frame 1 on, software outputs come without a format description. The IDR requested at frame
// 3 must still begin with an SPS and decode on its own, which check_stream verifies, so the
// encoder has to reuse the sets it kept from frame 0.
TEST(H264Encoder, ParameterSetsAreRememberedWhenAnOutputLacksThem) {
  Rig rig({.faults = {Fault::at(Kind::Software, Step::NoFormatDescription, 1).onwards()}});
  auto enc = Encoder::software(settings(), std::nullopt, rig.system);
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  EXPECT_EQ(enc->backend(), "software: x264 (scripted)");
  Encoded run = encode_frames(*enc, 6, {0, 3});
  ASSERT_EQ(run.frames.size(), 6u);
  EXPECT_TRUE(run.keyframes[3]);
  check_stream(run.frames, run.keyframes, run.inputs);
}

// Each case scripts the backend and checks which session with_settings picks and the exact text
// backend() reports for it.
TEST(H264Encoder, ChoiceOfEncoderAndItsBackendText) {
  struct Case {
    std::string name;
    Script script;
    std::string backend;  // empty: the encoder cannot be made
  };
  // With a nullopt session the fault also hits the probe's session 0, so no hardware is found;
  // with session 1 the probe passes and only the encoder's own session fails.
  auto create_fault = [](Kind k, std::optional<int> session, videoenc::Status s) {
    Fault f = Fault::always(k, Step::Create, s);
    f.session = session;
    return f;
  };
  // Refuses every ProfileLevel value, so no profile can be set.
  Fault profile_any = Fault::always(Kind::Hardware, Step::Property, -12900);
  profile_any.property = videoenc::Property::ProfileLevel;
  // Refuses only the constrained baseline value; the encoder then sets another baseline value and
  // keeps hardware.
  Fault constrained = profile_any;
  constrained.property_value = static_cast<int64_t>(videoenc::ProfileLevel::H264ConstrainedBaselineAuto);
  Fault bitrate = Fault::always(Kind::Hardware, Step::Property, -12901);
  bitrate.property = videoenc::Property::AverageBitRate;
  const std::vector<Case> cases = {
      {"hardware works", {}, "hardware: scripted media engine"},
      {"no hardware kind",
       {.hardware = false, .faults = {}},
       "software: x264 (scripted) (no hardware: h264 create: compression session: scripted status -12908)"},
      {"hardware probe fails",
       {.faults = {create_fault(Kind::Hardware, std::nullopt, -12904)}},
       "software: x264 (scripted) (no hardware: h264 create: compression session: scripted status -12904)"},
      {"hardware probe gives nothing",
       {.faults = {Fault::always(Kind::Hardware, Step::NoOutput)}},
       "software: x264 (scripted) (no hardware: no output for 4 frames)"},
      {"hardware session fails after a good probe",
       {.faults = {create_fault(Kind::Hardware, 1, -12905)}},
       "software: x264 (scripted) (no hardware: h264 create: compression session: scripted status -12905)"},
      {"constrained baseline refused, baseline taken", {.faults = {constrained}}, "hardware: scripted media engine"},
      {"no baseline profile",
       {.faults = {profile_any}},
       "software: x264 (scripted) (no hardware: h264 profile: scripted status -12900)"},
      {"bit rate refused",
       {.faults = {bitrate}},
       "software: x264 (scripted) (no hardware: h264 bitrate: scripted status -12901)"},
      {"neither works", {.hardware = false, .faults = {create_fault(Kind::Software, std::nullopt, -12904)}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.script);
    auto enc = Encoder::with_settings(settings(), rig.system);
    // An empty backend means neither kind can be created. encoder_available joins both failures
    // with "; ", hardware first; the first text is the one a script without hardware gives, as in
    // the second case.
    if (c.backend.empty()) {
      ASSERT_FALSE(enc.has_value());
      EXPECT_EQ(enc.error(), CodecError::unsupported("encode", media_types::VideoCodec::H264));
      EXPECT_EQ(enc.error().to_string(), "this build can't encode h264");
      auto available = encoder_available(rig.system);
      ASSERT_FALSE(available.has_value());
      EXPECT_EQ(available.error(),
                "h264 create: compression session: scripted status -12908; "
                "h264 create: compression session: scripted status -12904");
      continue;
    }
    ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
    EXPECT_EQ(enc->backend(), c.backend);
    // hardware() must agree with the "hardware" prefix of the backend text.
    EXPECT_EQ(enc->hardware(), c.backend.starts_with("hardware"));
    EXPECT_TRUE(encoder_available(rig.system).has_value());
    Encoded run = encode_frames(*enc, 3);
    EXPECT_EQ(run.frames.size(), 3u);
    // The doubled braces are fmt's escape for a literal brace.
    EXPECT_EQ(enc->debug(), fmt::format("H264Encoder {{ backend: \"{}\", .. }}", c.backend));
  }
}

// Invalid sizes are refused by both constructors, and the zero hardware session count shows that
// the check comes before any session, the probe's included.
TEST(H264Encoder, RefusesOddOrTinySizesBeforeAnySession) {
  Rig rig({});
  // 1279 and 719 are odd; 0x0 and 1x2 are too small or odd.
  for (auto [w, h] : {std::pair{1279u, 720u}, {1280u, 719u}, {0u, 0u}, {1u, 2u}}) {
    auto enc = Encoder::with_settings(settings(w, h), rig.system);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().to_string(), "invalid encoder settings: width and height must be even and at least 2");
    auto sw = Encoder::software(settings(w, h), std::nullopt, rig.system);
    ASSERT_FALSE(sw.has_value());
    EXPECT_TRUE(sw.error().is<CodecError::InvalidSettings>());
  }
  EXPECT_EQ(rig.backend.sessions(Kind::Hardware), 0);
}

// A frame of the wrong size is returned as an error to the caller instead of counting as a
// hardware failure. No software session opens, and the hardware session goes on encoding
// afterwards.
TEST(H264Encoder, WrongFrameSizeIsTheCallersErrorAndKeepsTheHardware) {
  Rig rig({});
  auto enc = Encoder::with_settings(settings(), rig.system);
  ASSERT_TRUE(enc.has_value());
  Image small = pattern(kW, kH - 2, 0);
  auto out = enc->encode(small.frame(), 0ms, false);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "frame is (320, 238), encoder was configured for (320, 240)");
  EXPECT_TRUE(enc->hardware());
  EXPECT_EQ(rig.backend.sessions(Kind::Software), 0);
  EXPECT_EQ(encode_frames(*enc, 2).frames.size(), 2u);
}

// Keeps the recorded events of one kind, session and type, in the order they happened.
std::vector<Event> of_session(const std::vector<Event>& all, Kind kind, int session, Event::Type type) {
  std::vector<Event> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out),
               [&](const Event& e) { return e.kind == kind && e.session == session && e.type == type; });
  return out;
}

// Zero fps and bitrate show the floors the session receives: 0 kbps goes out as 1000 bit/s
// (compare 800 kbps sent as 800000 below) and 0 fps as 1.
TEST(H264Encoder, SessionIsSetUpFromTheSettings) {
  Rig rig({});
  EncoderSettings s = settings();
  s.fps = 0;
  s.bitrate_kbps = 0;
  auto enc = Encoder::with_settings(s, rig.system);
  ASSERT_TRUE(enc.has_value());
  // The software probe must succeed; its session 0 create is checked below.
  ASSERT_TRUE(rig.system.software().has_value());
  const Image im = pattern(kW, kH, 0);
  ASSERT_TRUE(enc->encode(im.frame(), 1500ms, false).has_value());
  // Times go to the session in microseconds: 1500 ms becomes 1500000/1000000, and 1'000'001'999 ns
  // is cut to 1000001 µs, dropping the last 999 ns.
  ASSERT_TRUE(enc->encode(im.frame(), std::chrono::nanoseconds(1'000'001'999), true).has_value());
  const auto events = rig.backend.events();

  const auto created = of_session(events, Kind::Hardware, 1, Event::Type::Create);
  ASSERT_EQ(created.size(), 1u);
  // The encoder's hardware session both enables and requires hardware, so it cannot silently run
  // in software.
  EXPECT_TRUE(created[0].encoder_spec.enable_hardware);
  EXPECT_TRUE(created[0].encoder_spec.require_hardware);
  EXPECT_EQ(created[0].attributes.width, 320);
  EXPECT_EQ(created[0].attributes.height, 240);
  // The session is asked for NV12 video range buffers at the configured size.
  EXPECT_EQ(created[0].attributes.format, videoenc::PixelFormat::Nv12VideoRange);
  const auto sw_probe = of_session(events, Kind::Software, 0, Event::Type::Create);
  ASSERT_EQ(sw_probe.size(), 1u);
  // The software probe is created with hardware not enabled.
  EXPECT_FALSE(sw_probe[0].encoder_spec.enable_hardware);

  std::vector<std::pair<videoenc::Property, int64_t>> props;
  for (const auto& e : of_session(events, Kind::Hardware, 1, Event::Type::SetProperty))
    props.emplace_back(e.property, e.value);
  using P = videoenc::Property;
  // The properties are compared as a sequence, so the order in which they are set is checked too.
  const std::vector<std::pair<P, int64_t>> want = {
      {P::RealTime, 1},
      {P::AllowFrameReordering, 0},
      {P::ProfileLevel, static_cast<int64_t>(videoenc::ProfileLevel::H264ConstrainedBaselineAuto)},
      {P::AverageBitRate, 1000},
      {P::ExpectedFrameRate, 1},
      {P::MaxKeyFrameInterval, 600},
  };
  EXPECT_EQ(props, want);

  const auto encodes = of_session(events, Kind::Hardware, 1, Event::Type::Encode);
  ASSERT_EQ(encodes.size(), 2u);
  EXPECT_EQ(encodes[0].presentation, (videoenc::Time{1500000, 1000000}));
  // Frame duration is one second, matching the frame rate of 1 sent above.
  EXPECT_EQ(encodes[0].duration, (videoenc::Time{1, 1}));
  // A frame carries per-frame options only when a keyframe is forced.
  EXPECT_FALSE(encodes[0].options);
  EXPECT_EQ(encodes[1].presentation, (videoenc::Time{1000001, 1000000}));
  EXPECT_TRUE(encodes[1].options && encodes[1].force_keyframe);
}

// Only a bitrate change is applied to the running session; an fps change or a new size opens a new
// session each time.
TEST(H264Encoder, BitRateChangeKeepsTheSessionOtherChangesOpenANewOne) {
  Rig rig({});
  auto enc = Encoder::with_settings(settings(), rig.system);
  ASSERT_TRUE(enc.has_value());
  Encoded before = encode_frames(*enc, 3);

  EncoderSettings s = enc->settings();
  s.bitrate_kbps = 800;
  s.threads = 3;
  s.vp8.cpu_used = 4;  // stored as given although it means nothing to H.264
  ASSERT_TRUE(enc->configure(s).has_value());
  EXPECT_EQ(enc->settings(), s);
  // Still two sessions, the probe's and the first encoder session: changing the bitrate, threads
  // and the vp8 field opened none.
  EXPECT_EQ(rig.backend.sessions(Kind::Hardware), 2);
  const auto props = of_session(rig.backend.events(), Kind::Hardware, 1, Event::Type::SetProperty);
  ASSERT_FALSE(props.empty());
  EXPECT_EQ(props.back().property, videoenc::Property::AverageBitRate);
  // The new rate reached session 1 as its latest property, in bits per second.
  EXPECT_EQ(props.back().value, 800000);
  // Not a keyframe: the session and its stream go on.
  Encoded after = encode_frames(*enc, 2, {});
  ASSERT_EQ(after.frames.size(), 2u);
  EXPECT_FALSE(after.keyframes[0]);

  s.fps = 15;
  ASSERT_TRUE(enc->configure(s).has_value());
  // The fps change opened a third hardware session.
  EXPECT_EQ(rig.backend.sessions(Kind::Hardware), 3);
  ASSERT_TRUE(enc->reconfigure(160, 120).has_value());
  // The size change opened a fourth.
  EXPECT_EQ(rig.backend.sessions(Kind::Hardware), 4);
  EXPECT_EQ(enc->size(), (std::pair<uint32_t, uint32_t>{160, 120}));
  Encoded small = encode_frames(*enc, 3);
  ASSERT_EQ(small.frames.size(), 3u);
  // The new stream starts with a keyframe at its first frame (requested by default) and decodes at
  // 160x120.
  check_stream(small.frames, small.keyframes, small.inputs);
  EXPECT_TRUE(enc->hardware());
}

// Hardware fails only when reconfigure opens its new session; reconfigure still succeeds by moving
// to software at the new size, and that stream decodes.
TEST(H264Encoder, ConfigureFailureOnHardwareMovesToSoftware) {
  Fault f = Fault::always(Kind::Hardware, Step::Create, -12904);
  f.session = 2;  // the probe's, the first share session, then the reconfigured one
  Rig rig({.faults = {f}});
  auto enc = Encoder::with_settings(settings(), rig.system);
  ASSERT_TRUE(enc.has_value());
  ASSERT_TRUE(enc->reconfigure(160, 120).has_value());
  EXPECT_FALSE(enc->hardware());
  EXPECT_EQ(enc->backend(),
            "software: x264 (scripted) (the hardware encoder failed: h264 create: compression session: "
            "scripted status -12904)");
  EXPECT_EQ(enc->size(), (std::pair<uint32_t, uint32_t>{160, 120}));
  Encoded run = encode_frames(*enc, 3);
  check_stream(run.frames, run.keyframes, run.inputs);

  // A failed reconfigure on software leaves the working session as it was.
  Rig sw({.hardware = false, .faults = {Fault::always(Kind::Software, Step::Create).in_session(2)}});
  // Software session 0 is the probe's and 1 the encoder's, so session 2 is the one reconfigure
  // tries to open.
  auto enc2 = Encoder::with_settings(settings(), sw.system);
  ASSERT_TRUE(enc2.has_value());
  ASSERT_FALSE(enc2->reconfigure(160, 120).has_value());
  EXPECT_EQ(enc2->size(), (std::pair<uint32_t, uint32_t>{kW, kH}));
  EXPECT_EQ(encode_frames(*enc2, 2).frames.size(), 2u);
}

// Software creation always fails, but with working hardware the encoder is still built. Only an
// explicit fall_back needs software: it reports unsupported and leaves the hardware session and
// backend text as they were.
TEST(H264Encoder, FallBackWithoutSoftwareIsUnsupportedAndChangesNothing) {
  Rig rig({.faults = {Fault::always(Kind::Software, Step::Create)}});
  auto enc = Encoder::with_settings(settings(), rig.system);
  ASSERT_TRUE(enc.has_value());
  // The cause text passed in does not appear in the returned error.
  auto moved = enc->fall_back(vt_encoder::codec_error("x"));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().to_string(), "this build can't encode h264");
  EXPECT_TRUE(enc->hardware());
  EXPECT_EQ(enc->backend(), "hardware: scripted media engine");
}

// Eight threads query both probes at once. A session count of 1 for each kind shows that each
// probe ran once and every thread got its result.
TEST(H264Encoder, ProbesRunOnceEvenFromManyThreads) {
  Rig rig({});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      EXPECT_TRUE(rig.system.hardware_name().has_value());
      EXPECT_TRUE(rig.system.software().has_value());
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rig.backend.sessions(Kind::Hardware), 1);
  EXPECT_EQ(rig.backend.sessions(Kind::Software), 1);
  EXPECT_EQ(*rig.system.hardware_name(), "scripted media engine");
}

// The probe encodes in session 0 of the kind it is given.
TEST(H264Encoder, ProbeReportsTheFirstFailureOrSilence) {
  Rig fails({.faults = {Fault::at(Kind::Software, Step::Encode, 0, -12911)}});
  EXPECT_EQ(vt_encoder::probe(fails.backend, true).error(), "h264 encode: scripted status -12911");
  // Frame 0 gives no output and frame 1 goes silent, yet the probe succeeds after three encodes; a
  // gap shorter than the four-frame limit does not fail it.
  Rig late({.faults = {Fault::at(Kind::Software, Step::NoOutput, 0), Fault::at(Kind::Software, Step::Silence, 1)}});
  EXPECT_TRUE(vt_encoder::probe(late.backend, true).has_value());
  EXPECT_EQ(of_session(late.backend.events(), Kind::Software, 0, Event::Type::Encode).size(), 3u);
}

}  // namespace
}  // namespace quorvelin::codec_h264

namespace quorvelin::codec_h264 {
namespace {

// Real system encoder: the mean frame size at 150 kbps must be less than a third of the size at
// 1500 kbps.
TEST(H264Encoder, LiveBitRateChangeTakesEffectOnTheSystemEncoder) {
  auto enc = encoder::Encoder::with_settings(settings());
  ASSERT_TRUE(enc.has_value());
  // Noise keeps the encoder at its rate limit, so frame sizes follow the target.
  std::vector<Image> noisy;
  uint32_t seed = 1;
  for (int i = 0; i < 4; ++i) {
    Image im = check::pattern(kW, kH, i);
    // A linear congruential step; its top byte fills each luma sample.
    for (auto& b : im.y) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    noisy.push_back(std::move(im));
  }
  auto mean_size = [&](int first, int count) {
    size_t total = 0;
    for (int i = first; i < first + count; ++i) {
      // The four noise images repeat in turn; only frame 0 asks for a keyframe, and timestamps
      // keep rising across calls because they come from the running index i.
      auto out = enc->encode(noisy[static_cast<size_t>(i) % noisy.size()].frame(), std::chrono::milliseconds(33) * i,
                             i == 0);
      EXPECT_TRUE(out.has_value());
      if (out && out->has_value()) total += (*out)->data.size();
    }
    return double(total) / count;
  };
  // The first ten frames, including the keyframe, are left out of the measurement.
  mean_size(0, 10);
  const double high = mean_size(10, 20);
  EncoderSettings low = enc->settings();
  low.bitrate_kbps = 150;
  ASSERT_TRUE(enc->configure(low).has_value());
  mean_size(30, 20);  // let the rate control settle
  const double after = mean_size(50, 20);
  // The target rate drops tenfold, but only a threefold drop in size is required.
  EXPECT_LT(after * 3, high) << "before " << high << " bytes a frame, after " << after;
}

}  // namespace
}  // namespace quorvelin::codec_h264

namespace quorvelin::codec_h264 {
namespace {

// The converter writes BT.601 colours in limited range. A receiver that is not told so guesses, and
// for HD pictures guesses BT.709: the stream has to say it, in the SPS, for every size.
TEST(H264Encoder, StreamDescribesItsColoursAsBt601LimitedRange) {
  const check::Colour bt601_limited{"smpte170m", "smpte170m", "smpte170m", "tv"};
  // Both a small size and an HD size, because a receiver's guess differs for HD.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{kW, kH}, {1280, 720}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    auto enc = encoder::Encoder::with_settings(settings(w, h));
    ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
    const Image im = pattern(w, h, 0);
    auto out = enc->encode(im.frame(), std::chrono::milliseconds(0), true);
    ASSERT_TRUE(out.has_value() && out->has_value());
    Decoder dec;
    auto pics = dec.decode((**out).data);
    if (pics.empty()) pics = dec.flush();
    ASSERT_EQ(pics.size(), 1u);
    EXPECT_EQ(dec.colour(), bt601_limited);
  }
}

// Keyframes are the keyframe rules' to decide and count (a fresh encoder, a due refresh, a request):
// the encoder adds none of its own, not even an intra picture at a cut from one scene to another.
TEST(H264Encoder, NoKeyframeOrIntraPictureUnlessAsked) {
  // 100 frames alternate every 20 between the pattern and noise; only frame 0 asks for a keyframe.
  auto enc = encoder::Encoder::with_settings(settings());
  ASSERT_TRUE(enc.has_value()) << enc.error().to_string();
  Decoder dec;
  std::vector<char> types;
  std::vector<int> keyframes;
  uint32_t seed = 7;
  for (int i = 0; i < 100; ++i) {
    // A new, unrelated scene every 20 frames: noise, then a pattern, alternately.
    Image im = pattern(kW, kH, i);
    // (i / 20) % 2 == 1 selects frames 20 to 39 and 60 to 79 for noise, so a cut occurs at 20, 40,
    // 60 and 80.
    if ((i / 20) % 2 == 1) {
      for (auto& b : im.y) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
      // The U plane takes a new flat value each frame, so chroma also changes at every cut.
      std::fill(im.u.begin(), im.u.end(), static_cast<uint8_t>(60 + i));
    }
    auto out = enc->encode(im.frame(), std::chrono::milliseconds(33) * i, i == 0);
    ASSERT_TRUE(out.has_value()) << out.error().to_string();
    if (!out->has_value()) continue;
    if ((**out).keyframe) keyframes.push_back(i);
    for (const auto& p : dec.decode((**out).data)) types.push_back(p.type);
  }
  for (const auto& p : dec.flush()) types.push_back(p.type);
  // Only frame 0 is flagged a keyframe.
  EXPECT_EQ(keyframes, std::vector<int>{0});
  ASSERT_EQ(types.size(), 100u);
  EXPECT_EQ(types[0], 'I');
  EXPECT_EQ(std::count(types.begin() + 1, types.end(), 'P'), 99) << std::string(types.begin(), types.end());
}

}  // namespace
}  // namespace quorvelin::codec_h264

// The system sound source over the scripted sound system.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "quorvelin/audiocap/loopback.h"
#include "quorvelin/sound/scripted.h"

namespace quorvelin::audiocap {
namespace {

using namespace std::chrono_literals;
using sound::ScriptedSample;

class LoopbackTest : public ::testing::Test {
 protected:
  Env env() {
    Env e;
    e.system = &system;
    e.clock = &clock;
    e.timing.content_wait = 50ms;
    e.timing.start_wait = 50ms;
    e.timing.stop_wait = 50ms;
    e.timing.reopen_wait = 50ms;
    return e;
  }
  Loopback start() {
    auto source = Loopback::start_with(std::nullopt, env());
    EXPECT_TRUE(source.has_value()) << (source ? "" : source.error().to_string());
    return std::move(*source);
  }
  static std::size_t ring_size(const Loopback& source) {
    std::lock_guard lock(source.shared()->ring.mutex);
    return source.shared()->ring.samples.size();
  }
  static float ring_at(const Loopback& source, std::size_t i) {
    std::lock_guard lock(source.shared()->ring.mutex);
    return source.shared()->ring.samples[i];
  }
  // n stereo pairs of one value, as one interleaved float buffer.
  static ScriptedSample pairs(std::size_t n, float value, double rate = 48000) {
    return ScriptedSample::interleaved(rate, 2, std::vector<float>(2 * n, value));
  }

  sound::ScriptedSystem system;
  base::ManualClock clock;
};

TEST_F(LoopbackTest, OpensAnAudioStreamOnTheMainDisplay) {
  system.displays = {3, 5, 4};
  system.main_display_id = 5;
  auto source = start();
  ASSERT_EQ(system.streams_created(), 1u);
  const auto record = system.last();
  EXPECT_EQ(record->filter, sound::ContentFilter::of_display(5));
  const auto& c = record->configuration;
  EXPECT_TRUE(c.captures_audio);
  EXPECT_EQ(c.sample_rate, 48000u);
  EXPECT_EQ(c.channel_count, 2u);
  EXPECT_TRUE(c.excludes_current_process_audio);
  EXPECT_EQ(c.width, 2u);
  EXPECT_EQ(c.height, 2u);
  EXPECT_EQ(c.minimum_frame_interval, 1s);
  EXPECT_FALSE(c.shows_cursor);
  EXPECT_EQ(record->added, (std::vector{sound::OutputType::Audio, sound::OutputType::Screen}));
  EXPECT_EQ(record->queues[0], record->queues[1]);
  EXPECT_EQ(record->queues[1]->label(), "org.quorvelin.client.audio");
  EXPECT_EQ(record->delegate, record->outputs[1]);
  EXPECT_EQ(source.description(), "system audio, all apps but this one (Scripted, 48000 Hz)");
  EXPECT_FALSE(source.absent_or_stopped());
  EXPECT_EQ(source.diagnostics(), "0 audio buffers (0 samples, peak 0.000), 0 screen frames");

  // Without the main display in the list the first display is used.
  system.main_display_id = 9;
  ASSERT_TRUE(source.open());
  EXPECT_EQ(system.last()->filter, sound::ContentFilter::of_display(3));
  EXPECT_TRUE(system.record(0)->released);
}

TEST_F(LoopbackTest, FirstOpenFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(sound::ScriptedSystem&)> set_up;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no permission", [](auto& s) { s.access_granted = false; },
       "sound needs screen recording to be allowed for Quorvelin in System Settings"},
      {"content never answered", [](auto& s) { s.content_answer = sound::Answer::Never; },
       "audio capture: the system didn't answer"},
      {"content dropped", [](auto& s) { s.content_answer = sound::Answer::Dropped; },
       "audio capture: the system didn't answer"},
      {"content error",
       [](auto& s) {
         s.content = sound::ContentAnswer{std::nullopt, sound::SystemError{-3801, "user declined"}};
       },
       "audio capture: user declined"},
      {"neither content nor error", [](auto& s) { s.content = sound::ContentAnswer{}; },
       "audio capture: no shareable content"},
      {"no display", [](auto& s) { s.displays.clear(); }, "no playback device to capture"},
      {"screen output refused", [](auto& s) { s.add_output_fails = sound::OutputType::Screen; },
       "audio capture: the output could not be added"},
      {"output refused silently",
       [](auto& s) {
         s.add_output_fails = sound::OutputType::Audio;
         s.add_output_error = std::nullopt;
       },
       "audio capture: the system refused the stream output"},
      {"output refused with an empty reason",
       [](auto& s) {
         s.add_output_fails = sound::OutputType::Audio;
         s.add_output_error = sound::SystemError{-3801, ""};
       },
       "audio capture: the system refused the stream output"},
      {"start never answered", [](auto& s) { s.start_answer = sound::Answer::Never; },
       "audio capture: system audio didn't start"},
      {"start error",
       [](auto& s) {
         s.start_error = sound::SystemError{-3802, "stream failed"};
       },
       "audio capture: system audio didn't start: stream failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sound::ScriptedSystem fresh;
    c.set_up(fresh);
    Env e = env();
    e.system = &fresh;
    auto source = Loopback::start_with("Speakers", e);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error().to_string(), c.text);
    // Whatever was created for the failed open is released.
    for (std::size_t i = 0; i < fresh.streams_created(); ++i) EXPECT_TRUE(fresh.record(i)->released);
  }
  // A late start answer finds nobody waiting.
  sound::ScriptedSystem late;
  late.start_answer = sound::Answer::Never;
  Env e = env();
  e.system = &late;
  ASSERT_FALSE(Loopback::start_with(std::nullopt, e));
  EXPECT_FALSE(late.kept_start(std::nullopt));
}

TEST_F(LoopbackTest, PickedContentNeedsNoPermissionAndIsUsedWhenItAppears) {
  system.access_granted = false;
  std::optional<sound::ContentFilter> picked = sound::ContentFilter::of_display(7);
  Env e = env();
  e.picked = [&] { return picked; };
  auto source = Loopback::start_with(std::nullopt, e);
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ(system.last()->filter, sound::ContentFilter::of_display(7));
  EXPECT_EQ(system.content_requests, 0);

  // Nothing picked yet: the main display; a later reopen takes the picked content.
  system.access_granted = true;
  picked.reset();
  ASSERT_TRUE(source->open());
  EXPECT_EQ(system.last()->filter, sound::ContentFilter::of_display(1));
  picked = sound::ContentFilter::of_display(8);
  system.last()->stop_with({-3805, "gone"});
  std::vector<float> out(1920);
  source->read_frame(out);
  EXPECT_EQ(system.last()->filter, sound::ContentFilter::of_display(8));
}

TEST_F(LoopbackTest, CountsAndConvertsEachKindOfSoundBuffer) {
  auto source = start();
  auto record = system.last();

  // Two per-channel buffers of 480 values: one buffer, 960 samples, 480 pairs into the ring.
  record->deliver(ScriptedSample::per_channel(48000, {std::vector<float>(480, 0.5f), std::vector<float>(480, -0.25f)}));
  EXPECT_EQ(ring_size(source), 960u);
  EXPECT_EQ(ring_at(source, 2), 0.5f);
  EXPECT_EQ(ring_at(source, 3), -0.25f);
  record->deliver(ScriptedSample::screen(), sound::OutputType::Screen);
  EXPECT_EQ(source.diagnostics(), "1 audio buffers (960 samples, peak 0.500), 1 screen frames");

  // Dropped buffers: none reaches the ring.
  auto nine = ScriptedSample::per_channel(48000, std::vector<std::vector<float>>(9, std::vector<float>(4, 1.0f)));
  auto size_fails = pairs(4, 1.0f);
  size_fails.size_status = -12731;
  auto fetch_fails = pairs(4, 1.0f);
  fetch_fails.fetch_status = -12733;
  auto no_format = pairs(4, 1.0f);
  no_format.format.reset();
  auto short_list = ScriptedSample::per_channel(48000, {std::vector<float>(4, 1.0f)});
  short_list.format->channels_per_frame = 2;
  auto empty_list = pairs(0, 0);
  empty_list.buffers.clear();
  auto null_data = pairs(4, 1.0f);
  null_data.null_data = {true};
  auto null_channel = ScriptedSample::per_channel(48000, {std::vector<float>(4, 1.0f), std::vector<float>(4, 1.0f)});
  null_channel.null_data = {false, true};
  struct Case {
    const char* name;
    ScriptedSample sample;
    std::string diagnostics_tail;
  };
  const std::vector<Case> cases = {
      {"int16", ScriptedSample::int16(48000, 2, std::vector<int16_t>(8, 1000)),
       ", 1 in an unusable format (flags 0xc, 16 bits, 2 ch, 48000 Hz)"},
      {"float64",
       [] {
         auto s = pairs(4, 1.0f);
         s.format->bits_per_channel = 64;
         s.format->sample_rate = 44100.5;
         return s;
       }(),
       ", 1 in an unusable format (flags 0x9, 64 bits, 2 ch, 44100.5 Hz)"},
      // Below 8 kHz the converter takes nothing: such buffers must not look like sound captured.
      {"4 kHz", pairs(4, 1.0f, 4000), ", 1 at a rate too low to convert (4000 Hz)"},
      {"7999.9 Hz, per channel",
       ScriptedSample::per_channel(7999.9, {std::vector<float>(4, 1.0f), std::vector<float>(4, 1.0f)}),
       ", 1 at a rate too low to convert (7999 Hz)"},
      {"no rate", pairs(4, 1.0f, 0), ", 1 at a rate too low to convert (0 Hz)"},
      {"nine buffers", nine, ", 1 unreadable (status 0, list of 152 bytes asked for, 136 on hand)"},
      {"size fails", size_fails, ", 1 unreadable (status -12731, list of 0 bytes asked for, 136 on hand)"},
      {"fetch fails", fetch_fails, ", 1 unreadable (status -12733, list of 24 bytes asked for, 136 on hand)"},
      {"no format", no_format, ""},
      {"fewer buffers than channels", short_list, ""},
      {"no buffer", empty_list, ""},
      {"buffer without data", null_data, ""},
      {"channel buffer without data", null_channel, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(source.open());
    record = system.last();
    record->deliver(c.sample);
    EXPECT_EQ(ring_size(source), 0u);
    EXPECT_EQ(source.diagnostics(), "1 audio buffers (0 samples, peak 0.000), 0 screen frames" + c.diagnostics_tail);
  }
}

TEST_F(LoopbackTest, FormatChangeStartsANewConverter) {
  auto source = start();
  auto record = system.last();
  record->deliver(pairs(4, 0.5f));
  // 48 kHz: one frame late, beginning with a pair of zeros.
  ASSERT_EQ(ring_size(source), 8u);
  EXPECT_EQ(ring_at(source, 0), 0.0f);
  EXPECT_EQ(ring_at(source, 6), 0.5f);
  record->deliver(pairs(4, 0.5f, 44100));
  // A continued converter would go on from 0.5; a new one starts from zero again.
  ASSERT_GT(ring_size(source), 8u);
  EXPECT_EQ(ring_at(source, 8), 0.0f);
  EXPECT_EQ(ring_at(source, 9), 0.0f);
  // 44.1 kHz: more pairs out than frames in.
  record->deliver(pairs(4410, 0.5f, 44100));
  EXPECT_NEAR(static_cast<double>(ring_size(source) - 8), 2 * 4414 * 48000.0 / 44100, 4);
}

TEST_F(LoopbackTest, ReadsFramesOldestFirstAndSkipsSilence) {
  auto source = start();
  auto record = system.last();
  std::vector<float> out(1920);

  // A full ring: the frame is 0.2 s old and nine frames stay.
  record->deliver(pairs(9600, 0.25f));
  ASSERT_EQ(ring_size(source), 19200u);
  const auto before = std::chrono::system_clock::now();
  const auto time = source.read_frame(out);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(time.has_value());
  EXPECT_GE(*time, before - 200ms);
  EXPECT_LE(*time, after - 200ms);
  EXPECT_EQ(ring_size(source), 17280u);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[2], 0.25f);

  // Wrong buffer sizes take nothing.
  for (std::size_t size : {1919u, 1921u}) {
    std::vector<float> wrong(size);
    EXPECT_FALSE(source.read_frame(wrong));
    EXPECT_EQ(ring_size(source), 17280u);
  }

  // Silence: whole silent frames go, nothing is returned, less than a frame stays.
  ASSERT_TRUE(source.open());
  record = system.last();
  record->deliver(pairs(5000, 0.0f));
  EXPECT_FALSE(source.read_frame(out));
  EXPECT_EQ(ring_size(source), 10000u % 1920u);

  // A silent frame ahead of sound is skipped; NaN counts as sound.
  ASSERT_TRUE(source.open());
  record = system.last();
  record->deliver(pairs(960, 0.0f));
  std::vector<float> nan_pairs(1920, 0.0f);
  nan_pairs[100] = std::nanf("");
  record->deliver(ScriptedSample::interleaved(48000, 2, nan_pairs));
  ASSERT_TRUE(source.read_frame(out));
  EXPECT_TRUE(std::isnan(out[102]));  // delayed by one pair
}

TEST_F(LoopbackTest, StoppedStreamReopensAtMostOnceASecond) {
  auto source = start();
  std::vector<float> out(1920);
  system.last()->deliver(pairs(100, 0.5f));
  system.last()->stop_with({-3805, "the display went away"});
  EXPECT_TRUE(source.absent_or_stopped());
  EXPECT_EQ(ring_size(source), 200u);  // kept until the reopen

  source.read_frame(out);  // due at once
  EXPECT_EQ(system.streams_created(), 2u);
  EXPECT_EQ(source.reopens(), 1u);
  EXPECT_FALSE(source.absent_or_stopped());
  EXPECT_FALSE(source.last_error());
  EXPECT_EQ(ring_size(source), 0u);
  EXPECT_TRUE(system.record(0)->stop_asked);
  EXPECT_TRUE(system.record(0)->released);

  // Stopped again within the second: no attempt until the second is over; then a failing one.
  system.last()->stop_with({-3821, "stopped by the system"});
  clock.advance(999ms);
  source.read_frame(out);
  EXPECT_EQ(system.streams_created(), 2u);
  system.displays.clear();
  clock.advance(1ms);
  source.read_frame(out);
  EXPECT_EQ(source.reopens(), 2u);
  EXPECT_TRUE(source.absent_or_stopped());
  EXPECT_EQ(source.last_error(), "no playback device to capture");
  const int requests = system.content_requests;
  clock.advance(500ms);
  source.read_frame(out);
  EXPECT_EQ(system.content_requests, requests);
  EXPECT_EQ(source.diagnostics(),
            "not capturing; reopened 2 times; last stop: stopped by the system (code -3821); "
            "last reopen failed: no playback device to capture");

  // Back: the next allowed read opens and clears the failure.
  system.displays = {1};
  clock.advance(500ms);
  source.read_frame(out);
  EXPECT_EQ(source.reopens(), 3u);
  EXPECT_FALSE(source.absent_or_stopped());
  EXPECT_FALSE(source.last_error());
  EXPECT_EQ(system.streams_created(), 3u);
}

// A reopen runs on the media thread: a system that never answers holds it for the reopen's budget
// only, and a stream the system already stopped is not waited for. (With the full waits this test
// would hang until its time limit.)
TEST_F(LoopbackTest, ReopenWaitsAreBounded) {
  Env e = env();
  e.timing.content_wait = e.timing.start_wait = e.timing.stop_wait = std::chrono::hours(1);
  e.timing.reopen_wait = 20ms;
  auto source = Loopback::start_with(std::nullopt, e);
  ASSERT_TRUE(source.has_value());
  std::vector<float> out(1920);

  system.stop_answer = sound::Answer::Never;
  system.last()->stop_with({-3805, "gone"});
  system.content_answer = sound::Answer::Never;
  source->read_frame(out);
  EXPECT_TRUE(system.record(0)->stop_asked);
  EXPECT_EQ(source->last_error(), "audio capture: the system didn't answer");

  system.content_answer = sound::Answer::Now;
  system.start_answer = sound::Answer::Never;
  clock.advance(1s);
  source->read_frame(out);
  EXPECT_EQ(source->last_error(), "audio capture: system audio didn't start");
}

TEST_F(LoopbackTest, CallbacksOfAReplacedStreamLeaveTheNewOneAlone) {
  auto source = start();
  const auto old = system.last();
  ASSERT_TRUE(source.open());
  // The old queue and callback object may still be held by the system.
  old->deliver(pairs(2000, 0.5f));
  EXPECT_EQ(ring_size(source), 0u);
  old->stop_with({-3805, "late"});
  EXPECT_FALSE(source.absent_or_stopped());
  EXPECT_EQ(source.diagnostics(), "0 audio buffers (0 samples, peak 0.000), 0 screen frames");

  system.last()->deliver(pairs(10, 0.5f));
  EXPECT_EQ(ring_size(source), 20u);
}

TEST_F(LoopbackTest, ErrorForms) {
  EXPECT_EQ(Error::no_device().debug(), "NoDevice");
  EXPECT_EQ(Error::permission().debug(), "Permission");
  EXPECT_EQ(Error::other("a \"b\"").debug(), "Other(\"a \\\"b\\\"\")");
  EXPECT_EQ(Error::other("x").to_string(), "audio capture: x");
}

}  // namespace
}  // namespace quorvelin::audiocap

// The system sound source on a real PulseAudio daemon of its own, with a null sink as the default
// sink and a known tone played into it.
#include <gtest/gtest.h>

#include <cstdint>

#include "quorvelin/sound/spectrum.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "quorvelin/audiocap/loopback.h"
#include "quorvelin/sound/pulse.h"
#include "quorvelin/sound/pulse_daemon.h"

namespace quorvelin::audiocap {
namespace {

using namespace std::chrono_literals;

// Reads until `want` frames came (or the deadline passed), polling every 20 ms like the media thread.
std::vector<float> read_frames(Loopback& source, std::size_t want, std::chrono::seconds limit) {
  std::vector<float> all, frame(1920);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (all.size() < want * 1920 && std::chrono::steady_clock::now() < deadline) {
    while (all.size() < want * 1920 && source.read_frame(frame)) all.insert(all.end(), frame.begin(), frame.end());
    std::this_thread::sleep_for(20ms);
  }
  return all;
}

TEST(LoopbackPulseTest, CapturesWhatTheDefaultSinkPlaysAndReportsItsEnd) {
  auto daemon = sound::testing::PulseDaemon::start();
  if (!daemon) GTEST_SKIP() << "no private PulseAudio daemon: " << daemon.error();
  auto system = sound::make_pulse_system();
  base::ManualClock clock;
  Env env;
  env.system = system.get();
  env.clock = &clock;

  sound::testing::TonePlayer tone(sound::testing::PulseDaemon::kSink, 1000, 1500);
  auto source = Loopback::start_with(std::nullopt, env);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_EQ(source->description(), "system audio, all apps but this one (PulseAudio, 48000 Hz)");

  // Skip the start of playback, then look at a quarter of a second.
  read_frames(*source, 5, 10s);
  const auto frames = read_frames(*source, 12, 10s);
  ASSERT_FALSE(tone.failed());
  ASSERT_EQ(frames.size(), 12u * 1920) << source->diagnostics();
  EXPECT_EQ(sound::dominant_frequency(frames, 0, 4000, SIZE_MAX), 1000);
  EXPECT_EQ(sound::dominant_frequency(frames, 1, 4000, SIZE_MAX), 1500);  // a different tone: a swap shows
  EXPECT_FALSE(source->absent_or_stopped());

  // The once-a-second screen samples are counted.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (source->diagnostics().find(", 0 screen frames") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(source->diagnostics().find(", 0 screen frames"), std::string::npos) << source->diagnostics();

  // The sink goes away: the stream stops with the server's text; with no sink left the reopen fails.
  ASSERT_TRUE(daemon.value()->pactl({"unload-module", "module-null-sink"}));
  const auto stop_deadline = std::chrono::steady_clock::now() + 10s;
  while (!source->absent_or_stopped() && std::chrono::steady_clock::now() < stop_deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(source->absent_or_stopped());
  EXPECT_NE(source->diagnostics().find("; last stop: "), std::string::npos) << source->diagnostics();
  std::vector<float> frame(1920);
  EXPECT_FALSE(source->read_frame(frame));
  EXPECT_EQ(source->last_error(), "no playback device to capture") << source->diagnostics();

  // The daemon goes away: the next reopen reports that the server cannot be reached.
  daemon.value()->stop();
  clock.advance(1s);
  EXPECT_FALSE(source->read_frame(frame));
  ASSERT_TRUE(source->last_error().has_value());
  EXPECT_EQ(source->last_error(), "audio capture: the sound server (PulseAudio) could not be reached");
  EXPECT_EQ(source->reopens(), 2u);
}

TEST(LoopbackPulseTest, DaemonThatGoesAwayStopsTheStream) {
  auto daemon = sound::testing::PulseDaemon::start();
  if (!daemon) GTEST_SKIP() << "no private PulseAudio daemon: " << daemon.error();
  auto system = sound::make_pulse_system();
  Env env;
  env.system = system.get();
  auto source = Loopback::start_with("ignored device", env);
  ASSERT_TRUE(source.has_value()) << source.error().to_string();
  EXPECT_EQ(source->device(), "ignored device");
  ASSERT_FALSE(source->absent_or_stopped());

  daemon.value()->stop();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!source->absent_or_stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(source->absent_or_stopped());
  const std::string diagnostics = source->diagnostics();
  const auto stop = diagnostics.find("; last stop: ");
  ASSERT_NE(stop, std::string::npos) << diagnostics;
  EXPECT_TRUE(diagnostics.ends_with(")")) << diagnostics;  // "text (code n)"
  EXPECT_NE(diagnostics.find(" (code "), std::string::npos) << diagnostics;
}

}  // namespace
}  // namespace quorvelin::audiocap

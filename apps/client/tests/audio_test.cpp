// The sound share: RTP times, pausing, counters, and Opus packets checked by libopus's own decoder.
#include <gtest/gtest.h>

#include "quorvelin/sound/spectrum.h"
#include <opus.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "quorvelin/client/audio.h"
#include "quorvelin/sound/scripted.h"

namespace quorvelin::client::audio {
namespace {

using namespace std::chrono_literals;

struct DecoderDestroy {
  void operator()(OpusDecoder* decoder) const noexcept { opus_decoder_destroy(decoder); }
};

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

struct Written {
  std::vector<uint8_t> packet;
  uint64_t rtp_time;
  WallTime capture_time;
};

// Stands in for the media sender: keeps what it is given, and refuses from a chosen packet on.
struct FakeSender {
  std::vector<Written> written;
  std::optional<std::size_t> refuse_at;
  std::expected<void, std::string> write_audio(std::span<const uint8_t> packet, uint64_t rtp_time, WallTime capture) {
    if (refuse_at && written.size() == *refuse_at) return std::unexpected(std::string("the transport closed"));
    written.push_back({{packet.begin(), packet.end()}, rtp_time, capture});
    return {};
  }
};

// The tone on the manual clock, its capture times on a wall clock that moves with it only: RTP times
// then follow the test's steps, however slowly the machine runs them.
audiocap::Env manual_env(base::ManualClock& clock) {
  audiocap::Env env;
  env.clock = &clock;
  const base::Instant start = clock.now();
  env.wall_clock = [&clock, start] {
    return WallTime{} + std::chrono::hours(24 * 365 * 50) +
           std::chrono::duration_cast<WallTime::duration>(clock.now() - start);
  };
  return env;
}

TEST(RtpTimeTest, FollowsTheCaptureClockInWholeFrames) {
  const WallTime base = WallTime{} + std::chrono::hours(24 * 365 * 50);
  struct Case {
    const char* name;
    std::optional<uint64_t> previous;
    std::chrono::microseconds since_base;
    uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"first frame", std::nullopt, 5s, 0},
      {"20 ms on", 0, 20ms, 960},
      {"40 ms on", 960, 40ms, 1920},
      {"under 10 ms apart still advances a frame", 1920, 45ms, 2880},
      {"same capture time", 2880, 45ms, 3840},
      {"1 s after a frame at 40 ms", 1920, 1040ms, 1920 + 48000},
      {"half a frame rounds away from zero", 0, 30ms, 1920},
      {"just under half a frame rounds down", 0, 29999us, 960},
      {"capture before the base", 0, -5s, 960},
      {"far ahead of a late previous", 96000, 10s, 480000},
      {"previous at the top saturates", kMaxU64 - 100, 20ms, kMaxU64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtp_time_for(c.previous, base, base + c.since_base), c.expected);
  }
  // A share that goes on from another: the previous frame is the base and its time the origin.
  EXPECT_EQ(rtp_time_for(uint64_t{47040}, base, base + 2s, 47040), 47040u + 96000);
  EXPECT_EQ(rtp_time_for(uint64_t{47040}, base, base + 5ms, 47040), 47040u + 960);
  EXPECT_EQ(rtp_time_for(uint64_t{47040}, base, base - 1s, 47040), 47040u + 960);
  EXPECT_EQ(rtp_time_for(kMaxU64 - 960, base, base + 1s, kMaxU64 - 960), kMaxU64);
  // The widest span of wall times (2^64 - 1 clock ticks of 1 ns) neither wraps nor overflows:
  // 18446744073.709551615 s x 50 frames/s = 922337203685.48 frames, rounded, x 960 ticks.
  static_assert(std::chrono::system_clock::period::den == 1'000'000'000);
  EXPECT_EQ(rtp_time_for(uint64_t{0}, WallTime::min(), WallTime::max()), uint64_t{922337203685} * 960);
}

TEST(AudioShareTest, TestToneBecomesOpusThatDecodesToItsTwoTones) {
  base::ManualClock clock;
  const audiocap::Env env = manual_env(clock);
  auto share = AudioShare::start(true, std::nullopt, env);
  ASSERT_TRUE(share.has_value()) << share.error();
  EXPECT_EQ(share->source_name(), "test tone");
  EXPECT_FALSE(share->system_sound());
  EXPECT_FALSE(share->diagnostics());
  EXPECT_FALSE(share->device_missing());

  FakeSender sender;
  ASSERT_TRUE(share->pump(sender, true));
  EXPECT_TRUE(sender.written.empty());  // nothing due yet

  // A late pump catches up on every due frame; they share one capture moment, so the RTP times
  // still step by one frame.
  clock.advance(1s);
  ASSERT_TRUE(share->pump(sender, true));
  ASSERT_EQ(sender.written.size(), 50u);
  uint64_t bytes = 0;
  for (std::size_t i = 0; i < sender.written.size(); ++i) {
    EXPECT_EQ(sender.written[i].rtp_time, i * 960);
    EXPECT_GE(sender.written[i].packet.size(), kMinPacketBytes);
    bytes += sender.written[i].packet.size();
  }
  EXPECT_EQ(share->take_counters(), (Counters{50, 50, bytes}));
  EXPECT_EQ(share->counters(), Counters{});

  int error = 0;
  const std::unique_ptr<OpusDecoder, DecoderDestroy> owned_decoder(opus_decoder_create(48000, 2, &error));
  ASSERT_EQ(error, OPUS_OK);
  OpusDecoder* decoder = owned_decoder.get();
  std::vector<float> pcm;
  std::vector<float> frame(2 * 960);
  for (const auto& w : sender.written) {
    const int n = opus_decode_float(decoder, w.packet.data(), static_cast<opus_int32>(w.packet.size()), frame.data(),
                                    960, 0);
    ASSERT_EQ(n, 960);
    pcm.insert(pcm.end(), frame.begin(), frame.end());
  }
  // Leave out the encoder's start-up.
  const std::vector<float> settled(pcm.begin() + 2 * 9600, pcm.end());
  EXPECT_EQ(quorvelin::sound::dominant_frequency(settled, 0, 2000, SIZE_MAX), 440);
  EXPECT_EQ(quorvelin::sound::dominant_frequency(settled, 1, 2000, SIZE_MAX), 660);
}

TEST(AudioShareTest, PausedFramesAreCountedAndDroppedAndTheSenderErrorEndsThePump) {
  base::ManualClock clock;
  const audiocap::Env env = manual_env(clock);
  auto share = AudioShare::start(true, std::nullopt, env);
  ASSERT_TRUE(share.has_value());
  FakeSender sender;

  clock.advance(100ms);
  ASSERT_TRUE(share->pump(sender, false));
  EXPECT_TRUE(sender.written.empty());
  EXPECT_FALSE(share->rtp_time());
  EXPECT_EQ(share->counters(), (Counters{5, 0, 0}));
  ASSERT_TRUE(share->pump(sender, false));
  EXPECT_EQ(share->counters().captured, 5u);  // read once only

  // A refused packet ends the pump with the sender's error; the frames after it wait.
  sender.refuse_at = 2;
  clock.advance(100ms);
  const auto pumped = share->pump(sender, true);
  ASSERT_FALSE(pumped);
  EXPECT_EQ(pumped.error(), "the transport closed");
  EXPECT_EQ(share->counters().captured, 8u);
  EXPECT_EQ(share->counters().sent, 2u);
  sender.refuse_at.reset();
  ASSERT_TRUE(share->pump(sender, true));
  EXPECT_EQ(share->counters().captured, 10u);
  ASSERT_EQ(sender.written.size(), 4u);
  EXPECT_EQ(sender.written[1].rtp_time, 960u);
  EXPECT_EQ(sender.written[2].rtp_time, 3u * 960);
  EXPECT_EQ(sender.written.back().rtp_time, 4u * 960);  // the refused frame's time is not reused
}

// The media sender drops a packet while the media connection is down; it is not counted as sent.
struct DroppingSender {
  bool connected = false;
  std::size_t written = 0;
  std::expected<bool, std::string> write_audio(std::span<const uint8_t>, uint64_t, WallTime) {
    if (!connected) return false;
    ++written;
    return true;
  }
};

TEST(AudioShareTest, PacketsTheSenderDropsAreNotCountedAsSent) {
  base::ManualClock clock;
  audiocap::Env env;
  env.clock = &clock;
  auto share = AudioShare::start(true, std::nullopt, env);
  ASSERT_TRUE(share.has_value());
  DroppingSender sender;
  clock.advance(100ms);
  ASSERT_TRUE(share->pump(sender, true));
  EXPECT_EQ(share->counters().captured, 5u);
  EXPECT_EQ(share->counters().sent, 0u);
  EXPECT_EQ(share->counters().bytes, 0u);
  sender.connected = true;
  clock.advance(60ms);
  ASSERT_TRUE(share->pump(sender, true));
  EXPECT_EQ(share->counters().captured, 8u);
  EXPECT_EQ(share->counters().sent, sender.written);
  EXPECT_EQ(sender.written, 3u);
}

TEST(AudioShareTest, SystemSoundSourceAndItsFailures) {
  sound::ScriptedSystem system;
  base::ManualClock clock;
  audiocap::Env env;
  env.system = &system;
  env.clock = &clock;
  env.timing.content_wait = env.timing.start_wait = env.timing.stop_wait = env.timing.reopen_wait = 50ms;

  auto share = AudioShare::start(false, "Speakers", env);
  ASSERT_TRUE(share.has_value()) << share.error();
  EXPECT_TRUE(share->system_sound());
  EXPECT_EQ(share->source_name(), "system audio, all apps but this one (Scripted, 48000 Hz)");
  EXPECT_EQ(share->diagnostics(), "0 audio buffers (0 samples, peak 0.000), 0 screen frames");

  // Three frames of a quiet signal pass; a stretch of near-silence under DTX gives packets too small to send.
  FakeSender sender;
  system.last()->deliver(sound::ScriptedSample::interleaved(48000, 2, std::vector<float>(2 * 2880, 0.3f)));
  ASSERT_TRUE(share->pump(sender, true));
  EXPECT_EQ(share->counters().captured, 3u);
  EXPECT_EQ(sender.written.size(), 3u);
  for (int i = 0; i < 9; ++i) {
    system.last()->deliver(sound::ScriptedSample::interleaved(48000, 2, std::vector<float>(2 * 960 * 10, 1e-9f)));
    ASSERT_TRUE(share->pump(sender, true));
  }
  EXPECT_EQ(share->counters().captured, 93u);
  EXPECT_LT(share->counters().sent, 93u);
  EXPECT_EQ(share->counters().sent, sender.written.size());

  EXPECT_FALSE(share->device_missing());
  system.last()->stop_with({-3805, "gone"});
  EXPECT_TRUE(share->device_missing());

  system.access_granted = false;
  const auto refused = AudioShare::start(false, std::nullopt, env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "sound needs screen recording to be allowed for Quorvelin in System Settings");
  system.access_granted = true;
  system.displays.clear();
  EXPECT_EQ(AudioShare::start(false, std::nullopt, env).error(), "no playback device to capture");
}

}  // namespace
}  // namespace quorvelin::client::audio

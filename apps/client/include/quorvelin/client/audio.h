#pragma once
// The sound share: the computer's sound (or a test tone) as Opus packets with their RTP times, handed
// to the media sender on the media thread every 20 ms.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "quorvelin/audiocap/loopback.h"
#include "quorvelin/audiocap/tone.h"
#include "quorvelin/codec_opus/encoder.h"

namespace quorvelin::client::audio {

inline constexpr uint32_t kBitrateKbps = 128;
inline constexpr uint32_t kComplexity = 8;
inline constexpr uint32_t kLossPercent = 5;
inline constexpr std::size_t kPacketBytes = 1500;
// Packets this small carry nothing worth sending (silence under DTX).
inline constexpr std::size_t kMinPacketBytes = 4;
inline constexpr uint64_t kFrameTicks = 960;  // 20 ms at the 48 kHz RTP clock

using WallTime = std::chrono::system_clock::time_point;

// The system sound source or the test tone.
using Source = std::variant<audiocap::Loopback, audiocap::Tone>;

// The RTP time of a frame captured at `capture`: 0 for the first frame (no previous time); after
// that `origin` plus the capture time's distance from `base` in whole 960-tick steps, at least one
// step past the previous time. Saturates at the largest value instead of wrapping.
uint64_t rtp_time_for(std::optional<uint64_t> previous, WallTime base, WallTime capture, uint64_t origin = 0);

// Where a sound stream's RTP clock stands: the last RTP time given out and its frame's capture time.
// A share that replaces another on the same stream goes on from it, so the receiver hears one
// clock that never goes back.
struct StreamClock {
  uint64_t rtp_time = 0;
  WallTime capture_time{};
};

struct Counters {
  uint64_t captured = 0;  // frames read from the source
  uint64_t sent = 0;      // packets written to the sender
  uint64_t bytes = 0;     // bytes of those packets
  friend bool operator==(const Counters&, const Counters&) = default;
};

class AudioShare {
 public:
  // The test tone when synthetic, else the system sound (`device`: none for the system default).
  // The error is the display text of what could not start.
  static std::expected<AudioShare, std::string> start(bool synthetic, std::optional<std::string> device,
                                                      const audiocap::Env& env = {});

  // Encodes and writes every ready frame while sending; reads and drops them while paused. Sender is
  // anything with write_audio(packet bytes, RTP time, capture time) returning a std::expected of
  // bool (whether the packet went out: one the sender dropped is not counted as sent) or of void;
  // its error ends the pump and is returned.
  template <class Sender>
  auto pump(Sender& sender, bool sending)
      -> std::expected<void, typename decltype(sender.write_audio(std::span<const uint8_t>{}, uint64_t{},
                                                                  WallTime{}))::error_type> {
    Packet packet;
    while (true) {
      const Step step = next(sending, packet);
      if (step == Step::None) break;
      if (step == Step::Skipped) continue;
      auto written = sender.write_audio(packet.data, packet.rtp_time, packet.capture_time);
      if (!written) return std::unexpected(written.error());
      if constexpr (std::is_same_v<typename decltype(written)::value_type, bool>) {
        if (!*written) continue;
      }
      note_sent(packet.data.size());
    }
    return {};
  }

  // "test tone", or the system sound source's description.
  std::string source_name() const;
  bool system_sound() const { return std::holds_alternative<audiocap::Loopback>(source_); }
  // The system sound source's diagnostics; nothing for the tone.
  std::optional<std::string> diagnostics() const;
  // The system sound has no stream or the system stopped it; never for the tone.
  bool device_missing() const;

  const Counters& counters() const { return counters_; }
  // Returns the counters and starts them again from zero.
  Counters take_counters();
  std::optional<uint64_t> rtp_time() const { return rtp_time_; }

  // The stream's clock after the last frame given a time; none before the first frame of a new stream.
  std::optional<StreamClock> clock() const;
  // Makes this share go on with the clock of the share it replaces, before its first frame: its first
  // frame's RTP time is the previous one advanced by the capture time between them, in whole frames,
  // and at least one frame past it.
  void go_on_from(const StreamClock& previous);

 private:
  struct Packet {
    std::span<const uint8_t> data;
    uint64_t rtp_time = 0;
    WallTime capture_time{};
  };
  enum class Step { None, Skipped, Ready };

  AudioShare(Source source, codec_opus::Encoder encoder);
  Step next(bool sending, Packet& packet);
  void note_sent(std::size_t bytes);

  std::optional<uint64_t> rtp_time_;
  uint64_t origin_ = 0;  // the RTP time at base time
  WallTime last_capture_{};
  std::vector<float> frame_;
  std::vector<uint8_t> packet_;
  Source source_;
  std::optional<WallTime> base_time_;
  codec_opus::Encoder encoder_;
  Counters counters_;
};

}  // namespace quorvelin::client::audio

#include "quorvelin/client/audio.h"

#include <cmath>
#include <limits>

#include "quorvelin/capture/sck.h"

namespace quorvelin::client::audio {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The screen share's picked content, which the sound capture attaches to as well.
std::optional<sound::ContentFilter> picked_content() {
  if (auto filter = capture::sck::picked_filter()) return *filter;
  return std::nullopt;
}

}  // namespace

uint64_t rtp_time_for(std::optional<uint64_t> previous, WallTime base, WallTime capture, uint64_t origin) {
  if (!previous) return 0;
  // The difference of two far-apart wall times does not fit the clock's signed count; it always fits
  // unsigned once the order is known.
  double elapsed = 0;
  if (capture > base) {
    const auto ticks = static_cast<uint64_t>(capture.time_since_epoch().count()) -
                       static_cast<uint64_t>(base.time_since_epoch().count());
    elapsed = static_cast<double>(ticks) * WallTime::period::num / WallTime::period::den;
  }
  const double steps = std::round(elapsed * 48000.0 / static_cast<double>(kFrameTicks));
  // 2^64 is the first double past the largest u64.
  const uint64_t n = steps >= 18446744073709551616.0 ? kMax : static_cast<uint64_t>(steps);
  const uint64_t candidate = saturating_add(origin, n > kMax / kFrameTicks ? kMax : n * kFrameTicks);
  return std::max(candidate, saturating_add(*previous, kFrameTicks));
}

AudioShare::AudioShare(Source source, codec_opus::Encoder encoder)
    : frame_(codec_opus::Encoder::kFrameSamples),
      packet_(kPacketBytes),
      source_(std::move(source)),
      encoder_(std::move(encoder)) {}

std::expected<AudioShare, std::string> AudioShare::start(bool synthetic, std::optional<std::string> device,
                                                         const audiocap::Env& env) {
  std::optional<Source> source;
  if (synthetic) {
    source.emplace(std::in_place_type<audiocap::Tone>, env.clock ? *env.clock : base::SteadyClock::instance(),
                   env.wall_clock);
  } else {
    audiocap::Env with_picker = env;
    if (!with_picker.picked) with_picker.picked = picked_content;
    auto loopback = audiocap::Loopback::start_with(std::move(device), with_picker);
    if (!loopback) return std::unexpected(loopback.error().to_string());
    source.emplace(std::in_place_type<audiocap::Loopback>, std::move(*loopback));
  }
  auto encoder = codec_opus::Encoder::create(kBitrateKbps, kComplexity, kLossPercent);
  if (!encoder) return std::unexpected(encoder.error().to_string());
  return AudioShare(std::move(*source), std::move(*encoder));
}

AudioShare::Step AudioShare::next(bool sending, Packet& packet) {
  const auto captured = std::visit([&](auto& s) { return s.read_frame(frame_); }, source_);
  if (!captured) return Step::None;
  ++counters_.captured;
  // Paused: the frame is dropped and the clocks stay, so the first frame after resuming jumps ahead.
  if (!sending) return Step::Skipped;

  if (!base_time_) base_time_ = *captured;
  rtp_time_ = rtp_time_for(rtp_time_, *base_time_, *captured, origin_);
  last_capture_ = *captured;

  const auto encoded = encoder_.encode(frame_, packet_);
  if (!encoded || *encoded < kMinPacketBytes) return Step::Skipped;
  packet.data = std::span<const uint8_t>(packet_.data(), *encoded);
  packet.rtp_time = *rtp_time_;
  packet.capture_time = *captured;
  return Step::Ready;
}

std::optional<StreamClock> AudioShare::clock() const {
  if (!rtp_time_) return std::nullopt;
  return StreamClock{*rtp_time_, last_capture_};
}

void AudioShare::go_on_from(const StreamClock& previous) {
  // The previous frame becomes this share's base: the next frame lands the capture time between
  // them further on, and rtp_time_for keeps it at least a frame past the previous time.
  rtp_time_ = previous.rtp_time;
  origin_ = previous.rtp_time;
  base_time_ = previous.capture_time;
  last_capture_ = previous.capture_time;
}

void AudioShare::note_sent(std::size_t bytes) {
  ++counters_.sent;
  counters_.bytes += bytes;
}

Counters AudioShare::take_counters() {
  const Counters out = counters_;
  counters_ = {};
  return out;
}

std::string AudioShare::source_name() const {
  if (const auto* loopback = std::get_if<audiocap::Loopback>(&source_)) return loopback->description();
  return "test tone";
}

std::optional<std::string> AudioShare::diagnostics() const {
  if (const auto* loopback = std::get_if<audiocap::Loopback>(&source_)) return loopback->diagnostics();
  return std::nullopt;
}

bool AudioShare::device_missing() const {
  const auto* loopback = std::get_if<audiocap::Loopback>(&source_);
  return loopback && loopback->absent_or_stopped();
}

}  // namespace quorvelin::client::audio

#pragma once
// The media sender: a send-only WebRTC session on our own UDP socket. It makes the offer, applies
// the room's answer, hands frames and sound to the stack, paces video and reports the few events
// the share engine acts on.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/media_types/codec.h"
#include "quorvelin/rtc/ice.h"
#include "quorvelin/transport/error.h"
#include "quorvelin/transport/media_socket.h"

namespace quorvelin::transport::send {

using media_types::VideoCodec;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::uint64_t kDropSeed = 0x2545F4914F6CDD1D;
inline constexpr std::size_t kReceiveBuffer = 2000;
inline constexpr std::size_t kDropMinSize = 200;
// How long the room may leave consent checks unanswered before the media connection is lost for
// good (RFC 7675: consent, once expired, does not come back without an ICE restart).
inline constexpr auto kConsentLifetime = rtc::IceAgent::kConsentLifetime;

class SendEvent {
 public:
  enum class Kind { Connected, KeyframeRequest, Disconnected };
  static SendEvent connected() { return SendEvent(Kind::Connected, 0); }
  static SendEvent keyframe_request(std::size_t track) { return SendEvent(Kind::KeyframeRequest, track); }
  // Consent to send has expired: final for this session's media connection.
  static SendEvent disconnected() { return SendEvent(Kind::Disconnected, 0); }
  Kind kind() const { return kind_; }
  // The video line of a KeyframeRequest (0 = first).
  std::size_t track() const { return track_; }
  std::string debug() const;
  bool operator==(const SendEvent&) const = default;

 private:
  SendEvent(Kind k, std::size_t t) : kind_(k), track_(t) {}
  Kind kind_;
  std::size_t track_;
};

// The loss simulation: whether to drop `packet`, advancing `state` (xorshift64 13/7/17) for every
// packet it considers. Packets under 200 bytes always pass, and so do DTLS records, so that a high
// drop rate cannot keep the media connection from ever being made.
bool drop_test(double drop_pct, std::uint64_t& state, std::span<const std::uint8_t> packet);

// The sender's running counts, from creation or from the last take_counters().
struct Counters {
  std::uint64_t video_frames = 0;
  std::uint64_t video_bytes = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t retransmits = 0;
  std::uint64_t keyframe_requests = 0;
  std::uint64_t requests_ignored = 0;
  std::uint64_t packets_dropped = 0;
  std::uint64_t audio_packets = 0;
  std::uint64_t audio_bytes = 0;
  bool operator==(const Counters&) const = default;
};

class Sender {
 public:
  // `clock` must outlive the sender.
  static std::expected<Sender, Error> with_media(const IpAddr& room, std::span<const VideoCodec> codecs,
                                                 std::size_t tracks, bool audio,
                                                 base::Clock& clock = base::SteadyClock::instance());
  Sender(Sender&&) noexcept;
  Sender& operator=(Sender&&) noexcept;
  ~Sender();

  // Applies the room's answer (once) and returns the codec chosen from it.
  std::expected<VideoCodec, Error> accept_answer(std::string_view answer);

  // One encoded frame for video line `track`. True when it was handed to the stack to go out; false
  // when it was dropped (no media connection, consent to send gone, no such line, no codec yet), in
  // which case nothing counts it as sent.
  std::expected<bool, Error> write_track(std::size_t track, std::span<const std::uint8_t> data, bool keyframe,
                                         WallTime capture_time);
  // One Opus packet; `rtp_time` on the 48 kHz clock (the low 32 bits travel). True and false as for
  // write_track.
  std::expected<bool, Error> write_audio(std::span<const std::uint8_t> data, std::uint64_t rtp_time,
                                         WallTime capture_time);
  // Drives socket, timers and pacer until an event is appended to `events` or `deadline` passed;
  // always at least one turn. Each turn sleeps on the socket (a precise wait, not a receive
  // time-out) until a datagram, the deadline, the stack's next timer or the next paced packet's
  // slot, and at least 1 ms.
  std::expected<void, Error> run_until(base::Instant deadline, std::vector<SendEvent>& events);

  // The loss simulation: drop `pct` percent of the larger packets from now on, in the pattern of
  // the generator's fixed seed, with the drop count starting again from zero.
  void simulate_loss(double pct);

  // The counts so far; take_counters() also starts them again from zero.
  const Counters& counters() const;
  Counters take_counters();

  const std::string& offer() const;
  const SocketAddr& local() const;
  // The media connection stands.
  bool connected() const;
  // Chosen by accept_answer; once set, video may be written.
  std::optional<VideoCodec> codec() const;
  // The answer took the sound line and an Opus payload type was found.
  bool audio_accepted() const;

 private:
  friend struct SenderProbe;  // tests look inside (send_probe.h)
  struct State;
  explicit Sender(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace quorvelin::transport::send

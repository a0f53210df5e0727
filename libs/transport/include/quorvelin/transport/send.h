#pragma once
// The media sender: a send-only WebRTC session on our own UDP socket. It makes the offer, applies
// the room's answer, hands frames and sound to the stack, paces video and reports the few events
// the share engine acts on.
#include <array>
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
#include "quorvelin/rtc/rtc.h"
#include "quorvelin/transport/error.h"
#include "quorvelin/transport/pacer.h"
#include "quorvelin/transport/transport.h"

namespace quorvelin::transport::send {

using media_types::VideoCodec;
using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::uint64_t kDropSeed = 0x2545F4914F6CDD1D;
inline constexpr std::size_t kReceiveBuffer = 2000;
inline constexpr std::size_t kDropMinSize = 200;

class SendEvent {
 public:
  enum class Kind { Connected, KeyframeRequest, Disconnected };
  static SendEvent connected() { return SendEvent(Kind::Connected, 0); }
  static SendEvent keyframe_request(std::size_t track) { return SendEvent(Kind::KeyframeRequest, track); }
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

  // Takes everything the stack has to output.
  std::expected<void, Error> drain();
  // Sends the paced packets that are due.
  void flush();

  // The loss simulation: drop `pct` percent of the larger packets from now on, in the pattern of
  // the generator's fixed seed, with the drop count starting again from zero.
  void simulate_loss(double pct);

  // The counts so far; take_counters() also starts them again from zero.
  const Counters& counters() const { return counters_; }
  Counters take_counters() { return std::exchange(counters_, Counters{}); }

  const std::string& offer() const { return offer_; }
  const SocketAddr& local() const { return local_; }
  // The media socket, for checks on how it was opened.
  int socket_fd() const { return socket_.fd(); }
  // The media connection stands.
  bool connected() const { return connected_; }
  // The offer still waits for its answer.
  bool offer_pending() const { return pending_offer_.has_value(); }
  // Chosen by accept_answer; once set, video may be written.
  std::optional<VideoCodec> codec() const { return codec_; }
  std::uint8_t video_pt() const { return video_pt_; }
  std::optional<std::uint8_t> rtx_pt() const { return rtx_pt_; }
  // The answer took the sound line and an Opus payload type was found.
  bool audio_accepted() const { return audio_accepted_; }
  std::uint8_t audio_pt() const { return audio_pt_; }
  // One media identifier per video line, in track order; the sound line's when sound was asked for.
  const std::vector<std::string>& mids() const { return mids_; }
  const std::optional<std::string>& audio_mid() const { return audio_mid_; }
  std::size_t video_lines() const { return mids_.size(); }
  // Origin of the video RTP clock.
  base::Instant started() const { return started_; }
  // The last keyframe written on `track` still has packets waiting in the pacer: a keyframe request
  // now is answered by it. Once its last packet has left, a request is passed on.
  bool keyframe_in_flight(std::size_t track) const {
    const auto& mark = keyframe_mark_.at(track);
    return mark && pacer_.video_left() < *mark;
  }

  rtc::Rtc& session() { return *rtc_; }
  const rtc::Rtc& session() const { return *rtc_; }
  // The pacer, for driving the loop with packets that did not come from the stack.
  pacer::Pacer& pacer() { return pacer_; }
  const pacer::Pacer& pacer() const { return pacer_; }

 private:
  Sender(base::Clock& clock, base::Instant now);
  void send_packet(std::span<const std::uint8_t> packet, const SocketAddr& destination);

  SocketAddr local_;
  UdpSocket socket_;
  std::unique_ptr<rtc::Rtc> rtc_;
  std::string offer_;
  std::optional<rtc::PendingOffer> pending_offer_;
  std::vector<std::string> mids_;
  std::optional<std::string> audio_mid_;
  std::vector<VideoCodec> codecs_;
  std::optional<VideoCodec> codec_;
  std::uint8_t video_pt_ = 0;
  std::optional<std::uint8_t> rtx_pt_;
  bool audio_accepted_ = false;
  std::uint8_t audio_pt_ = 0;
  bool connected_ = false;
  base::Instant started_;
  base::Instant timeout_;
  // Per video line: the pacer's video_queued() once the last keyframe was queued.
  std::vector<std::optional<std::uint64_t>> keyframe_mark_;
  pacer::Pacer pacer_;
  std::vector<rtc::Event> events_;
  std::vector<std::uint8_t> buffer_;
  double drop_pct_ = 0.0;
  std::uint64_t drop_state_ = kDropSeed;
  Counters counters_;
  base::Clock* clock_;
};

}  // namespace quorvelin::transport::send

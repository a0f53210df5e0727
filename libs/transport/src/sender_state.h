#pragma once
// The media sender's state, and the parts of its loop that work on it alone.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvelin/rtc/rtc.h"
#include "quorvelin/transport/pacer.h"
#include "quorvelin/transport/send.h"

namespace quorvelin::transport::send {

struct Sender::State {
  State(base::Clock& clock, base::Instant now)
      : started(now), timeout(now), pacer(now), buffer(kReceiveBuffer), clock(&clock) {}

  // Sends one datagram now, unless the loss simulation drops it.
  void send_packet(std::span<const std::uint8_t> packet, const SocketAddr& destination);
  // Takes everything the stack has to output: datagrams go to the pacer or out at once.
  std::expected<void, Error> drain();
  // Sends the paced packets that are due, and gives their buffers back to the stack.
  void flush();
  // The last keyframe written on `track` still has packets waiting in the pacer: a keyframe request
  // now is answered by it. Once its last packet has left, a request is passed on.
  bool keyframe_in_flight(std::size_t track) const {
    const auto& mark = keyframe_mark.at(track);
    return mark && pacer.video_left() < *mark;
  }

  SocketAddr local;
  UdpSocket socket;
  std::unique_ptr<rtc::Rtc> rtc;
  std::string offer;
  std::optional<rtc::PendingOffer> pending_offer;
  // One media identifier per video line, in track order; the sound line's when sound was asked for.
  std::vector<std::string> mids;
  std::optional<std::string> audio_mid;
  std::vector<VideoCodec> codecs;
  std::optional<VideoCodec> codec;
  std::uint8_t video_pt = 0;
  std::optional<std::uint8_t> rtx_pt;
  bool audio_accepted = false;
  std::uint8_t audio_pt = 0;
  bool connected = false;
  // Origin of the video RTP clock.
  base::Instant started;
  base::Instant timeout;
  // Per video line: the pacer's video_queued() once the last keyframe was queued.
  std::vector<std::optional<std::uint64_t>> keyframe_mark;
  pacer::Pacer pacer;
  std::vector<rtc::Event> events;
  std::vector<std::uint8_t> buffer;
  double drop_pct = 0.0;
  std::uint64_t drop_state = kDropSeed;
  Counters counters;
  base::Clock* clock;
};

}  // namespace quorvelin::transport::send

#pragma once
// For tests, fuzzers and benchmarks: a look inside the media sender, and its loop driven with
// packets that did not come from the stack. Not for the engine.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorvelin/rtc/rtc.h"
#include "quorvelin/transport/pacer.h"
#include "quorvelin/transport/send.h"

namespace quorvelin::transport::send {

struct SenderProbe {
  static rtc::Rtc& session(Sender& s);
  static pacer::Pacer& pacer(Sender& s);
  static const pacer::Pacer& pacer(const Sender& s);
  // The media socket, for checks on how it was opened.
  static int socket_fd(const Sender& s);
  // The offer still waits for its answer.
  static bool offer_pending(const Sender& s);
  static std::uint8_t video_pt(const Sender& s);
  static std::optional<std::uint8_t> rtx_pt(const Sender& s);
  static std::uint8_t audio_pt(const Sender& s);
  // One media identifier per video line, in track order; the sound line's when sound was asked for.
  static const std::vector<std::string>& mids(const Sender& s);
  static const std::optional<std::string>& audio_mid(const Sender& s);
  static std::size_t video_lines(const Sender& s);
  // Origin of the video RTP clock.
  static base::Instant started(const Sender& s);
  // The last keyframe written on `track` still has packets waiting in the pacer.
  static bool keyframe_in_flight(const Sender& s, std::size_t track);
  // Takes everything the stack has to output.
  static std::expected<void, Error> drain(Sender& s);
};

}  // namespace quorvelin::transport::send

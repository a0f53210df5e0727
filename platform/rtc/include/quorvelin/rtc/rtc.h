#pragma once
// The sans-IO WebRTC session: no sockets, threads or clocks inside. The owner feeds it received
// datagrams (handle_receive) and timer ticks (handle_timeout) with an explicit `now`, and drains
// poll_output() for datagrams to send, events, and finally the instant of the next timer.
//
// Offerer: configure codecs, add a local candidate and media lines, apply_changes() for the offer,
// accept_answer() with the peer's answer; then write frames through writer(mid).
// Answerer: accept_offer() gives the answer; received media comes out as MediaData events.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quorvelin/base/clock.h"
#include "quorvelin/rtc/dtls.h"
#include "quorvelin/rtc/ice.h"
#include "quorvelin/rtc/net.h"
#include "quorvelin/rtc/sdp.h"
#include "quorvelin/rtc/srtp.h"
#include "quorvelin/rtp/error.h"

namespace quorvelin::rtc {

// The error of the layer a session failure came from, when it came from one.
using RtcCause = std::variant<std::monostate, sdp::SdpError, IceError, DtlsError, SrtpError, rtp::Error>;

// Why a session operation failed. Variants in order: IceBadCandidate, Sdp, Negotiation, Dtls,
// Srtp, Rtp, UnknownPayloadType, NoSuchMedia. A failure of a layer keeps that layer's error as
// its cause; the kind and the display text follow from it.
class RtcError {
 public:
  enum class Kind { IceBadCandidate, Sdp, Negotiation, Dtls, Srtp, Rtp, UnknownPayloadType, NoSuchMedia };
  RtcError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  explicit RtcError(sdp::SdpError cause);
  explicit RtcError(IceError cause);
  explicit RtcError(DtlsError cause);
  explicit RtcError(SrtpError cause);
  explicit RtcError(rtp::Error cause);
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const RtcCause& cause() const { return cause_; }
  std::string to_string() const;
  std::string debug() const;

 private:
  Kind kind_;
  std::string detail_;
  RtcCause cause_;
};

// Process-wide set-up of the crypto libraries the stack uses (OpenSSL, libsrtp and its crypto
// backend); once per process, later calls cost a check. Sessions also call it themselves, but a
// program should call it from its main thread first: that start-up is thousands of small
// allocations, and on a thread without a malloc arena of its own (none can be reserved under an
// address-space limit) each one becomes a system call.
void init();

enum class MediaKind { Audio, Video };

inline constexpr std::string_view kAbsCaptureTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time";
inline constexpr std::string_view kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr std::string_view kTransportCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
inline constexpr std::string_view kAbsSendTimeUri = "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
inline constexpr std::string_view kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

// The codecs we offer or accept, in the form the SDP carries them ("VP8", "H264", "opus").
struct RtcConfig {
  std::vector<sdp::Codec> video;
  std::optional<sdp::Codec> opus;
  std::vector<sdp::Extmap> extensions;
  // Later sound packets held back while waiting for a missing one.
  std::size_t reorder_audio = 2;
  // The answerer runs a lite ICE agent.
  bool ice_lite = false;
  // Largest RTP packet we write (before SRTP), header included.
  std::size_t mtu = 1200;

  // VP8 96/97 and H.264 98/99 with feedback, Opus 111, and the standard extension map.
  static RtcConfig standard();
  void clear_codecs();
  void enable_opus(bool on);
  // Sets (or moves) an extension to `id`; an extension already at that id gives way.
  void set_extension(int id, std::string_view uri);
  // A video codec with the video feedback (nack, nack pli, ccm fir, transport-cc).
  void add_video_codec(std::uint8_t pt, std::string name, std::string fmtp, std::optional<std::uint8_t> rtx_pt);
};

// What one side agreed for a payload type of a media line: not a codec description (the name and
// clock are ours, the payload types and fmtp the peer's), so it holds only what sending and receiving use.
struct PayloadParams {
  std::string mid;
  MediaKind kind = MediaKind::Video;
  std::uint8_t pt = 0;
  std::optional<std::uint8_t> rtx_pt;
  std::string name;
  std::uint32_t clock_rate = 90000;
  std::string fmtp;
};

struct ExtensionValues {
  std::optional<std::chrono::system_clock::time_point> abs_capture_time;
  std::optional<std::int64_t> abs_capture_clock_offset;
};

// Events.
struct IceStateChange {
  IceConnectionState state;
};
// DTLS finished and SRTP keys are in place (again after a disconnection was mended).
struct Connected {};
struct KeyframeRequest {
  std::string mid;
  bool full_intra = false;  // FIR rather than PLI
};
// One whole frame (video) or packet (sound) that arrived on a receiving line.
struct MediaData {
  std::string mid;
  std::uint8_t pt = 0;
  std::uint32_t rtp_time = 0;
  std::vector<std::uint8_t> data;
  bool keyframe = false;
  bool follows_loss = false;
  std::optional<std::chrono::system_clock::time_point> abs_capture_time;
};
using Event = std::variant<IceStateChange, Connected, KeyframeRequest, MediaData>;

// One of: a datagram to send, an event, or when to call handle_timeout next (the last output of a
// drain).
using Output = std::variant<Transmit, Event, base::Instant>;

// The offer waiting for its answer; taken by accept_answer.
class PendingOffer {
 public:
  PendingOffer(PendingOffer&&) = default;
  PendingOffer& operator=(PendingOffer&&) = default;

 private:
  friend class Rtc;
  explicit PendingOffer(std::uint64_t id) : id_(id) {}
  std::uint64_t id_;
};

struct SessionStats {
  std::uint64_t rtp_sent = 0;
  std::uint64_t rtx_sent = 0;
  std::uint64_t rtcp_sent = 0;
  std::uint64_t rtp_received = 0;
  std::uint64_t rtx_received = 0;
  std::uint64_t nacks_sent = 0;
  std::uint64_t nacks_received = 0;
  std::uint64_t dropped = 0;  // datagrams that did not classify, parse or authenticate
  std::uint64_t rtx_suppressed = 0;  // requested packets not resent: resent within the last round trip
};

// The session's life. Connecting: negotiated, no media path yet (or lost again with the ICE pair);
// Connected: DTLS done, SRTP keyed and ICE connected, so media flows; Closed is final.
enum class SessionState { New, Connecting, Connected, Closed };

class Writer;

class Rtc {
 public:
  // `wall_now` is the wall-clock time at `now`: the session reads no clock of its own, and derives
  // the wall-clock times it sends (NTP in reports, send times) from the two.
  static std::expected<std::unique_ptr<Rtc>, RtcError> create(RtcConfig config, base::Instant now,
                                                              std::chrono::system_clock::time_point wall_now);
  ~Rtc();
  Rtc(const Rtc&) = delete;
  Rtc& operator=(const Rtc&) = delete;

  // Our host candidate (one UDP socket). Unusable addresses: IceBadCandidate "invalid ip {}".
  std::expected<void, RtcError> add_local_candidate(SocketAddr address);

  // --- offerer ---
  // A media line for the next offer; returns its media identifier.
  std::string add_media(MediaKind kind, sdp::Direction direction);
  // The offer for the lines added so far; nullopt when there is nothing to offer.
  std::optional<std::pair<std::string, PendingOffer>> apply_changes();
  std::expected<void, RtcError> accept_answer(PendingOffer pending, const sdp::Session& answer);

  // --- answerer ---
  // Answers an offer: accepts each audio/video line it has a codec for, receiving only.
  std::expected<std::string, RtcError> accept_offer(const sdp::Session& offer);
  // Asks the sender of a receiving line for a keyframe: a PLI, or a FIR when full_intra.
  void request_keyframe(std::string_view mid, bool full_intra = false);

  // --- both ---
  const std::vector<PayloadParams>& payload_params() const;
  // A writer for a sending line once negotiated; nullopt for an unknown mid or a closed session.
  std::optional<Writer> writer(std::string_view mid);

  std::expected<void, RtcError> handle_receive(base::Instant now, SocketAddr source, SocketAddr destination,
                                               std::span<const std::uint8_t> datagram);
  std::expected<void, RtcError> handle_timeout(base::Instant now);
  Output poll_output();
  // The contents of a polled Transmit once it has been sent: media packets are written into them
  // again, so a steady stream allocates nothing. Optional; anything not given back is freed.
  void recycle(std::vector<std::uint8_t> buffer);

  SessionState state() const;
  bool connected() const { return state() == SessionState::Connected; }
  // Media written at `now` would leave: connected, keyed, and consent to send holds.
  bool can_send(base::Instant now) const;
  const std::string& local_fingerprint() const;
  const SessionStats& stats() const;
  const IceAgent& ice() const;
  // The SRTP keys DTLS exported, once it has connected; lets a test or fuzzer play the peer.
  std::optional<SrtpKeys> srtp_keys() const;
  // Ends the session: nothing more is sent.
  void close();
  bool is_alive() const { return state() != SessionState::Closed; }

 private:
  friend class Writer;
  friend struct RtcProbe;
  // The session's state and the work behind the calls above; only the stack's own files see inside.
  struct Impl;
  Rtc();
  std::unique_ptr<Impl> impl_;
};

class Writer {
 public:
  // One frame (video, Annex B for H.264) or one Opus packet. `sent_at` is the time it is sent.
  std::expected<void, RtcError> write(std::uint8_t pt, base::Instant sent_at, std::uint32_t rtp_time,
                                      std::span<const std::uint8_t> data, const ExtensionValues& ext = {});

 private:
  friend class Rtc;
  Writer(Rtc& rtc, std::size_t line) : rtc_(&rtc), line_(line) {}
  Rtc* rtc_;
  std::size_t line_;
};

}  // namespace quorvelin::rtc

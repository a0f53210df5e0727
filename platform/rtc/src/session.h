#pragma once
// The session's own state, shared by the files that each do one of its jobs: negotiation
// (negotiate.cpp), sending (send.cpp), receiving and feedback (receive.cpp) and the glue that
// moves datagrams, timers and events between the layers (rtc.cpp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nack_tracker.h"
#include "packet_buffers.h"
#include "quorvelin/base/ascii.h"
#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/srtp.h"
#include "quorvelin/rtp/depacketizer.h"
#include "quorvelin/rtp/h264.h"
#include "quorvelin/rtp/packet.h"
#include "quorvelin/rtp/receive_stats.h"
#include "quorvelin/rtp/rtcp.h"
#include "quorvelin/rtp/vp8.h"
#include "resend_history.h"
#include "transmit_queue.h"

namespace quorvelin::rtc {

constexpr auto kReportInterval = std::chrono::seconds(1);

std::uint32_t random_u32();

inline std::string_view kind_word(MediaKind k) { return k == MediaKind::Audio ? "audio" : "video"; }

// One media line (m= section) and the streams it sends or receives.
struct Line {
  std::string mid;
  MediaKind kind = MediaKind::Video;
  sdp::Direction direction = sdp::Direction::SendOnly;
  std::size_t index = 0;
  bool offered = false;
  bool accepted = false;
  std::vector<PayloadParams> params;
  // Extension ids agreed with the peer (0: not agreed).
  int abs_capture_id = 0, mid_id = 0, transport_cc_id = 0, abs_send_time_id = 0;

  // Sending.
  std::uint32_t ssrc = random_u32();
  std::uint32_t rtx_ssrc = random_u32();
  std::uint16_t seq = static_cast<std::uint16_t>(random_u32());
  std::uint16_t rtx_seq = static_cast<std::uint16_t>(random_u32());
  rtp::vp8::Packetizer vp8{static_cast<std::uint16_t>(random_u32() & 0x7FFF)};
  rtp::h264::Packetizer h264;
  ResendHistory history;
  std::uint32_t packets = 0, octets = 0;
  bool sent_any = false;
  std::uint32_t last_rtp = 0;
  std::uint32_t clock_rate = 90000;
  base::Instant last_rtp_at{};  // when last_rtp was sent

  // Receiving.
  std::optional<std::uint32_t> remote_ssrc, remote_rtx_ssrc;
  std::unique_ptr<rtp::Depacketizer> depacketizer;
  std::uint8_t depacketizer_pt = 0;
  rtp::SequenceUnwrapper unwrapper;
  // Loss, jitter and the last sender report of the stream, for our report blocks about it.
  std::optional<rtp::rtcp::ReceiveStatistics> reception;
  NackTracker losses;
  std::uint8_t fir_seq = 0;
  // Sound waiting for an earlier packet, by extended sequence number.
  std::map<std::int64_t, MediaData> audio_held;
  std::optional<std::int64_t> next_audio;
  // Capture times by RTP time: only a frame's first packet carries one.
  std::map<std::uint32_t, std::chrono::system_clock::time_point> capture_times;

  bool sends() const { return direction == sdp::Direction::SendOnly || direction == sdp::Direction::SendRecv; }
  bool receives() const { return direction == sdp::Direction::RecvOnly || direction == sdp::Direction::SendRecv; }
  const PayloadParams* by_pt(std::uint8_t pt) const {
    for (const auto& p : params)
      if (p.pt == pt) return &p;
    return nullptr;
  }
  const PayloadParams* by_rtx_pt(std::uint8_t pt) const {
    for (const auto& p : params)
      if (p.rtx_pt == pt) return &p;
    return nullptr;
  }
};

struct Rtc::Impl {
  RtcConfig config;
  Certificate cert;
  std::string cname;
  SessionState state = SessionState::New;
  SessionStats stats;
  // What the lines agreed, once negotiated.
  std::vector<PayloadParams> negotiated;

  // Negotiation.
  std::optional<SocketAddr> local;
  sdp::Candidate local_candidate;
  std::vector<Line> lines;
  std::uint64_t next_pending = 1;
  std::optional<std::uint64_t> pending;

  // The layers below.
  std::optional<IceAgent> ice;
  std::unique_ptr<Dtls> dtls;
  std::unique_ptr<SrtpSession> srtp;
  // Why the session closed while its layers were being pumped (SRTP could not be keyed), until the
  // caller of the operation that found it is told.
  std::optional<RtcError> failure;

  // Output waiting to be polled; DTLS waits for a selected pair to go out on.
  TransmitQueue out;
  std::deque<Transmit> dtls_waiting;
  std::deque<Event> events;

  // Time: the latest instant seen, and the wall clock at a known instant.
  base::Instant now{};
  base::Instant anchor{};
  std::chrono::system_clock::time_point anchor_wall{};
  std::optional<base::Instant> next_report;

  std::uint16_t transport_seq = 0;
  // Outgoing RTP packets are written into these and come back through recycle().
  PacketBuffers buffers;
  // Round trip from the peer's reports on what we sent.
  std::optional<base::Duration> rtt;

  std::chrono::system_clock::time_point wall(base::Instant t) const {
    return anchor_wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - anchor);
  }

  // The session (rtc.cpp).
  void set_state(SessionState next);
  void close();
  void pump_components(base::Instant now);
  // The failure found while pumping, once; nothing when there was none.
  std::expected<void, RtcError> take_failure();
  Line* line_by_mid(std::string_view mid);

  // Negotiation (negotiate.cpp).
  Line answering_line(const sdp::Media& om, std::size_t i) const;
  sdp::Media answer_codecs(const sdp::Media& om, Line& line) const;
  void accept_section(const sdp::Session& offer, const sdp::Media& om, Line& line, sdp::Media& am) const;
  std::expected<void, RtcError> start_transport(const sdp::Session& remote, bool we_offered);

  // Sending (send.cpp).
  bool can_send(base::Instant now) const;
  std::expected<void, RtcError> write(std::size_t line, std::uint8_t pt, base::Instant sent_at, std::uint32_t rtp_time,
                                      std::span<const std::uint8_t> data, const ExtensionValues& ext);
  void send_rtp(Line& line, std::vector<std::uint8_t> plain, bool rtx);
  void send_rtcp(std::vector<std::uint8_t> plain);
  void retransmit(std::uint32_t media_ssrc, std::uint16_t seq);

  // Receiving and feedback (receive.cpp).
  // A received packet as its stream sent it first: a retransmission turned back into the original.
  struct Original {
    rtp::PacketView view;
    bool retransmission = false;
  };
  void on_rtp(base::Instant now, std::vector<std::uint8_t> packet);
  Line* receiving_line(const rtp::PacketView& view);
  std::optional<Original> original_of(Line& line, std::vector<std::uint8_t>& packet, const rtp::PacketView& view);
  void deliver_audio(Line& line, const rtp::PacketView& view,
                     std::optional<std::chrono::system_clock::time_point> capture);
  void deliver_video(base::Instant now, Line& line, const rtp::PacketView& view,
                     std::optional<std::chrono::system_clock::time_point> capture);
  // Our report block about what a line receives; an empty one before anything arrived.
  rtp::rtcp::ReportBlock report_block(base::Instant now, Line& line);
  void on_rtcp(base::Instant now, std::vector<std::uint8_t> packet);
  void send_reports(base::Instant now);
  void send_nacks(base::Instant now);
  void update_rtt(base::Instant now, std::span<const rtp::rtcp::ReportBlock> blocks);
};

}  // namespace quorvelin::rtc

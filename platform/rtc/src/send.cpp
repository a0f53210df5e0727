// Sending: a frame or sound packet is packetised straight into a buffer with room for the SRTP
// trailer, given its header extensions, kept (as plaintext) for resending and protected in place;
// the buffer then moves on, uncopied, to the caller. RTCP goes out the same way. A resend answers a
// NACK from the history, protected afresh in a buffer of its own.
#include <algorithm>
#include <cstring>

#include "quorvelin/rtp/opus.h"
#include "quorvelin/rtp/rtx.h"
#include "session.h"

namespace quorvelin::rtc {
namespace {

enum class Packetization { Vp8, H264, Opus };

std::optional<Packetization> packetization_for(std::string_view codec) {
  if (base::ascii_iequals(codec, "VP8")) return Packetization::Vp8;
  if (base::ascii_iequals(codec, "H264")) return Packetization::H264;
  if (base::ascii_iequals(codec, "opus")) return Packetization::Opus;
  return std::nullopt;
}

// The header extensions a line puts on the packets of one frame (or sound packet).
struct FrameExtensions {
  std::optional<rtp::Extension> mid;
  std::optional<rtp::Extension> capture;  // on the frame's first packet only
  std::uint8_t transport_cc_id = 0;
  std::optional<rtp::Extension> send_time;

  FrameExtensions(const Line& l, const ExtensionValues& ext, std::chrono::system_clock::time_point sent_at) {
    if (l.abs_capture_id && ext.abs_capture_time) {
      rtp::AbsCaptureTime v{rtp::to_ntp(*ext.abs_capture_time), ext.abs_capture_clock_offset};
      capture = rtp::abs_capture_time_extension(static_cast<std::uint8_t>(l.abs_capture_id), v);
    }
    if (l.mid_id && !l.mid.empty() && l.mid.size() <= rtp::kMaxExtensionSize) {
      rtp::Extension e;
      e.id = static_cast<std::uint8_t>(l.mid_id);
      e.size = static_cast<std::uint8_t>(l.mid.size());
      std::copy(l.mid.begin(), l.mid.end(), e.data.begin());
      mid = e;
    }
    transport_cc_id = static_cast<std::uint8_t>(l.transport_cc_id);
    if (l.abs_send_time_id) {
      // 6.18 fixed-point seconds: the middle 24 bits of the NTP time.
      const auto v = static_cast<std::uint32_t>((rtp::to_ntp(sent_at) >> 14) & 0xFFFFFF);
      rtp::Extension e;
      e.id = static_cast<std::uint8_t>(l.abs_send_time_id);
      e.size = 3;
      e.data[0] = static_cast<std::uint8_t>(v >> 16);
      e.data[1] = static_cast<std::uint8_t>(v >> 8);
      e.data[2] = static_cast<std::uint8_t>(v);
      send_time = e;
    }
  }

  void add_to(rtp::Header& h, bool first, std::uint16_t transport_seq) const {
    h.extension_count = 0;
    if (mid) h.add_extension(*mid);
    if (capture && first) h.add_extension(*capture);
    if (transport_cc_id) h.add_extension(rtp::transport_sequence_extension(transport_cc_id, transport_seq));
    if (send_time) h.add_extension(*send_time);
  }
};

std::expected<void, RtcError> start_frame(Line& l, Packetization how, std::span<const std::uint8_t> data,
                                          std::size_t max_payload) {
  std::expected<void, rtp::Error> r;
  if (how == Packetization::Vp8) r = l.vp8.start(data, max_payload);
  else if (how == Packetization::H264) r = l.h264.start(data, max_payload);
  if (!r) return std::unexpected(RtcError(r.error()));
  return {};
}

// The next payload of the frame written into `area`; none once the frame is done. A sound packet
// is one payload.
std::expected<std::optional<rtp::Payload>, RtcError> next_payload(Line& l, Packetization how, bool first,
                                                                  std::span<const std::uint8_t> data,
                                                                  std::size_t max_payload,
                                                                  std::span<std::uint8_t> area) {
  if (how == Packetization::Vp8) return l.vp8.next(area);
  if (how == Packetization::H264) return l.h264.next(area);
  if (!first) return std::nullopt;
  auto r = rtp::opus::packetize(data, max_payload, area);
  if (!r) return std::unexpected(RtcError(r.error()));
  return rtp::Payload{r->size, true};
}

// Writes the header before the payload already in `packet`, trims it to the packet and keeps a
// plaintext copy of video for resending.
std::expected<void, RtcError> finish(Line& l, Packetization how, rtp::Header& h, rtp::Payload payload,
                                     std::vector<std::uint8_t>& packet) {
  // Sound packets carry the marker only at the start of a talk spurt; we send continuously.
  h.marker = how == Packetization::Opus ? false : payload.marker;
  h.sequence = l.seq++;
  auto len = rtp::finish_packet(h, packet, payload.size);
  if (!len) return std::unexpected(RtcError(len.error()));
  packet.resize(*len);
  if (l.kind == MediaKind::Video) l.history.store(h.sequence, packet);
  l.packets += 1;
  l.octets += static_cast<std::uint32_t>(payload.size);
  return {};
}

}  // namespace

std::optional<Writer> Rtc::writer(std::string_view mid) {
  if (impl_->state == SessionState::Closed) return std::nullopt;
  Line* l = impl_->line_by_mid(mid);
  if (!l || !l->accepted || !l->sends()) return std::nullopt;
  return Writer(*this, l->index);
}

std::expected<void, RtcError> Writer::write(std::uint8_t pt, base::Instant sent_at, std::uint32_t rtp_time,
                                            std::span<const std::uint8_t> data, const ExtensionValues& ext) {
  return rtc_->impl_->write(line_, pt, sent_at, rtp_time, data, ext);
}

std::expected<void, RtcError> Rtc::Impl::write(std::size_t index, std::uint8_t pt, base::Instant sent_at,
                                               std::uint32_t rtp_time, std::span<const std::uint8_t> data,
                                               const ExtensionValues& ext) {
  Impl& s = *this;
  if (s.state == SessionState::Closed) return {};
  if (sent_at > s.now) s.now = sent_at;
  Line& l = s.lines.at(index);
  const PayloadParams* p = l.by_pt(pt);
  if (!p) return std::unexpected(RtcError(RtcError::Kind::UnknownPayloadType, std::to_string(pt)));
  // Nothing could leave: the frame is not packetised, so it takes no sequence numbers the receiver
  // would then miss and ask for.
  if (data.empty() || !can_send(s.now)) return {};
  const auto how = packetization_for(p->name);
  if (!how) return std::unexpected(RtcError(RtcError::Kind::UnknownPayloadType, std::to_string(pt)));

  rtp::Header h;
  h.payload_type = pt;
  h.timestamp = rtp_time;
  h.ssrc = l.ssrc;
  const FrameExtensions extensions(l, ext, s.wall(s.now));
  // Room for the largest header this line writes: every extension present.
  rtp::Header widest = h;
  extensions.add_to(widest, true, s.transport_seq);
  const std::size_t max_payload = s.config.mtu - widest.size();
  if (auto r = start_frame(l, *how, data, max_payload); !r) return r;

  for (bool first = true;; first = false) {
    rtp::Header hh = h;
    extensions.add_to(hh, first, s.transport_seq);
    const std::size_t hs = hh.size();
    std::vector<std::uint8_t> packet = s.buffers.take(s.config.mtu, SrtpSession::kRtpTrailerRoom);
    auto payload = next_payload(l, *how, first, data, max_payload, std::span(packet).subspan(hs));
    if (!payload || !*payload) {
      s.buffers.give(std::move(packet));
      if (!payload) return std::unexpected(payload.error());
      break;
    }
    if (auto r = finish(l, *how, hh, **payload, packet); !r) return r;
    ++s.transport_seq;
    send_rtp(l, std::move(packet), false);
    if (*how == Packetization::Opus) break;
  }
  l.sent_any = true;
  l.last_rtp = rtp_time;
  l.last_rtp_at = sent_at;
  return {};
}

bool Rtc::Impl::can_send(base::Instant now) const {
  return state == SessionState::Connected && srtp && ice->selected() && ice->consent_valid(now);
}

void Rtc::recycle(std::vector<std::uint8_t> buffer) { impl_->buffers.give(std::move(buffer)); }

// `plain` is protected in place, once: it is a packet's own buffer, never the history's copy.
void Rtc::Impl::send_rtp(Line& line, std::vector<std::uint8_t> plain, bool rtx) {
  auto sel = ice->selected();
  if (!can_send(now) || !srtp->protect_rtp(plain)) {
    buffers.give(std::move(plain));
    return;
  }
  (rtx ? stats.rtx_sent : stats.rtp_sent) += 1;
  const TransmitKind kind = rtx                             ? TransmitKind::Retransmission
                            : line.kind == MediaKind::Audio ? TransmitKind::Audio
                                                            : TransmitKind::Video;
  out.push_back(Transmit{sel->first, sel->second, std::move(plain), kind});
}

void Rtc::Impl::send_rtcp(std::vector<std::uint8_t> plain) {
  auto sel = ice->selected();
  if (!can_send(now)) return;
  if (!srtp->protect_rtcp(plain)) return;
  ++stats.rtcp_sent;
  out.push_back(Transmit{sel->first, sel->second, std::move(plain)});
}

void Rtc::Impl::retransmit(std::uint32_t media_ssrc, std::uint16_t seq) {
  Line* l = nullptr;
  for (auto& x : lines)
    if (x.ssrc == media_ssrc && x.sends()) l = &x;
  if (!l) return;
  auto original = l->history.take(seq, now, rtt);
  if (!original) {
    if (original.error() == ResendHistory::Refusal::RecentlyResent) ++stats.rtx_suppressed;
    return;
  }
  auto view = rtp::parse_packet(*original);
  if (!view) return;
  const PayloadParams* p = l->by_pt(view->payload_type);
  if (!p) return;
  if (!p->rtx_pt) {
    std::vector<std::uint8_t> again = buffers.take(original->size(), SrtpSession::kRtpTrailerRoom);
    std::memcpy(again.data(), original->data(), original->size());
    send_rtp(*l, std::move(again), true);
    return;
  }
  // RTX adds the original sequence number before the payload (RFC 4588).
  std::vector<std::uint8_t> buf = buffers.take(original->size() + 2, SrtpSession::kRtpTrailerRoom);
  auto len = rtp::rtx::write_retransmission(*original, *p->rtx_pt, l->rtx_ssrc, l->rtx_seq, buf);
  if (!len) {
    buffers.give(std::move(buf));
    return;
  }
  ++l->rtx_seq;
  buf.resize(*len);
  send_rtp(*l, std::move(buf), true);
}

}  // namespace quorvelin::rtc

// Sending: a frame or sound packet is packetised, given its header extensions, kept for resending
// and protected with SRTP; RTCP goes out the same way. A resend answers a NACK from the history.
#include <algorithm>

#include "quorvelin/rtp/opus.h"
#include "quorvelin/rtp/rtx.h"
#include "session.h"

namespace quorvelin::rtc {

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

  rtp::Header h;
  h.payload_type = pt;
  h.timestamp = rtp_time;
  h.ssrc = l.ssrc;
  // Room for the largest header this line writes: every extension present.
  rtp::Header widest = h;
  std::optional<rtp::Extension> capture;
  if (l.abs_capture_id && ext.abs_capture_time) {
    rtp::AbsCaptureTime v{rtp::to_ntp(*ext.abs_capture_time), ext.abs_capture_clock_offset};
    capture = rtp::abs_capture_time_extension(static_cast<std::uint8_t>(l.abs_capture_id), v);
  }
  std::optional<rtp::Extension> mid_ext;
  if (l.mid_id && !l.mid.empty() && l.mid.size() <= rtp::kMaxExtensionSize) {
    rtp::Extension e;
    e.id = static_cast<std::uint8_t>(l.mid_id);
    e.size = static_cast<std::uint8_t>(l.mid.size());
    std::copy(l.mid.begin(), l.mid.end(), e.data.begin());
    mid_ext = e;
  }
  auto extensions_for = [&](rtp::Header& hh, bool first) {
    hh.extension_count = 0;
    if (mid_ext) hh.add_extension(*mid_ext);
    if (capture && first) hh.add_extension(*capture);
    if (l.transport_cc_id)
      hh.add_extension(
          rtp::transport_sequence_extension(static_cast<std::uint8_t>(l.transport_cc_id), s.transport_seq));
    if (l.abs_send_time_id) {
      std::uint64_t ntp = rtp::to_ntp(s.wall(s.now));
      std::uint32_t v = static_cast<std::uint32_t>((ntp >> 14) & 0xFFFFFF);
      rtp::Extension e;
      e.id = static_cast<std::uint8_t>(l.abs_send_time_id);
      e.size = 3;
      e.data[0] = static_cast<std::uint8_t>(v >> 16);
      e.data[1] = static_cast<std::uint8_t>(v >> 8);
      e.data[2] = static_cast<std::uint8_t>(v);
      hh.add_extension(e);
    }
  };
  extensions_for(widest, true);
  std::size_t max_payload = s.config.mtu - widest.size();
  std::vector<std::uint8_t>& buf = s.scratch;
  buf.assign(s.config.mtu, 0);

  enum class Kind { Vp8, H264, Opus } kind;
  if (base::ascii_iequals(p->name, "VP8")) kind = Kind::Vp8;
  else if (base::ascii_iequals(p->name, "H264")) kind = Kind::H264;
  else if (base::ascii_iequals(p->name, "opus")) kind = Kind::Opus;
  else return std::unexpected(RtcError(RtcError::Kind::UnknownPayloadType, std::to_string(pt)));

  if (kind == Kind::Vp8) {
    if (auto r = l.vp8.start(data, max_payload); !r) return std::unexpected(RtcError(r.error()));
  } else if (kind == Kind::H264) {
    if (auto r = l.h264.start(data, max_payload); !r) return std::unexpected(RtcError(r.error()));
  }
  bool first = true;
  for (;;) {
    rtp::Header hh = h;
    extensions_for(hh, first);
    std::size_t hs = hh.size();
    std::span<std::uint8_t> payload_area(buf.data() + hs, buf.size() - hs);
    std::optional<rtp::Payload> payload;
    if (kind == Kind::Vp8) payload = l.vp8.next(payload_area);
    else if (kind == Kind::H264) payload = l.h264.next(payload_area);
    else if (first) {
      auto r = rtp::opus::packetize(data, max_payload, payload_area);
      if (!r) return std::unexpected(RtcError(r.error()));
      payload = rtp::Payload{r->size, true};
    }
    if (!payload) break;
    // Sound packets carry the marker only at the start of a talk spurt; we send continuously.
    hh.marker = kind == Kind::Opus ? false : payload->marker;
    hh.sequence = l.seq++;
    auto len = rtp::finish_packet(hh, buf, payload->size);
    if (!len) return std::unexpected(RtcError(len.error()));
    std::vector<std::uint8_t> plain(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*len));
    if (l.kind == MediaKind::Video) {
      l.history.store(hh.sequence, plain);
    }
    l.packets += 1;
    l.octets += static_cast<std::uint32_t>(payload->size);
    ++s.transport_seq;
    send_rtp(l, std::move(plain), false);
    first = false;
    if (kind == Kind::Opus) break;
  }
  l.sent_any = true;
  l.last_rtp = rtp_time;
  l.last_rtp_at = sent_at;
  return {};
}

bool Rtc::Impl::can_send(base::Instant now) const {
  return state == SessionState::Connected && srtp && ice->selected() && ice->consent_valid(now);
}

void Rtc::Impl::send_rtp(Line& line, std::vector<std::uint8_t> plain, bool rtx) {
  auto sel = ice->selected();
  if (!can_send(now)) return;
  if (!srtp->protect_rtp(plain)) return;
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
    send_rtp(*l, std::vector<std::uint8_t>(original->begin(), original->end()), true);
    return;
  }
  std::vector<std::uint8_t> buf(original->size() + 2 + 16);
  auto len = rtp::rtx::write_retransmission(*original, *p->rtx_pt, l->rtx_ssrc, l->rtx_seq, buf);
  if (!len) return;
  ++l->rtx_seq;
  buf.resize(*len);
  send_rtp(*l, std::move(buf), true);
}

}  // namespace quorvelin::rtc

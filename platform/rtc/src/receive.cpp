// Receiving and feedback: RTP in (to whole frames or ordered sound), RTCP in (keyframe requests,
// NACKs, report blocks and the round trip from them), and what we send back: reports, NACKs for
// what is missing, and keyframe requests.
#include <algorithm>
#include <set>

#include "quorvelin/rtp/rtcp.h"
#include "quorvelin/rtp/rtx.h"
#include "session.h"

namespace quorvelin::rtc {

void Rtc::Impl::update_rtt(base::Instant now, std::span<const rtp::rtcp::ReportBlock> blocks) {
  for (const auto& b : blocks) {
    if (b.last_sr == 0) continue;
    bool ours = std::any_of(lines.begin(), lines.end(), [&](const Line& l) { return l.ssrc == b.ssrc && l.sends(); });
    if (!ours) continue;
    // RFC 3550 section 6.4.1, in units of 1/65536 s on our own clock.
    const auto arrival = static_cast<std::uint32_t>(rtp::to_ntp(wall(now)) >> 16);
    const auto units = static_cast<std::int32_t>(arrival - b.last_sr - b.delay_since_last_sr);
    if (units < 0) continue;
    rtt = std::chrono::duration_cast<base::Duration>(std::chrono::microseconds(std::int64_t{units} * 1000000 / 65536));
  }
}

rtp::rtcp::ReportBlock Rtc::Impl::report_block(base::Instant now, Line& line) {
  if (line.reception)
    if (auto b = line.reception->report(*line.remote_ssrc, now)) return *b;
  rtp::rtcp::ReportBlock empty;
  empty.ssrc = *line.remote_ssrc;
  return empty;
}

void Rtc::Impl::send_reports(base::Instant now) {
  std::vector<std::uint8_t> buf(1500);
  for (auto& l : lines) {
    if (!l.accepted) continue;
    std::size_t len = 0;
    std::uint32_t reporter = l.ssrc;
    std::optional<rtp::rtcp::ReportBlock> block;
    if (l.receives() && l.remote_ssrc) block = report_block(now, l);
    const auto blocks = block ? std::span<const rtp::rtcp::ReportBlock>(&*block, 1)
                              : std::span<const rtp::rtcp::ReportBlock>();
    if (l.sends() && l.sent_any) {
      rtp::rtcp::SenderInfo info;
      info.ntp = rtp::to_ntp(wall(now));
      auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - l.last_rtp_at).count();
      info.rtp_timestamp = l.last_rtp +
                           static_cast<std::uint32_t>(since * static_cast<std::int64_t>(l.clock_rate) / 1000000);
      info.packet_count = l.packets;
      info.octet_count = l.octets;
      auto r = rtp::rtcp::write_sender_report(l.ssrc, info, blocks, buf);
      if (!r) continue;
      len = *r;
    } else if (block) {
      auto r = rtp::rtcp::write_receiver_report(l.ssrc, blocks, buf);
      if (!r) continue;
      len = *r;
    } else {
      continue;
    }
    auto sd = rtp::rtcp::write_sdes_cname(reporter, cname, std::span(buf).subspan(len));
    if (!sd) continue;
    len += *sd;
    send_rtcp(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len)));
  }
}

void Rtc::request_keyframe(std::string_view mid, bool full_intra) {
  Line* l = impl_->line_by_mid(mid);
  if (!l || !l->remote_ssrc || !l->receives()) return;
  std::vector<std::uint8_t> buf(64);
  auto r = full_intra ? rtp::rtcp::write_fir(l->ssrc, *l->remote_ssrc, l->fir_seq++, buf)
                      : rtp::rtcp::write_pli(l->ssrc, *l->remote_ssrc, buf);
  if (!r) return;
  buf.resize(*r);
  impl_->send_rtcp(std::move(buf));
}

void Rtc::Impl::send_nacks(base::Instant now) {
  for (auto& l : lines) {
    if (!l.remote_ssrc || l.losses.empty()) continue;
    const auto [due, gave_up] = l.losses.due(now);
    if (!due.empty()) {
      std::vector<std::uint8_t> buf(16 + 4 * due.size());
      auto r = rtp::rtcp::write_nack(l.ssrc, *l.remote_ssrc, due, buf);
      if (r) {
        buf.resize(*r);
        ++stats.nacks_sent;
        send_rtcp(std::move(buf));
      }
    }
    if (gave_up && l.depacketizer) {
      l.depacketizer->skip_blocked();
      while (auto f = l.depacketizer->pop()) {
        MediaData d;
        d.mid = l.mid;
        d.pt = l.depacketizer_pt;
        d.rtp_time = f->timestamp;
        d.data.assign(f->data.begin(), f->data.end());
        d.keyframe = f->keyframe;
        d.follows_loss = f->follows_loss;
        events.emplace_back(std::move(d));
      }
    }
  }
}

void Rtc::Impl::on_rtcp(base::Instant now, std::vector<std::uint8_t> packet) {
  struct Sink final : rtp::rtcp::Sink {
    std::vector<std::pair<std::uint32_t, bool>> keyframes;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> nacks;
    std::vector<rtp::rtcp::ReportBlock> blocks;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> sender_reports;
    void sender_report(std::uint32_t ssrc, const rtp::rtcp::SenderInfo& info) override {
      sender_reports.emplace_back(ssrc, info.ntp);
    }
    void pli(std::uint32_t, std::uint32_t media) override { keyframes.emplace_back(media, false); }
    void fir(std::uint32_t, std::uint32_t media, std::uint8_t) override { keyframes.emplace_back(media, true); }
    void nack(std::uint32_t, std::uint32_t media, std::uint16_t seq) override { nacks.emplace_back(media, seq); }
    void report_block(std::uint32_t, const rtp::rtcp::ReportBlock& b) override { blocks.push_back(b); }
  } sink;
  if (!rtp::rtcp::parse_compound(packet, sink)) {
    ++stats.dropped;
    return;
  }
  update_rtt(now, sink.blocks);
  for (auto [ssrc, ntp] : sink.sender_reports)
    for (auto& l : lines) {
      if (!l.receives() || l.remote_ssrc != ssrc) continue;
      if (!l.reception) l.reception.emplace(l.clock_rate);
      l.reception->on_sender_report(ntp, now);
    }
  // A packet may name the same sequence number many times (items that overlap, or a buggy or
  // hostile receiver); each is resent once, in the order first named.
  {
    std::set<std::pair<std::uint32_t, std::uint16_t>> seen;
    std::erase_if(sink.nacks, [&](const auto& n) { return !seen.insert(n).second; });
  }
  for (auto [ssrc, fir] : sink.keyframes) {
    for (auto& l : lines)
      if (l.ssrc == ssrc && l.sends() && l.accepted) events.emplace_back(KeyframeRequest{l.mid, fir});
  }
  if (!sink.nacks.empty()) ++stats.nacks_received;
  for (auto [ssrc, seq] : sink.nacks) retransmit(ssrc, seq);
}

Line* Rtc::Impl::receiving_line(const rtp::PacketView& view) {
  // By SSRC, else by the mid extension, else by a payload type only one line uses.
  Line* line = nullptr;
  for (auto& l : lines)
    if (l.receives() && l.accepted && (l.remote_ssrc == view.ssrc || l.remote_rtx_ssrc == view.ssrc)) line = &l;
  if (line) return line;
  for (auto& l : lines) {
    if (!l.receives() || !l.accepted || !l.mid_id) continue;
    auto e = view.extension(static_cast<std::uint8_t>(l.mid_id));
    if (e && std::string_view(reinterpret_cast<const char*>(e->data()), e->size()) == l.mid) line = &l;
  }
  if (line) return line;
  Line* only = nullptr;
  int count = 0;
  for (auto& l : lines) {
    if (!l.receives() || !l.accepted) continue;
    if (l.by_pt(view.payload_type) || l.by_rtx_pt(view.payload_type)) {
      only = &l;
      ++count;
    }
  }
  return count == 1 ? only : nullptr;
}

std::optional<Rtc::Impl::Original> Rtc::Impl::original_of(Line& line, std::vector<std::uint8_t>& packet,
                                                          const rtp::PacketView& view) {
  if (const PayloadParams* rp = line.by_rtx_pt(view.payload_type)) {
    if (!line.remote_rtx_ssrc) line.remote_rtx_ssrc = view.ssrc;
    if (!line.remote_ssrc) return std::nullopt;
    std::vector<std::uint8_t> restored(packet.size());
    auto len = rtp::rtx::restore_original(packet, rp->pt, *line.remote_ssrc, restored);
    if (!len) {
      ++stats.dropped;
      return std::nullopt;
    }
    restored.resize(*len);
    packet = std::move(restored);
    auto original = rtp::parse_packet(packet);
    if (!original) return std::nullopt;
    ++stats.rtx_received;
    return Original{*original, true};
  }
  if (!line.by_pt(view.payload_type)) {
    ++stats.dropped;
    return std::nullopt;
  }
  if (!line.remote_ssrc) line.remote_ssrc = view.ssrc;
  return Original{view, false};
}

void Rtc::Impl::on_rtp(base::Instant now, std::vector<std::uint8_t> packet) {
  auto parsed = rtp::parse_packet(packet);
  Line* line = parsed ? receiving_line(*parsed) : nullptr;
  if (!line) {
    ++stats.dropped;
    return;
  }
  auto original = original_of(*line, packet, *parsed);
  if (!original || original->view.ssrc != line->remote_ssrc) return;
  const rtp::PacketView* view = &original->view;
  ++stats.rtp_received;
  if (!line->reception) line->reception.emplace(line->clock_rate);
  line->reception->on_packet(view->sequence, view->timestamp, now, original->retransmission);

  std::optional<std::chrono::system_clock::time_point> capture;
  if (line->abs_capture_id) {
    if (auto e = view->extension(static_cast<std::uint8_t>(line->abs_capture_id)))
      if (auto v = rtp::read_abs_capture_time(*e)) capture = rtp::from_ntp(v->ntp);
  }
  if (line->kind == MediaKind::Audio) deliver_audio(*line, *view, capture);
  else deliver_video(now, *line, *view, capture);
}

void Rtc::Impl::deliver_audio(Line& line, const rtp::PacketView& view,
                              std::optional<std::chrono::system_clock::time_point> capture) {
  // Sound is handed out in sequence order, waiting for at most `reorder_audio` later packets
  // before giving up on a missing one; late and repeated packets are dropped.
  std::int64_t ext = line.unwrapper.unwrap(view.sequence);
  if (line.next_audio && ext < *line.next_audio) return;
  MediaData d;
  d.mid = line.mid;
  d.pt = view.payload_type;
  d.rtp_time = view.timestamp;
  d.data.assign(view.payload.begin(), view.payload.end());
  d.abs_capture_time = capture;
  line.audio_held.emplace(ext, std::move(d));
  if (!line.next_audio) line.next_audio = ext;
  while (!line.audio_held.empty()) {
    auto first = line.audio_held.begin();
    if (first->first != *line.next_audio && line.audio_held.size() <= config.reorder_audio) break;
    line.next_audio = first->first + 1;
    events.emplace_back(std::move(first->second));
    line.audio_held.erase(first);
  }
}

void Rtc::Impl::deliver_video(base::Instant now, Line& line, const rtp::PacketView& view,
                              std::optional<std::chrono::system_clock::time_point> capture) {
  if (capture) {
    line.capture_times[view.timestamp] = *capture;
    if (line.capture_times.size() > 64) line.capture_times.erase(line.capture_times.begin());
  }
  line.losses.received(line.unwrapper.unwrap(view.sequence), now);
  if (!line.depacketizer || line.depacketizer_pt != view.payload_type) {
    const PayloadParams* p = line.by_pt(view.payload_type);
    rtp::Codec c = base::ascii_iequals(p->name, "H264") ? rtp::Codec::H264 : rtp::Codec::Vp8;
    line.depacketizer = std::make_unique<rtp::Depacketizer>(c);
    line.depacketizer_pt = view.payload_type;
  }
  line.depacketizer->push(view);
  while (auto f = line.depacketizer->pop()) {
    MediaData d;
    d.mid = line.mid;
    d.pt = view.payload_type;
    d.rtp_time = f->timestamp;
    d.data.assign(f->data.begin(), f->data.end());
    d.keyframe = f->keyframe;
    d.follows_loss = f->follows_loss;
    if (auto it = line.capture_times.find(f->timestamp); it != line.capture_times.end()) {
      d.abs_capture_time = it->second;
      line.capture_times.erase(line.capture_times.begin(), std::next(it));
    }
    events.emplace_back(std::move(d));
  }
}

}  // namespace quorvelin::rtc

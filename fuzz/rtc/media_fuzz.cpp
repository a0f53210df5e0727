// RTP and RTCP as the room sends them, after SRTP: the harness holds the room's SRTP keys, so the
// fuzzer's feedback authenticates and reaches the sender's handling of NACK, PLI, FIR and receiver
// reports, and the retransmission path up to the pacer. Each input is a program of steps: write a
// frame, send raw or patched RTCP, a NACK built from sequence numbers just sent, a keyframe
// request, a report, a raw RTP packet, a datagram that does not authenticate, or let time pass.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../protocol/check.h"
#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/srtp.h"
#include "quorvelin/rtp/rtcp.h"
#include "quorvelin/transport/pacer.h"

namespace {

using namespace quorvelin::rtc;
using quorvelin::base::Instant;
namespace pacer = quorvelin::transport::pacer;
namespace rtcp = quorvelin::rtp::rtcp;

constexpr std::uint32_t kPeerSsrc = 0x51A7E000;

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

struct Session {
  std::unique_ptr<Rtc> sender, room;
  SocketAddr sa{IpAddr::v4(127, 0, 0, 1), 40000}, ra{IpAddr::v4(127, 0, 0, 1), 40001};
  Instant now = Instant{} + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  std::unique_ptr<SrtpSession> keys;  // the room's: what it sends authenticates at the sender
  pacer::Pacer pace{now};
  std::uint8_t video_pt = 0;
  std::optional<std::uint8_t> rtx_pt;
  std::uint32_t media_ssrc = 0;
  std::uint16_t last_seq = 0;
  std::uint16_t rtp_seq = 1;
  std::uint64_t resent = 0;

  Session() {
    RtcConfig c = RtcConfig::standard();
    sender = std::move(*Rtc::create(c, now, wall));
    (void)sender->add_local_candidate(sa);
    std::string mid = sender->add_media(MediaKind::Video, sdp::Direction::SendOnly);
    sender->add_media(MediaKind::Audio, sdp::Direction::SendOnly);
    auto offer = sender->apply_changes();
    RtcConfig rc = c;
    rc.ice_lite = true;
    room = std::move(*Rtc::create(rc, now, wall));
    (void)room->add_local_candidate(ra);
    auto answer = room->accept_offer(*sdp::parse(offer->first));
    if (!answer || !sender->accept_answer(std::move(offer->second), *sdp::parse(*answer))) std::abort();
    for (int i = 0; i < 400 && !(sender->connected() && room->connected()); ++i) {
      shuttle();
      tick(std::chrono::milliseconds(5));
    }
    auto k = room->srtp_keys();
    if (!sender->connected() || !k) std::abort();
    keys = std::move(*SrtpSession::create(*k));
    for (const auto& p : sender->payload_params())
      if (p.mid == mid && p.rtx_pt) {
        video_pt = p.pt;
        rtx_pt = p.rtx_pt;
        break;
      }
    if (!rtx_pt) std::abort();
    write_frame(1000);
    if (media_ssrc == 0) std::abort();
  }

  void tick(std::chrono::milliseconds d) {
    now += d;
    (void)sender->handle_timeout(now);
    (void)room->handle_timeout(now);
  }

  // Everything the sender emits: media into the pacer (noting what was sent), the rest to the room,
  // whose answers (consent, reports) come back.
  void shuttle() {
    for (bool moved = true; moved;) {
      moved = false;
      for (;;) {
        Output out = sender->poll_output();
        if (auto* t = std::get_if<Transmit>(&out)) {
          moved = true;
          const auto& d = t->contents;
          if (d.size() >= 12 && d[0] >= 0x80 && d[0] <= 0xBF && (d[1] & 0x7F) == video_pt && video_pt) {
            media_ssrc = (std::uint32_t{d[8]} << 24) | (d[9] << 16) | (d[10] << 8) | d[11];
            last_seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
          }
          // The header stays readable after SRTP: the kind the stack tells must match it.
          const bool rtx = d.size() >= 12 && d[0] >= 0x80 && d[0] <= 0xBF && (d[1] & 0x7F) == *rtx_pt;
          FUZZ_CHECK(rtx == (t->kind == TransmitKind::Retransmission));
          if (rtx) ++resent;
          if (auto back = pace.enqueue(std::move(t->contents), t->kind, t->destination, now))
            (void)room->handle_receive(now, t->source, t->destination, *back);
        } else if (std::holds_alternative<Instant>(out)) {
          break;
        }
      }
      for (;;) {
        Output out = room->poll_output();
        if (auto* t = std::get_if<Transmit>(&out)) {
          moved = true;
          (void)sender->handle_receive(now, t->source, t->destination, t->contents);
        } else if (std::holds_alternative<Instant>(out)) {
          break;
        }
      }
    }
    while (auto q = pace.pop_due(now)) sender->recycle(std::move(q->bytes));
    FUZZ_CHECK(pace.rtx_bytes() <= pacer::kRtxQueueBytes);
  }

  void write_frame(std::size_t size) {
    auto w = sender->writer("0");
    if (!w) return;
    std::vector<std::uint8_t> frame(size, 0x5A);
    frame[0] = 0x10;  // a VP8 key frame's first byte, as far as the packetizer looks
    (void)w->write(video_pt, now, static_cast<std::uint32_t>(now.time_since_epoch().count() / 11111), frame);
    shuttle();
  }

  void rtcp_in(std::vector<std::uint8_t> plain) {
    if (plain.size() < 8 || !keys->protect_rtcp(plain)) return;
    (void)sender->handle_receive(now, ra, sa, plain);
    shuttle();
  }
};

struct Reader {
  std::span<const std::uint8_t> in;
  std::size_t at = 0;
  bool more() const { return at < in.size(); }
  std::uint8_t byte() { return more() ? in[at++] : 0; }
  std::span<const std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, in.size() - at);
    auto s = in.subspan(at, n);
    at += n;
    return s;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session s;
  Reader r{{data, size}};
  for (int steps = 0; r.more() && steps < 32; ++steps) {
    const std::uint8_t op = r.byte();
    const std::uint8_t len = r.byte();
    const std::uint64_t resent_before = s.resent;
    switch (op % 8) {
      case 0:  // a frame of a few packets
        s.write_frame(1 + std::size_t{len} * 12);
        break;
      case 1: {  // the fuzzer's compound RTCP; our SSRC patched into the first feedback packet
        auto b = r.bytes(len);
        std::vector<std::uint8_t> p(b.begin(), b.end());
        if (p.size() >= 8) put32(&p[4], kPeerSsrc);
        if ((op & 0x80) && p.size() >= 12 && (p[1] == rtcp::kTransportFeedback || p[1] == rtcp::kPayloadFeedback))
          put32(&p[8], s.media_ssrc);
        s.rtcp_in(std::move(p));
        break;
      }
      case 2: {  // a generic NACK naming packets just sent, repeats allowed
        std::size_t items = 1 + len % 64;
        std::vector<std::uint8_t> p(12 + 4 * items);
        p[0] = 0x81;
        p[1] = rtcp::kTransportFeedback;
        p[2] = static_cast<std::uint8_t>((p.size() / 4 - 1) >> 8);
        p[3] = static_cast<std::uint8_t>(p.size() / 4 - 1);
        put32(&p[4], kPeerSsrc);
        put32(&p[8], s.media_ssrc);
        for (std::size_t i = 0; i < items; ++i) {
          std::uint16_t pid = static_cast<std::uint16_t>(s.last_seq - r.byte() % 32);
          p[12 + 4 * i] = static_cast<std::uint8_t>(pid >> 8);
          p[13 + 4 * i] = static_cast<std::uint8_t>(pid);
          p[14 + 4 * i] = r.byte();
          p[15 + 4 * i] = r.byte();
        }
        s.rtcp_in(std::move(p));
        // Each packet is resent at most once however often one NACK names it: 17 per item at most.
        FUZZ_CHECK(s.resent - resent_before <= 17 * items);
        break;
      }
      case 3: {  // PLI or FIR
        std::vector<std::uint8_t> p(64);
        auto n = (op & 0x80) ? rtcp::write_fir(kPeerSsrc, s.media_ssrc, len, p)
                             : rtcp::write_pli(kPeerSsrc, s.media_ssrc, p);
        if (n) p.resize(*n), s.rtcp_in(std::move(p));
        break;
      }
      case 4: {  // a receiver report on our stream
        rtcp::ReportBlock b;
        b.ssrc = s.media_ssrc;
        auto x = r.bytes(12);
        if (x.size() == 12) {
          b.last_sr = (std::uint32_t{x[0]} << 24) | (x[1] << 16) | (x[2] << 8) | x[3];
          b.delay_since_last_sr = (std::uint32_t{x[4]} << 24) | (x[5] << 16) | (x[6] << 8) | x[7];
          b.highest_sequence = (std::uint32_t{x[8]} << 24) | (x[9] << 16) | (x[10] << 8) | x[11];
        }
        b.fraction_lost = len;
        std::vector<std::uint8_t> p(64);
        if (auto n = rtcp::write_receiver_report(kPeerSsrc, std::span(&b, 1), p)) p.resize(*n), s.rtcp_in(std::move(p));
        break;
      }
      case 5:  // time passes
        s.tick(std::chrono::milliseconds(1 + len));
        s.shuttle();
        break;
      case 6: {  // an RTP packet from the room, with its SRTP
        auto b = r.bytes(len);
        std::vector<std::uint8_t> p(b.begin(), b.end());
        if (p.size() < 12) break;
        p[0] = static_cast<std::uint8_t>(0x80 | (p[0] & 0x3F));
        p[2] = static_cast<std::uint8_t>(s.rtp_seq >> 8);
        p[3] = static_cast<std::uint8_t>(s.rtp_seq++);
        if (!s.keys->protect_rtp(p)) break;
        (void)s.sender->handle_receive(s.now, s.ra, s.sa, p);
        s.shuttle();
        break;
      }
      case 7: {  // a datagram that does not authenticate, from the room's address
        auto b = r.bytes(len);
        (void)s.sender->handle_receive(s.now, s.ra, s.sa, b);
        s.shuttle();
        break;
      }
    }
  }
  return 0;
}

// A room that floods the sender with NACKs, naming the same packets over and over or every packet
// still held, as a hostile or buggy receiver would, over real loopback sockets with real VP8 that libavcodec decodes at
// the room. The sender's retransmission backlog and memory stay bounded and new pictures keep arriving. The memory
// figures are printed beside each other (heap in use before and after).
#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "media_codecs.h"
#include "quorvelin/base/unique_fd.h"
#include "quorvelin/rtc/srtp.h"
#include "quorvelin/rtp/rtcp.h"
#include "quorvelin/transport/send.h"
#include "quorvelin/transport/send_probe.h"

namespace quorvelin::transport {
namespace {

using namespace std::chrono_literals;
using send::SenderProbe;

// The room: a lite answerer on its own socket that decodes what arrives, and can send RTCP of its
// own making under its SRTP keys from its own address.
class Room {
 public:
  Room() {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_storage ss;
    socklen_t len = rtc::SocketAddr{IpAddr::v4(127, 0, 0, 1), 0}.to_sockaddr(ss);
    if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    local_ = *rtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
    rtc::RtcConfig c = rtc::RtcConfig::standard();
    c.ice_lite = true;
    rtc_ = std::move(*rtc::Rtc::create(c, base::SteadyClock::instance().now(), std::chrono::system_clock::now()));
    (void)rtc_->add_local_candidate(local_);
    decoder_ = rtc::testing::VideoDecoder::open("vp8");
  }
  bool ok() const { return rtc_ && decoder_; }
  std::expected<std::string, rtc::RtcError> answer(const std::string& offer) {
    return rtc_->accept_offer(*rtc::sdp::parse(offer));
  }

  void pump() {
    std::uint8_t buf[2048];
    for (;;) {
      sockaddr_storage from;
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) break;
      auto source = rtc::SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!source) continue;
      peer_ = *source;
      // The RTP header travels in the clear: note the newest video packet.
      if (n >= 12 && buf[0] >= 0x80 && buf[0] <= 0xBF && (buf[1] & 0x7F) == video_pt) {
        last_seq = static_cast<std::uint16_t>((buf[2] << 8) | buf[3]);
        media_ssrc = (std::uint32_t{buf[8]} << 24) | (buf[9] << 16) | (buf[10] << 8) | buf[11];
      }
      (void)rtc_->handle_receive(base::SteadyClock::instance().now(), *source, local_,
                                 std::span(buf, static_cast<std::size_t>(n)));
      drain();
    }
    (void)rtc_->handle_timeout(base::SteadyClock::instance().now());
    drain();
  }

  // One generic NACK with an item for each of `firsts`; each item names its packet and the 16 after it.
  void send_nack(const std::vector<std::uint16_t>& firsts) {
    if (!keys_) {
      auto k = rtc_->srtp_keys();
      if (!k) return;
      keys_ = std::move(*rtc::SrtpSession::create(*k));
    }
    std::vector<std::uint8_t> p(12 + 4 * firsts.size());
    p[0] = 0x81;
    p[1] = rtp::rtcp::kTransportFeedback;
    p[2] = static_cast<std::uint8_t>((p.size() / 4 - 1) >> 8);
    p[3] = static_cast<std::uint8_t>(p.size() / 4 - 1);
    put32(&p[4], 0x0BADF00D);  // its own SSRC, apart from the room session's reports
    put32(&p[8], media_ssrc);
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      std::uint8_t* item = &p[12 + 4 * i];
      item[0] = static_cast<std::uint8_t>(firsts[i] >> 8);
      item[1] = static_cast<std::uint8_t>(firsts[i]);
      item[2] = item[3] = 0xFF;
    }
    if (!keys_->protect_rtcp(p)) return;
    sockaddr_storage ss;
    socklen_t len = peer_.to_sockaddr(ss);
    (void)::sendto(fd_.get(), p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

  rtc::Rtc& session() { return *rtc_; }
  std::uint64_t decoded = 0, frames = 0;
  std::uint8_t video_pt = 0;
  std::uint16_t last_seq = 0;
  std::uint32_t media_ssrc = 0;

 private:
  static void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
  }
  void drain() {
    for (;;) {
      rtc::Output out = rtc_->poll_output();
      if (auto* t = std::get_if<rtc::Transmit>(&out)) {
        sockaddr_storage ss;
        socklen_t len = t->destination.to_sockaddr(ss);
        (void)::sendto(fd_.get(), t->contents.data(), t->contents.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
      } else if (auto* e = std::get_if<rtc::Event>(&out)) {
        if (auto* m = std::get_if<rtc::MediaData>(e)) {
          ++frames;
          int w = 0, h = 0;
          if (decoder_->decode(m->data, w, h)) ++decoded;
        }
      } else {
        break;
      }
    }
  }

  base::UniqueFd fd_;
  rtc::SocketAddr local_, peer_;
  std::unique_ptr<rtc::Rtc> rtc_;
  std::unique_ptr<rtc::SrtpSession> keys_;
  std::unique_ptr<rtc::testing::VideoDecoder> decoder_;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// A sender connected to the room over loopback, and VP8 pictures of a chosen size for it.
struct Share {
  Room room;
  std::optional<send::Sender> sender;
  std::vector<send::SendEvent> events;
  std::unique_ptr<rtc::testing::VideoEncoder> encoder;
  int frame_no = 0;

  // Connects; false (with the reason in the test's output) when it could not.
  bool start(int width, int height) {
    if (!room.ok()) return false;
    auto created = send::Sender::with_media(IpAddr::v4(127, 0, 0, 1), std::vector<VideoCodec>{VideoCodec::Vp8}, 1,
                                            false);
    EXPECT_TRUE(created) << created.error().to_string();
    if (!created) return false;
    sender.emplace(std::move(*created));
    auto answer = room.answer(sender->offer());
    EXPECT_TRUE(answer) << answer.error().to_string();
    if (!answer || !sender->accept_answer(*answer)) return false;
    room.video_pt = SenderProbe::video_pt(*sender);
    const auto connect_by = base::SteadyClock::instance().now() + 20s;
    while (!(sender->connected() && room.session().connected()) && base::SteadyClock::instance().now() < connect_by)
      turn(5ms);
    EXPECT_TRUE(sender->connected() && room.session().connected()) << "the loopback connection within 20 s";
    encoder = rtc::testing::VideoEncoder::open("libvpx", width, height);
    EXPECT_TRUE(encoder);
    width_ = width;
    height_ = height;
    return sender->connected() && room.session().connected() && encoder;
  }
  void turn(std::chrono::milliseconds d) {
    events.clear();
    auto until = base::SteadyClock::instance().now() + d;
    while (base::SteadyClock::instance().now() < until) {
      ASSERT_TRUE(sender->run_until(std::min(until, base::SteadyClock::instance().now() + 2ms), events));
      room.pump();
    }
  }
  void write_frame(bool keyframe = false) {
    for (auto& f : encoder->encode(rtc::testing::test_picture(frame_no, width_, height_), keyframe || frame_no == 0))
      ASSERT_TRUE(sender->write_track(0, f.data, f.keyframe, std::chrono::system_clock::now()));
    ++frame_no;
  }
  // Waits for `n` decoded pictures in all, bounded by the waits of a slow machine.
  void wait_for_pictures(std::uint64_t n) {
    const auto limit = base::SteadyClock::instance().now() + 20s;
    while (room.decoded < n && base::SteadyClock::instance().now() < limit) turn(5ms);
  }

 private:
  int width_ = 0, height_ = 0;
};

TEST(NackFlood, RepeatedRequestsStayBoundedAndPicturesKeepComing) {
  Share share;
  ASSERT_TRUE(share.start(320, 240));
  auto& room = share.room;
  auto& sender = share.sender;

  for (int i = 0; i < 10; ++i) share.write_frame(), share.turn(10ms);
  share.wait_for_pictures(10);
  ASSERT_EQ(room.decoded, 10u);
  const std::size_t heap_before = heap_in_use();
  const std::uint64_t resent_before = sender->counters().retransmits;

  // 20 NACKs, each naming the same 17 recent packets 290 times (about 1.2 kB): 98,600 requests.
  const std::uint16_t first = static_cast<std::uint16_t>(room.last_seq - 16);
  const auto flood_start = base::SteadyClock::instance().now();
  std::size_t most_waiting = 0;
  for (int i = 0; i < 20; ++i) {
    share.write_frame();
    room.send_nack(std::vector<std::uint16_t>(290, first));
    share.turn(10ms);
    most_waiting = std::max(most_waiting, SenderProbe::pacer(*sender).rtx_bytes());
  }
  const auto flood_time = base::SteadyClock::instance().now() - flood_start;
  const std::size_t heap_after = heap_in_use();
  const std::uint64_t resent = sender->counters().retransmits - resent_before;

  // New pictures still arrive and decode right after the flood.
  for (int i = 0; i < 10; ++i) share.write_frame(), share.turn(10ms);
  share.wait_for_pictures(40);
  std::printf(
      "sender heap in use: %zu bytes before the NACK flood, %zu after (%+lld); %llu retransmissions "
      "for 98600 requests in %.0f ms; most retransmission bytes waiting: %zu\n",
      heap_before, heap_after, static_cast<long long>(heap_after) - static_cast<long long>(heap_before),
      static_cast<unsigned long long>(resent), std::chrono::duration<double, std::milli>(flood_time).count(),
      most_waiting);
  EXPECT_EQ(room.decoded, 40u);
  EXPECT_LE(most_waiting, pacer::kRtxQueueBytes);
  // Each named packet is resent at most once per 30 ms (no round trip is known yet).
  const auto windows = static_cast<std::uint64_t>(flood_time / 30ms) + 1;
  EXPECT_LE(resent, 17 * windows);
  EXPECT_GT(SenderProbe::session(*sender).stats().rtx_suppressed, 0u);
  EXPECT_LT(heap_after, heap_before + 8 * 1024 * 1024);
}

// A flood naming every packet still held, all distinct: far more than the retransmission queue's
// bound at once. The oldest give way, the backlog stays at the bound, and new pictures follow.
TEST(NackFlood, DistinctRequestsStayWithinTheQueueBound) {
  Share share;
  ASSERT_TRUE(share.start(1280, 720));
  auto& room = share.room;
  auto& sender = share.sender;

  // Keyframes of 1280x720 fill the resend history with several hundred full-size packets.
  share.write_frame();
  share.turn(5ms);
  share.wait_for_pictures(1);
  const std::uint16_t first = static_cast<std::uint16_t>(room.last_seq + 1);
  for (int i = 0; i < 40; ++i) share.write_frame(true), share.turn(10ms);
  share.wait_for_pictures(41);
  ASSERT_EQ(room.decoded, 41u);
  const std::uint16_t count = static_cast<std::uint16_t>(room.last_seq - first + 1);
  ASSERT_GT(count * 1000u, 2 * pacer::kRtxQueueBytes) << count << " packets held";
  std::vector<std::uint16_t> firsts;
  for (std::uint16_t at = 0; at < count; at = static_cast<std::uint16_t>(at + 17))
    firsts.push_back(static_cast<std::uint16_t>(first + at));

  const std::size_t heap_before = heap_in_use();
  std::size_t most_waiting = 0;
  for (int i = 0; i < 10; ++i) {
    room.send_nack(firsts);
    // Sampled on every slice of the sender's run, before the pacer has drained much of it.
    const auto until = base::SteadyClock::instance().now() + 35ms;
    while (base::SteadyClock::instance().now() < until) {
      share.events.clear();
      ASSERT_TRUE(sender->run_until(std::min(until, base::SteadyClock::instance().now() + 1ms), share.events));
      most_waiting = std::max(most_waiting, SenderProbe::pacer(*sender).rtx_bytes());
      room.pump();
    }
  }
  const std::size_t heap_after = heap_in_use();
  for (int i = 0; i < 10; ++i) share.write_frame(), share.turn(10ms);
  share.wait_for_pictures(51);
  std::printf("%u distinct packets named 10 times; most retransmission bytes waiting: %zu; %llu gave way; heap %+lld\n",
              static_cast<unsigned>(count), most_waiting,
              static_cast<unsigned long long>(SenderProbe::pacer(*sender).rtx_dropped()),
              static_cast<long long>(heap_after) - static_cast<long long>(heap_before));
  EXPECT_GT(SenderProbe::pacer(*sender).rtx_dropped(), 0u) << "the flood reached the bound";
  EXPECT_LE(most_waiting, pacer::kRtxQueueBytes);
  // New pictures follow the flood. Not necessarily every one: on a starved machine the flood's
  // resends can overflow the room's socket, and a resend that gave way to newer ones is not sent.
  EXPECT_GT(room.decoded, 41u) << "no picture decoded after the flood";
  EXPECT_LT(heap_after, heap_before + 8 * 1024 * 1024);
}

}  // namespace
}  // namespace quorvelin::transport

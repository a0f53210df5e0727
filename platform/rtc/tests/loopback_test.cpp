// Our offerer and our answerer over real UDP sockets on 127.0.0.1: real VP8, H.264 and Opus go
// through the whole stack and are decoded by independent decoders (libavcodec, libopus).
#include <gtest/gtest.h>

#include <map>

#include "media_codecs.h"
#include "udp_session.h"

namespace quorvelin::rtc {
namespace {

using namespace std::chrono_literals;
using testing::drive;
using testing::UdpSession;

struct CodecCase {
  const char* sdp_name;
  const char* encoder;
  const char* decoder;
  const char* ip = "127.0.0.1";
};

class Loopback : public ::testing::TestWithParam<CodecCase> {};

TEST_P(Loopback, MediaArrivesDecodableAndFeedbackWorks) {
  const CodecCase& c = GetParam();
  RtcConfig oc = RtcConfig::standard();
  oc.set_extension(5, kAbsCaptureTimeUri);
  RtcConfig ac = oc;
  ac.ice_lite = true;
  IpAddr ip = *IpAddr::parse(c.ip);
  auto offerer = UdpSession::open(oc, ip);
  auto answerer = UdpSession::open(ac, ip);
  if (ip.v6 && !(offerer && answerer)) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(offerer && answerer);
  std::string vmid = offerer->rtc().add_media(MediaKind::Video, sdp::Direction::SendOnly);
  std::string amid = offerer->rtc().add_media(MediaKind::Audio, sdp::Direction::SendOnly);
  auto offer = offerer->rtc().apply_changes();
  ASSERT_TRUE(offer);
  auto answer = answerer->rtc().accept_offer(*sdp::parse(offer->first));
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_TRUE(offerer->rtc().accept_answer(std::move(offer->second), *sdp::parse(*answer)));
  ASSERT_TRUE(drive(
      offerer.get(), answerer.get(), [&] { return offerer->rtc().connected() && answerer->rtc().connected(); },
      10000ms));

  std::uint8_t vpt = 0, apt = 0;
  for (const auto& p : offerer->rtc().payload_params()) {
    if (p.name == c.sdp_name && !vpt) vpt = p.pt;
    if (p.name == "opus") apt = p.pt;
  }
  ASSERT_NE(vpt, 0);
  ASSERT_NE(apt, 0);

  // Lose one large video packet of the 6th frame on the way: NACK must bring it back.
  int large_video = 0, frame_packets_seen = 0;
  bool dropped = false;
  int current_frame = 0;
  offerer->filter = [&](const Transmit& t) {
    bool video = t.contents.size() >= 12 && (t.contents[1] & 0x7F) == vpt;
    if (video && t.contents.size() >= 200) ++large_video;
    if (video && current_frame == 5 && ++frame_packets_seen == 2 && !dropped) {
      dropped = true;
      return false;
    }
    return true;
  };

  const int w = 320, h = 240, frames = 30;
  auto encoder = testing::VideoEncoder::open(c.encoder, w, h);
  auto decoder = testing::VideoDecoder::open(c.decoder);
  ASSERT_TRUE(encoder && decoder);
  testing::OpusPair opus;
  std::map<std::uint32_t, int> frame_of_time;
  auto start = base::SteadyClock::instance().now();
  for (int i = 0; i < frames; ++i) {
    current_frame = i;
    frame_packets_seen = 0;
    std::uint32_t rtp_time = static_cast<std::uint32_t>(i * 3000);
    frame_of_time[rtp_time] = i;
    for (auto& f : encoder->encode(testing::test_picture(i, w, h), i == 0))
      ASSERT_TRUE(offerer->rtc().writer(vmid)->write(vpt, base::SteadyClock::instance().now(), rtp_time, f.data,
                                                     {std::chrono::system_clock::now(), {}}));
    ASSERT_TRUE(offerer->rtc().writer(amid)->write(apt, base::SteadyClock::instance().now(),
                                                   static_cast<std::uint32_t>(i * 960), opus.encode_tone(i)));
    offerer->drain();
    drive(
        offerer.get(), answerer.get(), [] { return false; }, 5ms);
  }
  (void)start;

  std::vector<MediaData> video, audio;
  auto collect = [&] {
    for (auto& e : answerer->events)
      if (auto* m = std::get_if<MediaData>(&e)) (m->mid == vmid ? video : audio).push_back(std::move(*m));
    answerer->events.clear();
    return video.size() == static_cast<std::size_t>(frames) && audio.size() == static_cast<std::size_t>(frames);
  };
  ASSERT_TRUE(drive(offerer.get(), answerer.get(), collect, 5000ms))
      << "video " << video.size() << " audio " << audio.size();
  EXPECT_TRUE(dropped);
  EXPECT_GE(offerer->rtc().stats().rtx_sent, 1u);
  EXPECT_GE(answerer->rtc().stats().rtx_received, 1u);
  EXPECT_GT(large_video, frames);

  EXPECT_TRUE(video.front().keyframe);
  for (std::size_t i = 0; i < video.size(); ++i) {
    ASSERT_EQ(frame_of_time.at(video[i].rtp_time), static_cast<int>(i));
    EXPECT_TRUE(video[i].abs_capture_time.has_value());
    int dw = 0, dh = 0;
    auto luma = decoder->decode(video[i].data, dw, dh);
    ASSERT_TRUE(luma) << "frame " << i << " does not decode";
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    auto src = testing::test_picture(static_cast<int>(i), w, h);
    EXPECT_GT(testing::luma_psnr(luma->data(), src.data(), static_cast<std::size_t>(w * h)), 30.0) << "frame " << i;
  }
  for (std::size_t i = 0; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].rtp_time, i * 960);
    EXPECT_EQ(opus.decode(audio[i].data), 960) << "packet " << i;
  }

  // A keyframe request from the receiver comes out as an event for that line.
  answerer->rtc().request_keyframe(vmid);
  answerer->drain();
  bool requested = false;
  ASSERT_TRUE(drive(
      offerer.get(), answerer.get(),
      [&] {
        for (auto& e : offerer->events)
          if (auto* k = std::get_if<KeyframeRequest>(&e)) requested |= k->mid == vmid;
        offerer->events.clear();
        return requested;
      },
      2000ms));
  EXPECT_TRUE(offerer->errors.empty());
  EXPECT_TRUE(answerer->errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Codecs, Loopback,
                         ::testing::Values(CodecCase{"VP8", "libvpx", "vp8"}, CodecCase{"H264", "libx264", "h264"},
                                           CodecCase{"VP8", "libvpx", "vp8", "::1"}),
                         [](const auto& info) {
                           return std::string(info.param.sdp_name) + (IpAddr::parse(info.param.ip)->v6 ? "_IPv6" : "");
                         });

}  // namespace
}  // namespace quorvelin::rtc

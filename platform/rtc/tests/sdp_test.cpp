// SDP: our offer, answers as real peers write them, and what must be refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quorvelin/rtc/rtc.h"
#include "quorvelin/rtc/sdp.h"

#ifndef QV_RTC_FIXTURES
#define QV_RTC_FIXTURES "."
#endif

namespace quorvelin::rtc {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QV_RTC_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Instant t0() { return base::Instant{} + std::chrono::hours(1); }
std::chrono::system_clock::time_point wall0() { return std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}; }

struct Offerer {
  std::unique_ptr<Rtc> rtc;
  std::string offer;
  std::optional<PendingOffer> pending;
};

Offerer make_offerer(bool h264, std::size_t video_lines, bool audio) {
  RtcConfig c = RtcConfig::standard();
  c.clear_codecs();
  c.add_video_codec(96, "VP8", "", 97);
  if (h264) c.add_video_codec(98, "H264", "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1", 99);
  c.enable_opus(audio);
  c.set_extension(5, kAbsCaptureTimeUri);
  Offerer o;
  o.rtc = std::move(*Rtc::create(c, t0(), wall0()));
  EXPECT_TRUE(o.rtc->add_local_candidate({IpAddr::v4(192, 168, 1, 20), 50000}));
  for (std::size_t i = 0; i < video_lines; ++i) o.rtc->add_media(MediaKind::Video, sdp::Direction::SendOnly);
  if (audio) o.rtc->add_media(MediaKind::Audio, sdp::Direction::SendOnly);
  auto applied = o.rtc->apply_changes();
  EXPECT_TRUE(applied);
  o.offer = applied->first;
  o.pending.emplace(std::move(applied->second));
  return o;
}

TEST(Sdp, OfferHasWhatPeersNeed) {
  auto o = make_offerer(true, 2, true);
  auto s = sdp::parse(o.offer);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_EQ(s->media.size(), 3u);
  EXPECT_EQ(s->bundle, (std::vector<std::string>{s->media[0].mid, s->media[1].mid, s->media[2].mid}));
  for (const auto& m : s->media) {
    SCOPED_TRACE(m.mid);
    EXPECT_EQ(m.direction, sdp::Direction::SendOnly);
    EXPECT_TRUE(m.rtcp_mux);
    EXPECT_EQ(m.setup, "actpass");
    ASSERT_TRUE(m.fingerprint);
    EXPECT_EQ(m.fingerprint->algorithm, "sha-256");
    EXPECT_EQ(m.fingerprint->value, o.rtc->local_fingerprint());
    ASSERT_EQ(m.candidates.size(), 1u);
    EXPECT_EQ(m.candidates[0].address.to_string(), "192.168.1.20:50000");
    EXPECT_EQ(m.candidates[0].type, "host");
    EXPECT_TRUE(m.end_of_candidates);
    bool abs_capture_at_5 = false;
    for (const auto& e : m.extmaps) abs_capture_at_5 |= e.id == 5 && e.uri == kAbsCaptureTimeUri;
    EXPECT_TRUE(abs_capture_at_5);
  }
  for (int i = 0; i < 2; ++i) {
    const auto& v = s->media[static_cast<std::size_t>(i)];
    EXPECT_EQ(v.kind, "video");
    ASSERT_EQ(v.codecs.size(), 2u);
    EXPECT_EQ(v.codecs[0].name, "VP8");
    EXPECT_EQ(v.codecs[0].rtx_pt, std::optional<std::uint8_t>(97));
    EXPECT_EQ(v.codecs[1].name, "H264");
    EXPECT_EQ(v.codecs[1].pt, 98);
    EXPECT_EQ(v.codecs[1].rtx_pt, std::optional<std::uint8_t>(99));
    EXPECT_NE(v.codecs[1].fmtp.find("packetization-mode=1"), std::string::npos);
    for (const char* fb : {"nack", "nack pli", "ccm fir", "transport-cc"})
      EXPECT_NE(std::find(v.codecs[0].rtcp_fb.begin(), v.codecs[0].rtcp_fb.end(), fb), v.codecs[0].rtcp_fb.end()) << fb;
    ASSERT_TRUE(v.fid);
  }
  EXPECT_NE(s->media[0].fid->first, s->media[1].fid->first);
  const auto& a = s->media[2];
  EXPECT_EQ(a.kind, "audio");
  ASSERT_EQ(a.codecs.size(), 1u);
  EXPECT_EQ(a.codecs[0].pt, 111);
  EXPECT_EQ(a.codecs[0].fmtp, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1");
}

TEST(Sdp, WriteThenParseKeepsEverything) {
  auto first = sdp::parse(fixture("our-offer.sdp"));
  ASSERT_TRUE(first) << first.error().to_string();
  auto second = sdp::parse(sdp::write(*first));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->media.size(), first->media.size());
  EXPECT_EQ(second->bundle, first->bundle);
  for (std::size_t i = 0; i < first->media.size(); ++i) {
    const auto &x = first->media[i], &y = second->media[i];
    EXPECT_EQ(x.mid, y.mid);
    EXPECT_EQ(x.port, y.port);
    EXPECT_EQ(x.formats, y.formats);
    EXPECT_EQ(x.direction, y.direction);
    EXPECT_EQ(x.ice_ufrag, y.ice_ufrag);
    EXPECT_EQ(x.ice_pwd, y.ice_pwd);
    EXPECT_EQ(x.fingerprint->value, y.fingerprint->value);
    EXPECT_EQ(x.ssrcs, y.ssrcs);
    EXPECT_EQ(x.fid, y.fid);
    EXPECT_EQ(x.cname, y.cname);
    ASSERT_EQ(x.codecs.size(), y.codecs.size());
    for (std::size_t k = 0; k < x.codecs.size(); ++k) {
      EXPECT_EQ(x.codecs[k].pt, y.codecs[k].pt);
      EXPECT_EQ(x.codecs[k].name, y.codecs[k].name);
      EXPECT_EQ(x.codecs[k].fmtp, y.codecs[k].fmtp);
      EXPECT_EQ(x.codecs[k].rtcp_fb, y.codecs[k].rtcp_fb);
      EXPECT_EQ(x.codecs[k].rtx_pt, y.codecs[k].rtx_pt);
    }
    ASSERT_EQ(x.extmaps.size(), y.extmaps.size());
    ASSERT_EQ(x.candidates.size(), y.candidates.size());
    EXPECT_EQ(x.candidates[0].address, y.candidates[0].address);
  }
}

// Answers captured from GStreamer 1.22's webrtcbin and from Chromium 156 on this machine, both to
// our offer in our-offer.sdp. Chromium, in a network namespace with only loopback, answered
// without any candidate: it can only be reached as a peer-reflexive candidate.
TEST(Sdp, RealPeersAnswersAreAccepted) {
  struct Case {
    const char* file;
    std::optional<std::uint8_t> vp8_rtx;
    std::optional<std::string> ice_target;  // where our first check goes: an a=candidate, never m=/c=
  } cases[] = {
      {"webrtcbin-answer.sdp", std::nullopt, "127.0.0.1:58231"},
      {"chromium-answer.sdp", 97, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto answer = sdp::parse(fixture(c.file));
    ASSERT_TRUE(answer) << answer.error().to_string();
    for (const auto& m : answer->media) EXPECT_EQ(m.setup, "active");
    auto o = make_offerer(false, 1, true);
    o.rtc->add_local_candidate({IpAddr::v4(127, 0, 0, 1), 50000}).value();
    auto r = o.rtc->accept_answer(std::move(*o.pending), *answer);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& params = o.rtc->payload_params();
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[0].name, "VP8");
    EXPECT_EQ(params[0].pt, 96);
    EXPECT_EQ(params[0].rtx_pt, c.vp8_rtx);
    EXPECT_EQ(params[1].name, "opus");
    EXPECT_EQ(params[1].pt, 111);
    EXPECT_TRUE(o.rtc->writer("0"));
    EXPECT_TRUE(o.rtc->writer("1"));
    ASSERT_TRUE(o.rtc->handle_timeout(t0() + std::chrono::milliseconds(10)));
    std::vector<std::string> targets;
    for (;;) {
      auto out = o.rtc->poll_output();
      if (auto* t = std::get_if<Transmit>(&out)) targets.push_back(t->destination.to_string());
      else if (std::holds_alternative<base::Instant>(out)) break;
    }
    if (c.ice_target) {
      EXPECT_EQ(targets, std::vector<std::string>{*c.ice_target});
    } else {
      EXPECT_TRUE(targets.empty());
    }
  }
}

TEST(Sdp, AnswerChoosesTheAnswerersPayloadTypesAndDropsRejectedLines) {
  auto o = make_offerer(true, 1, true);
  auto answer = sdp::parse(o.offer).value();
  auto& v = answer.media[0];
  v.direction = sdp::Direction::RecvOnly;
  v.formats.clear();
  v.codecs = {v.codecs[1]};  // only H.264, renumbered by the answerer
  v.codecs[0].pt = 102;
  v.codecs[0].rtx_pt = 103;
  answer.media[1].port = 0;  // sound refused
  for (auto& m : answer.media) m.setup = "active";
  ASSERT_TRUE(o.rtc->accept_answer(std::move(*o.pending), *sdp::parse(sdp::write(answer))));
  ASSERT_EQ(o.rtc->payload_params().size(), 1u);
  EXPECT_EQ(o.rtc->payload_params()[0].name, "H264");
  EXPECT_EQ(o.rtc->payload_params()[0].pt, 102);
  EXPECT_EQ(o.rtc->payload_params()[0].rtx_pt, std::optional<std::uint8_t>(103));
  EXPECT_TRUE(o.rtc->writer("0"));
  EXPECT_FALSE(o.rtc->writer("1"));
}

TEST(Sdp, MalformedTextIsRefusedWithItsKind) {
  struct Case {
    const char* what;
    std::string text;
    sdp::SdpError::Kind kind;
  } cases[] = {
      {"empty", "", sdp::SdpError::Kind::Parse},
      {"no version first", "o=- 1 1 IN IP4 0.0.0.0\r\n", sdp::SdpError::Kind::Parse},
      {"not key=value", "v=0\r\nhello\r\n", sdp::SdpError::Kind::Parse},
      {"m= port not a number", "v=0\r\nm=video x UDP/TLS/RTP/SAVPF 96\r\n", sdp::SdpError::Kind::Parse},
      {"m= too short", "v=0\r\nm=video 9\r\n", sdp::SdpError::Kind::Parse},
      {"rtpmap without clock", "v=0\r\nm=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8\r\n", sdp::SdpError::Kind::Parse},
      {"payload type above 127", "v=0\r\nm=video 9 RTP/AVP 200\r\na=rtpmap:200 VP8/90000\r\n",
       sdp::SdpError::Kind::Parse},
      {"bad c= address", "v=0\r\nm=video 9 RTP/AVP 96\r\nc=IN IP4 999.1.1.1\r\n", sdp::SdpError::Kind::Parse},
      {"mid twice", "v=0\r\nm=video 9 RTP/AVP 96\r\na=mid:a\r\nm=audio 9 RTP/AVP 111\r\na=mid:a\r\n",
       sdp::SdpError::Kind::Inconsistent},
  };
  for (const auto& c : cases) {
    auto r = sdp::parse(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    std::string prefix = c.kind == sdp::SdpError::Kind::Parse ? "SDP parse: " : "SDP inconsistent: ";
    EXPECT_EQ(r.error().to_string().rfind(prefix, 0), 0u) << r.error().to_string();
  }
}

TEST(Sdp, UnusableHostCandidatesAreRefused) {
  const char* bad[] = {"0.0.0.0", "255.255.255.255", "169.254.3.4", "224.0.0.1", "239.255.255.250", "::", "ff02::1"};
  for (const char* ip : bad) {
    auto rtc = std::move(*Rtc::create(RtcConfig::standard(), t0(), wall0()));
    auto r = rtc->add_local_candidate({*IpAddr::parse(ip), 5000});
    ASSERT_FALSE(r) << ip;
    EXPECT_EQ(r.error().to_string(), std::string("ICE bad candidate: invalid ip ") + ip);
  }
  const char* good[] = {"127.0.0.1", "10.0.0.1", "192.168.1.2", "::1", "fe80::1"};
  for (const char* ip : good) {
    auto rtc = std::move(*Rtc::create(RtcConfig::standard(), t0(), wall0()));
    EXPECT_TRUE(rtc->add_local_candidate({*IpAddr::parse(ip), 5000})) << ip;
  }
}

TEST(Sdp, NothingToOfferWithoutCodecs) {
  RtcConfig c = RtcConfig::standard();
  c.clear_codecs();
  auto rtc = std::move(*Rtc::create(c, t0(), wall0()));
  rtc->add_media(MediaKind::Video, sdp::Direction::SendOnly);
  rtc->add_media(MediaKind::Audio, sdp::Direction::SendOnly);
  EXPECT_FALSE(rtc->apply_changes());
}

}  // namespace
}  // namespace quorvelin::rtc

namespace quorvelin::rtc {
namespace {

TEST(Sdp, OnlyAPayloadNamedRtxRepairsAnother) {
  struct Case {
    const char* name;
    const char* lines;  // after "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98"
    std::optional<std::uint8_t> vp8_rtx;
  } cases[] = {
      {"rtx payload names its codec", "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n", 97},
      {"the codec names itself", "a=rtpmap:97 rtx/90000\r\na=fmtp:96 apt=96\r\n", std::nullopt},
      {"another codec names it", "a=rtpmap:97 rtx/90000\r\na=fmtp:98 apt=96\r\n", std::nullopt},
      {"rtx names an rtx payload", "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=97\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") +
                       "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" +
                       "a=rtpmap:96 VP8/90000\r\na=rtpmap:98 H264/90000\r\n" + c.lines;
    auto s = sdp::parse(text);
    ASSERT_TRUE(s) << s.error().to_string();
    ASSERT_EQ(s->media.size(), 1u);
    std::vector<std::string> names;
    for (const auto& codec : s->media[0].codecs) {
      names.push_back(codec.name);
      if (codec.name == "VP8") EXPECT_EQ(codec.rtx_pt, c.vp8_rtx);
      else EXPECT_EQ(codec.rtx_pt, std::nullopt);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"VP8", "H264"}));
  }
}

}  // namespace
}  // namespace quorvelin::rtc

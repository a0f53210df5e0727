// The sender's pieces that need no peer: SDP readers, error texts, pacer, loss simulation, the
// offer it makes and the answers it refuses.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <deque>
#include <map>

#include <cerrno>
#include <cstring>
#include <regex>

#include "quorvelin/base/debug.h"
#include "quorvelin/base/unique_fd.h"
#include "quorvelin/rtc/sdp.h"
#include "quorvelin/transport/answer.h"
#include "quorvelin/transport/error.h"
#include "quorvelin/transport/media_socket.h"
#include "quorvelin/transport/pacer.h"
#include "quorvelin/transport/send.h"
#include "quorvelin/transport/send_probe.h"

namespace quorvelin::transport {
namespace {

using namespace std::chrono_literals;
using send::Sender;
using send::SenderProbe;

const IpAddr kLoopback = IpAddr::v4(127, 0, 0, 1);

TEST(SdpReaders, VideoCodecsOfTheFirstAcceptedVideoSection) {
  struct Case {
    const char* sdp;
    std::vector<std::string> names;
  } cases[] = {
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n", {"VP8"}},
      // A rejected first video line gives way to the next one; the audio section ends it.
      {"m=video 0 UDP 96\na=rtpmap:96 VP8/90000\nm=video 9 UDP 98 99 100\na=rtpmap:98 h264/90000\n"
       "a=rtpmap:99 RTX/90000\na=rtpmap:100 H264/90000\nm=audio 9 UDP 111\na=rtpmap:111 opus/48000/2\n",
       {"h264"}},
      {"m=audio 9 UDP 111\na=rtpmap:111 opus/48000/2\nm=video 9 UDP 96 97\na=rtpmap:96 AV1\na=rtpmap:97 VP8/90000\n",
       {"AV1", "VP8"}},
      // The section closes at the next m= line even when it is rejected.
      {"m=video 9 UDP 96\na=rtpmap:96 VP8/90000\nm=video 9 UDP 98\na=rtpmap:98 H264/90000\n", {"VP8"}},
      // Lines without a blank or with an empty name are skipped; rtpmap outside video is ignored.
      {"a=rtpmap:96 VP9/90000\nm=video 9 UDP 96\na=rtpmap:96\na=rtpmap:97 /90000\na=rtpmap:98 H264\n", {"H264"}},
      {"m=video 0 UDP 96\na=rtpmap:96 VP8/90000\n", {}},
      {"m=video 0\na=rtpmap:96 VP8/90000\n", {"VP8"}},  // one character after the media word: accepted
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(video_codecs_in(c.sdp), c.names) << base::debug_quote(c.sdp);
}

TEST(SdpReaders, AudioAcceptedUnlessItsPortIsZero) {
  struct Case {
    const char* sdp;
    bool accepted;
  } cases[] = {
      {"m=video 9 UDP 96\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", true},
      {"m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n", false},
      {"m=audio 0 UDP 111\nm=audio 9 UDP 111\n", true},
      {"m=audio ", true},
      {"m=audio 0", true},
      {"m=audio 00 UDP 111", true},
      {"m=video 9 UDP 96\n", false},
      {" m=audio 9 UDP 111", false},
  };
  for (const auto& c : cases) EXPECT_EQ(audio_accepted(c.sdp), c.accepted) << base::debug_quote(c.sdp);
}

TEST(SdpReaders, ParsedDescriptionReadsLikeItsText) {
  struct Case {
    const char* sdp;
    std::vector<std::string> names;
    bool audio;
  } cases[] = {
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"
       "a=fmtp:97 apt=96\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n",
       {"VP8"},
       true},
      // A rejected first video line gives way to the next; names keep their case and come once.
      {"v=0\nm=video 0 UDP 96\na=rtpmap:96 VP8/90000\nm=video 9 UDP 98 99 100\na=rtpmap:98 h264/90000\n"
       "a=rtpmap:99 RTX/90000\na=rtpmap:100 H264/90000\nm=audio 0 UDP 111\n",
       {"h264"},
       false},
      {"v=0\nm=audio 9 UDP 111\nm=video 9 UDP 96 97\na=rtpmap:96 AV1/90000\na=rtpmap:97 VP8/90000\n",
       {"AV1", "VP8"},
       true},
      {"v=0\nm=video 0 UDP 96\na=rtpmap:96 VP8/90000\n", {}, false},
      {"v=0\n", {}, false},
  };
  for (const auto& c : cases) {
    auto parsed = rtc::sdp::parse(c.sdp);
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    EXPECT_EQ(video_codecs_in(*parsed), c.names) << base::debug_quote(c.sdp);
    EXPECT_EQ(audio_accepted(*parsed), c.audio) << base::debug_quote(c.sdp);
    // Where the text lists its payloads in m= order, both readings agree.
    EXPECT_EQ(video_codecs_in(std::string_view(c.sdp)), c.names) << base::debug_quote(c.sdp);
    EXPECT_EQ(audio_accepted(std::string_view(c.sdp)), c.audio) << base::debug_quote(c.sdp);
  }
  // The codecs come in the m= line's order, which is the answerer's preference.
  auto reordered = rtc::sdp::parse("v=0\nm=video 9 UDP 98 96\na=rtpmap:96 VP8/90000\na=rtpmap:98 H264/90000\n");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(video_codecs_in(*reordered), (std::vector<std::string>{"H264", "VP8"}));
}

TEST(TransportError, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    std::string display;
    std::string debug;
  } cases[] = {
      {Error::io_errno(ECONNREFUSED), "Connection refused", "Io(Os { code: 111, message: \"Connection refused\" })"},
      {Error::rtc(rtc::RtcError(rtc::RtcError::Kind::IceBadCandidate, "invalid ip 169.254.0.9")),
       "WebRTC: ICE bad candidate: invalid ip 169.254.0.9", "Rtc(\"ICE bad candidate: invalid ip 169.254.0.9\")"},
      {Error::sdp("nothing to offer"), "SDP: nothing to offer", "Sdp(\"nothing to offer\")"},
      {Error(Error::NoCommonCodec{{"H264", "VP8"}, {}}),
       "no video format in common: the sender offers h264, vp8, the room accepts none",
       "NoCommonCodec { offered: [\"H264\", \"VP8\"], supported: [] }"},
      {Error(Error::NoCommonCodec{{}, {VideoCodec::Vp8, VideoCodec::H264}}),
       "no video format in common: the sender offers none, the room accepts vp8, h264",
       "NoCommonCodec { offered: [], supported: [Vp8, H264] }"},
      {Error(Error::NotStarted{}), "no media session", "NotStarted"},
      {Error::sdp(rtc::sdp::SdpError::inconsistent("mid \"0\" used twice")),
       "SDP: SDP inconsistent: mid \"0\" used twice", "Sdp(\"SDP inconsistent: mid \\\"0\\\" used twice\")"},
      {Error::rtc(rtc::RtcError(rtc::RtcError::Kind::Dtls, "DTLS: handshake failed")), "WebRTC: DTLS: handshake failed",
       "Rtc(\"DTLS: handshake failed\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TransportError, KeepsTheStacksErrorWhole) {
  Error dtls = Error::rtc(rtc::RtcError(rtc::RtcError::Kind::Dtls, "DTLS: handshake failed"));
  ASSERT_TRUE(dtls.get_if<Error::Rtc>());
  EXPECT_EQ(dtls.get_if<Error::Rtc>()->error.kind(), rtc::RtcError::Kind::Dtls);
  EXPECT_EQ(dtls.get_if<Error::Rtc>()->error.detail(), "DTLS: handshake failed");

  auto s = Sender::with_media(kLoopback, std::vector<VideoCodec>{VideoCodec::Vp8}, 1, false);
  ASSERT_TRUE(s);
  auto r = s->accept_answer("v=0\nm=video 9 UDP 96\na=rtpmap:96 VP8/90000\na=mid:0\nm=audio 9 UDP 111\na=mid:0\n");
  ASSERT_FALSE(r);
  const auto* sdp = r.error().get_if<Error::Sdp>();
  ASSERT_TRUE(sdp) << r.error().debug();
  const auto* parse = std::get_if<rtc::sdp::SdpError>(&sdp->cause);
  ASSERT_TRUE(parse) << r.error().debug();
  EXPECT_EQ(parse->kind(), rtc::sdp::SdpError::Kind::Inconsistent);
  EXPECT_EQ(r.error().to_string(), "SDP: SDP inconsistent: mid \"0\" used twice");
}

constexpr rtc::TransmitKind kVideo = rtc::TransmitKind::Video;
constexpr rtc::TransmitKind kRtx = rtc::TransmitKind::Retransmission;

std::vector<std::uint8_t> rtp_packet(std::uint8_t pt, std::size_t size, std::uint8_t tag = 0) {
  std::vector<std::uint8_t> p(size, tag);
  p[0] = 0x80;
  p[1] = static_cast<std::uint8_t>(0x80 | pt);  // marker bit set: it must not matter
  return p;
}

TEST(Pacer, SpreadsVideoAtTheFixedRateRetransmissionsFirst) {
  base::Instant t0 = base::Instant{} + 1h;
  pacer::Pacer p(t0 - 10s);
  SocketAddr to{kLoopback, 5000};
  // The queue holds the packets' own buffers: what leaves is what was handed in, not a copy.
  std::map<std::uint8_t, const std::uint8_t*> handed;
  auto enqueue = [&](std::uint8_t pt, std::uint8_t tag, rtc::TransmitKind kind) {
    auto packet = rtp_packet(pt, 1200, tag);
    handed[tag] = packet.data();
    return p.enqueue(std::move(packet), kind, to, t0);
  };
  for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_FALSE(enqueue(96, i, kVideo)) << int(i);
  EXPECT_FALSE(enqueue(97, 9, kRtx));
  // An idle pacer starts from now, not from its old slot; each 1200-byte slot is 384 us.
  std::vector<std::pair<std::uint8_t, base::Duration>> left;
  for (auto t = t0; t <= t0 + 2ms; t += 1us)
    while (auto q = p.pop_due(t)) {
      left.emplace_back(q->bytes[2], t - t0);
      EXPECT_EQ(q->destination, to);
      EXPECT_EQ(q->bytes.data(), handed[q->bytes[2]]) << int(q->bytes[2]);
    }
  std::vector<std::pair<std::uint8_t, base::Duration>> want{{9, 0us}, {1, 384us}, {2, 768us}, {3, 1152us}};
  EXPECT_EQ(left, want);
  EXPECT_TRUE(p.empty());
  EXPECT_FALSE(p.enqueue(rtp_packet(96, 100), kVideo, to, t0 + 1s));
  EXPECT_EQ(p.next(), t0 + 1s);
}

TEST(Pacer, RetransmissionFloodIsBoundedAndNewVideoKeepsFlowing) {
  base::Instant t0 = base::Instant{} + 1h;
  pacer::Pacer p(t0);
  SocketAddr to{kLoopback, 5000};
  auto numbered = [](std::uint8_t pt, int n) {
    auto packet = rtp_packet(pt, 1200);
    packet[2] = static_cast<std::uint8_t>(n >> 8);
    packet[3] = static_cast<std::uint8_t>(n);
    return packet;
  };
  auto number = [](const std::vector<std::uint8_t>& b) { return (b[2] << 8) | b[3]; };
  // 1000 retransmissions at once: the oldest give way, the newest wait.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(p.enqueue(numbered(97, i), kRtx, to, t0));
  const std::size_t kept = pacer::kRtxQueueBytes / 1200;
  EXPECT_EQ(p.rtx_queue().size(), kept);
  EXPECT_EQ(p.rtx_bytes(), kept * 1200);
  EXPECT_EQ(p.rtx_dropped(), 1000 - kept);
  EXPECT_EQ(number(p.rtx_queue().front().bytes), static_cast<int>(1000 - kept));

  // Then a second of 20 retransmissions (192 Mbit/s) and one video packet (9.6 Mbit/s) every ms:
  // the video still leaves, each packet soon after it was queued.
  int video_sent = 0;
  base::Duration longest_wait{};
  std::deque<base::Instant> video_queued;
  for (int ms = 0; ms < 1000; ++ms) {
    base::Instant now = t0 + std::chrono::milliseconds(ms);
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(p.enqueue(numbered(97, i), kRtx, to, now));
    EXPECT_FALSE(p.enqueue(numbered(96, ms), kVideo, to, now));
    video_queued.push_back(now);
    for (auto t = now; t < now + 1ms; t += 16us)
      while (auto q = p.pop_due(t)) {
        if ((q->bytes[1] & 0x7F) == 96) {
          ++video_sent;
          longest_wait = std::max(longest_wait, t - video_queued.front());
          video_queued.pop_front();
        }
      }
    ASSERT_LE(p.rtx_bytes(), pacer::kRtxQueueBytes);
  }
  EXPECT_GE(video_sent, 990);
  // The longest wait is the burst: 64 KiB of retransmissions first, at half the rate net.
  EXPECT_LE(longest_wait, 50ms);
}

TEST(Pacer, HandsBackEverythingItDoesNotPace) {
  base::Instant now = base::Instant{} + 1h;
  SocketAddr to{kLoopback, 5000};
  pacer::Pacer p(now);
  // What a packet carries is told with it, not read from its bytes (SRTP has been applied).
  std::vector<std::uint8_t> opus = rtp_packet(111, 200), dtls(300, 22), stun(60, 0), rtcp = rtp_packet(72, 40),
                            video_like = rtp_packet(96, 1200);
  struct Case {
    const std::vector<std::uint8_t>* packet;
    rtc::TransmitKind kind;
  } cases[] = {
      {&opus, rtc::TransmitKind::Audio},       {&dtls, rtc::TransmitKind::Control},
      {&stun, rtc::TransmitKind::Control},     {&rtcp, rtc::TransmitKind::Control},
      {&video_like, rtc::TransmitKind::Audio}, {&video_like, rtc::TransmitKind::Control},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> packet = *c.packet;
    const std::uint8_t* bytes = packet.data();
    auto back = p.enqueue(std::move(packet), c.kind, to, now);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data(), bytes) << "the same buffer comes back";
    EXPECT_EQ(*back, *c.packet);
  }
  EXPECT_TRUE(p.empty());
}

TEST(DropTest, FollowsTheGeneratorAndSparesSmallPacketsAndDtls) {
  // Expected decisions from an independent xorshift64 (13, 7, 17) run from the starting state:
  // r = 69.51, 74.08, 1.35, 75.74, 77.10, 98.57, 5.76, 20.77, 1.75, 47.77.
  std::vector<bool> want{false, false, true, false, false, false, true, true, true, true};
  std::uint64_t state = send::kDropSeed;
  std::vector<std::uint8_t> big = rtp_packet(96, 200), small = rtp_packet(96, 199), dtls(1000, 22);
  std::vector<bool> got;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_FALSE(send::drop_test(50, state, small));  // never considered, the state stays
    EXPECT_FALSE(send::drop_test(50, state, dtls));
    got.push_back(send::drop_test(50, state, big));
  }
  EXPECT_EQ(got, want);
  std::uint64_t untouched = send::kDropSeed;
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(send::drop_test(0, untouched, big));
  EXPECT_EQ(untouched, send::kDropSeed);
  int dropped = 0;
  for (int i = 0; i < 10000; ++i) dropped += send::drop_test(100, state, big);
  EXPECT_EQ(dropped, 10000);
}

struct OfferCase {
  std::vector<VideoCodec> codecs;
  std::size_t tracks;
  bool audio;
  std::size_t video_lines;
  std::vector<std::string> video_rtpmaps;  // per video line, in order
};

TEST(SenderOffer, VideoLinesPayloadsAndSound) {
  OfferCase cases[] = {
      {{VideoCodec::H264}, 1, true, 1, {"96 H264/90000", "97 rtx/90000"}},
      {{VideoCodec::H264, VideoCodec::Vp8},
       1,
       false,
       1,
       {"96 H264/90000", "97 rtx/90000", "98 VP8/90000", "99 rtx/90000"}},
      {{VideoCodec::Vp8}, 0, false, 1, {"96 VP8/90000", "97 rtx/90000"}},
      {{VideoCodec::Vp8}, 2, true, 2, {"96 VP8/90000", "97 rtx/90000"}},
  };
  for (const auto& c : cases) {
    auto s = Sender::with_media(kLoopback, c.codecs, c.tracks, c.audio);
    ASSERT_TRUE(s) << s.error().to_string();
    auto offer = rtc::sdp::parse(s->offer());
    ASSERT_TRUE(offer) << offer.error().to_string();
    std::size_t video = 0, audio = 0;
    for (const auto& m : offer->media) {
      EXPECT_EQ(m.direction, rtc::sdp::Direction::SendOnly);
      ASSERT_EQ(m.candidates.size(), 1u);
      EXPECT_EQ(m.candidates[0].address, s->local());
      bool abs_capture = false;
      for (const auto& e : m.extmaps) abs_capture |= e.id == 5 && e.uri == rtc::kAbsCaptureTimeUri;
      EXPECT_TRUE(abs_capture);
      if (m.kind == "video") {
        EXPECT_EQ(audio, 0u) << "video lines come first";
        EXPECT_EQ(m.mid, SenderProbe::mids(*s).at(video));
        ++video;
      } else {
        ++audio;
        EXPECT_EQ(m.kind, "audio");
        ASSERT_EQ(m.codecs.size(), 1u);
        EXPECT_EQ(m.codecs[0].name, "opus");
        EXPECT_EQ(SenderProbe::audio_mid(*s), m.mid);
      }
    }
    EXPECT_EQ(video, c.video_lines);
    EXPECT_EQ(audio, c.audio ? 1u : 0u);
    ASSERT_EQ(SenderProbe::video_lines(*s), c.video_lines);
    for (std::size_t i = 0; i < c.video_lines; ++i) EXPECT_FALSE(SenderProbe::keyframe_in_flight(*s, i)) << i;
    // Every video line lists the same payloads; the H.264 line carries its fixed parameters.
    std::regex rtpmap("a=rtpmap:([^\r\n]*)");
    std::vector<std::string> maps;
    for (std::sregex_iterator it(s->offer().begin(), s->offer().end(), rtpmap), end; it != end; ++it)
      if ((*it)[1].str().find("opus") == std::string::npos) maps.push_back((*it)[1].str());
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.video_lines; ++i)
      want.insert(want.end(), c.video_rtpmaps.begin(), c.video_rtpmaps.end());
    EXPECT_EQ(maps, want);
    bool h264 = std::find(c.codecs.begin(), c.codecs.end(), VideoCodec::H264) != c.codecs.end();
    EXPECT_EQ(s->offer().find("profile-level-id=42e01f") != std::string::npos, h264);
    EXPECT_EQ(s->offer().find("packetization-mode=1") != std::string::npos, h264);
    EXPECT_EQ(s->offer().find("level-asymmetry-allowed=1") != std::string::npos, h264);
    EXPECT_EQ(s->local().ip, kLoopback);
    EXPECT_NE(s->local().port, 0);
  }
}

TEST(SenderOffer, RefusedLocalRouteIsAnIoError) {
  // The broadcast address cannot be connected to without asking for broadcast ("Permission denied"),
  // and on a machine with no route at all not even that far ("Network is unreachable"). The kernel's
  // own answer to a plain UDP connect is the oracle, so the test holds whatever the machine's routes.
  int refused = 0;
  {
    base::UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(probe);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) refused = errno;
  }
  if (refused == 0) GTEST_SKIP() << "this machine lets a plain socket connect to the broadcast address";
  auto s = Sender::with_media(IpAddr::v4(255, 255, 255, 255), std::vector<VideoCodec>{VideoCodec::Vp8}, 1, false);
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().get_if<Error::Io>()) << s.error().debug();
  EXPECT_EQ(s.error().to_string(), std::error_code(refused, std::system_category()).message());
}

// An answer made by the stack's own answerer, for the sender's offer.
std::string answer_for(const std::string& offer) {
  auto room = rtc::Rtc::create(
      [] {
        auto c = rtc::RtcConfig::standard();
        c.ice_lite = true;
        return c;
      }(),
      base::SteadyClock::instance().now(), std::chrono::system_clock::now());
  (void)(*room)->add_local_candidate(SocketAddr{kLoopback, 9});
  return *(*room)->accept_offer(*rtc::sdp::parse(offer));
}

TEST(SenderAnswer, ChoosesTheOfferedCodecOnceAndRefusesAgain) {
  std::vector<VideoCodec> codecs{VideoCodec::H264, VideoCodec::Vp8};
  auto s = Sender::with_media(kLoopback, codecs, 1, true);
  ASSERT_TRUE(s);
  std::string answer = answer_for(s->offer());
  auto chosen = s->accept_answer(answer);
  ASSERT_TRUE(chosen) << chosen.error().to_string();
  // The stack's answerer lists VP8 first, so VP8 is the first accepted name that was offered.
  EXPECT_EQ(*chosen, video_codecs_in(answer).front() == "VP8" ? VideoCodec::Vp8 : VideoCodec::H264);
  EXPECT_TRUE(s->codec().has_value());
  EXPECT_EQ(SenderProbe::rtx_pt(*s), static_cast<std::uint8_t>(SenderProbe::video_pt(*s) + 1));
  EXPECT_TRUE(s->audio_accepted());
  EXPECT_EQ(SenderProbe::audio_pt(*s), 111);
  auto again = s->accept_answer(answer);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "no media session");
  // Before the media connection stands, frames and sound are dropped quietly, said so, and uncounted.
  std::vector<std::uint8_t> frame(5000, 1);
  EXPECT_EQ(s->write_track(0, frame, true, std::chrono::system_clock::now()), false);
  EXPECT_EQ(s->write_audio(frame, 960, std::chrono::system_clock::now()), false);
  EXPECT_EQ(s->counters().video_frames + s->counters().keyframes + s->counters().audio_packets, 0u);
}

TEST(SenderAnswer, RefusedAnswers) {
  struct Case {
    std::vector<VideoCodec> offered;
    std::string answer;
    std::string error;
  } cases[] = {
      {{VideoCodec::H264},
       "v=0\nm=video 9 UDP 96 97\na=rtpmap:96 AV1/90000\na=rtpmap:97 rtx/90000\n",
       "no video format in common: the sender offers h264, the room accepts none"},
      {{VideoCodec::H264},
       "v=0\nm=video 9 UDP 96\na=rtpmap:96 VP8/90000\na=rtpmap:97 vp8/90000\n",
       "no video format in common: the sender offers h264, the room accepts vp8"},
      {{VideoCodec::Vp8},
       "v=0\nm=video 0 UDP 96\na=rtpmap:96 VP8/90000\n",
       "no video format in common: the sender offers vp8, the room accepts none"},
      {{VideoCodec::Vp8}, "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\n", "SDP: SDP "},
      // An answer that does not read as SDP is refused as such, whatever codecs it names.
      {{VideoCodec::H264}, "m=video 9 UDP 96\na=rtpmap:96 VP8/90000\n", "SDP: SDP parse: first line is not v="},
  };
  for (const auto& c : cases) {
    auto s = Sender::with_media(kLoopback, c.offered, 1, false);
    ASSERT_TRUE(s);
    auto r = s->accept_answer(c.answer);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    // The offer is still pending after a refusal before the stack saw the answer.
    EXPECT_TRUE(SenderProbe::offer_pending(*s));
  }
}

TEST(SenderOffer, NothingToOffer) {
  auto s = Sender::with_media(kLoopback, std::vector<VideoCodec>{}, 1, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "SDP: nothing to offer");
}

// Answers that pass the codec names but not the stack, each with the text it ends in.
TEST(SenderAnswer, AnswersTheStackRefusesOrCannotUse) {
  struct Case {
    const char* from;
    const char* to;
    std::string error;
    bool pending_after;
  } cases[] = {
      // Without the room's certificate fingerprint no DTLS can be checked: the stack refuses.
      {"a=fingerprint:", "a=x-fingerprint:", "WebRTC: ", false},
      // The room would only send: nothing it accepts can carry our media.
      {"a=recvonly", "a=sendonly", "SDP: no payload type for vp8", false},
      // VP8 named at another clock rate is not the VP8 that was offered; the sound line still stands.
      {"VP8/90000", "VP8/48000", "SDP: no payload type for vp8", false},
  };
  for (const auto& c : cases) {
    auto s = Sender::with_media(kLoopback, std::vector<VideoCodec>{VideoCodec::Vp8}, 1, true);
    ASSERT_TRUE(s);
    std::string answer = answer_for(s->offer());
    for (std::size_t at; (at = answer.find(c.from)) != std::string::npos;)
      answer.replace(at, std::strlen(c.from), c.to);
    auto r = s->accept_answer(answer);
    ASSERT_FALSE(r) << c.from;
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
    EXPECT_EQ(SenderProbe::offer_pending(*s), c.pending_after);
    EXPECT_FALSE(s->codec().has_value());
  }
}

TEST(SenderAnswer, RejectedSoundLineLeavesSoundOff) {
  auto s = Sender::with_media(kLoopback, std::vector<VideoCodec>{VideoCodec::Vp8}, 1, true);
  ASSERT_TRUE(s);
  std::string answer = answer_for(s->offer());
  auto at = answer.find("m=audio ");
  ASSERT_NE(at, std::string::npos);
  answer.replace(at, answer.find(' ', at + 8) - at, "m=audio 0");
  ASSERT_TRUE(s->accept_answer(answer));
  EXPECT_FALSE(s->audio_accepted());
}

}  // namespace
}  // namespace quorvelin::transport

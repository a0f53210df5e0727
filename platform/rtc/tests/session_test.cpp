// Our offerer against our answerer, in memory on a simulated clock.
#include <gtest/gtest.h>

#include "peers.h"

namespace quorvelin::rtc {
namespace {

using testing::take_events;
using testing::Wire;
using namespace std::chrono_literals;

std::vector<std::uint8_t> fake_vp8(std::size_t size, bool key, std::uint8_t seed) {
  std::vector<std::uint8_t> f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
  f[0] = key ? 0x10 : 0x11;  // frame tag P bit: 0 key, 1 inter
  return f;
}

TEST(Session, ConnectsAndDeliversVp8FramesWhole) {
  Wire w = Wire::negotiated(1, false);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  auto& params = w.offerer.rtc->payload_params();
  ASSERT_FALSE(params.empty());
  EXPECT_EQ(params.front().name, "VP8");
  EXPECT_EQ(params.front().rtx_pt, std::optional<std::uint8_t>(97));

  auto writer = w.offerer.rtc->writer("0");
  ASSERT_TRUE(writer);
  // Sizes around the packet size and well past it.
  std::vector<std::vector<std::uint8_t>> frames = {fake_vp8(30000, true, 1), fake_vp8(1100, false, 2),
                                                   fake_vp8(1180, false, 3), fake_vp8(5, false, 4)};
  for (std::size_t i = 0; i < frames.size(); ++i)
    ASSERT_TRUE(writer->write(96, w.now, static_cast<std::uint32_t>(3000 * i), frames[i]));
  std::vector<MediaData> got;
  ASSERT_TRUE(w.run_until(
      [&] {
        for (auto& m : take_events<MediaData>(w.answerer)) got.push_back(std::move(m));
        return got.size() == frames.size();
      },
      1000ms));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(got[i].data, frames[i]) << i;
    EXPECT_EQ(got[i].rtp_time, 3000 * i);
    EXPECT_EQ(got[i].keyframe, i == 0);
  }
}

TEST(Session, DtlsRolesFollowTheSetupAttributes) {
  // The offer normally says actpass and our answerer takes the client role; an offer that says
  // active makes the answerer the server, and the offerer must then act as the client.
  for (bool offer_active : {false, true}) {
    SCOPED_TRACE(offer_active ? "offer says active" : "offer says actpass");
    Wire w = Wire::negotiated(1, false, true, [&](sdp::Session& offer) {
      if (offer_active)
        for (auto& m : offer.media) m.setup = "active";
    });
    ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
    ASSERT_TRUE(w.offerer.rtc->writer("0")->write(96, w.now, 0, fake_vp8(3000, true, 5)));
    ASSERT_TRUE(w.run_until([&] { return !take_events<MediaData>(w.answerer).empty(); }, 500ms));
  }
}

TEST(Session, KeyframeRequestsFromTheAnswererNameTheirLine) {
  for (bool fir : {false, true}) {
    SCOPED_TRACE(fir ? "FIR" : "PLI");
    Wire w = Wire::negotiated(2, false);
    ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
    for (const char* mid : {"0", "1"}) {
      auto writer = w.offerer.rtc->writer(mid);
      ASSERT_TRUE(writer);
      ASSERT_TRUE(writer->write(96, w.now, 0, fake_vp8(100, true, 1)));
    }
    ASSERT_TRUE(w.run_until([&] { return take_events<MediaData>(w.answerer).size() >= 1; }, 500ms));
    w.answerer.rtc->request_keyframe("1", fir);
    std::vector<KeyframeRequest> requests;
    ASSERT_TRUE(w.run_until(
        [&] {
          requests = take_events<KeyframeRequest>(w.offerer);
          return !requests.empty();
        },
        500ms));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].mid, "1");
    EXPECT_EQ(requests[0].full_intra, fir);
  }
}

TEST(Session, LostPacketIsNackedAndRetransmitted) {
  // With RTX agreed the repair comes on its own payload type; without (as webrtcbin answers) the
  // original packet is sent again.
  for (bool rtx : {true, false}) {
    SCOPED_TRACE(rtx ? "rtx" : "no rtx");
    Wire w = Wire::negotiated(1, false, rtx);
    ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
    ASSERT_EQ(w.offerer.rtc->payload_params()[0].rtx_pt.has_value(), rtx);
    int media_seen = 0;
    bool dropped = false;
    w.filter = [&](const Transmit& t, bool from_offerer) {
      // Drop the third media packet of the frame once.
      if (from_offerer && t.contents.size() > 200 && (t.contents[1] & 0x7F) == 96 && ++media_seen == 3 && !dropped) {
        dropped = true;
        return false;
      }
      return true;
    };
    auto frame = fake_vp8(8000, true, 9);
    ASSERT_TRUE(w.offerer.rtc->writer("0")->write(96, w.now, 0, frame));
    std::vector<MediaData> got;
    ASSERT_TRUE(w.run_until(
        [&] {
          for (auto& m : take_events<MediaData>(w.answerer)) got.push_back(std::move(m));
          return !got.empty();
        },
        1000ms));
    EXPECT_TRUE(dropped);
    EXPECT_EQ(got[0].data, frame);
    EXPECT_GE(w.answerer.rtc->stats().nacks_sent, 1u);
    EXPECT_GE(w.offerer.rtc->stats().rtx_sent, 1u);
    EXPECT_EQ(w.answerer.rtc->stats().rtx_received >= 1, rtx);
  }
}

TEST(Session, ConsentLossIsReportedOnceAndIsFinal) {
  Wire w = Wire::negotiated(1, false);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  take_events<IceStateChange>(w.offerer);
  take_events<Connected>(w.offerer);
  bool cut = true;
  const base::Instant from = w.now;
  w.filter = [&](const Transmit&, bool) { return !cut; };
  ASSERT_TRUE(w.run_until(
      [&] {
        for (auto& e : take_events<IceStateChange>(w.offerer))
          if (e.state == IceConnectionState::Disconnected) return true;
        return false;
      },
      40000ms, 50ms));
  EXPECT_GE(w.now - from, 24s);
  EXPECT_LE(w.now - from, 30s + 50ms);
  EXPECT_FALSE(w.offerer.rtc->connected());
  // The path heals, but consent is not taken back with the same credentials: nothing more leaves.
  cut = false;
  const std::size_t delivered = w.delivered;
  EXPECT_FALSE(w.run_until([&] { return !take_events<Connected>(w.offerer).empty(); }, 20000ms, 50ms));
  EXPECT_FALSE(w.offerer.rtc->connected());
  EXPECT_FALSE(w.offerer.rtc->can_send(w.now));
  ASSERT_TRUE(w.offerer.rtc->writer("0"));
  EXPECT_TRUE(w.offerer.rtc->writer("0")->write(96, w.now, 0, fake_vp8(3000, true, 1)));
  w.run_until([] { return false; }, 1000ms);
  EXPECT_EQ(w.delivered, delivered) << "nothing went out after consent expired";
}

TEST(Session, SoundComesOutInOrderAcrossSwapsAndLoss) {
  Wire w = Wire::negotiated(0, true);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  auto writer = w.offerer.rtc->writer("0");
  ASSERT_TRUE(writer);
  // Capture the sound packets, then deliver them in a scrambled order with one missing.
  std::vector<Transmit> held;
  w.filter = [&](const Transmit& t, bool from_offerer) {
    if (from_offerer && t.contents.size() > 12 && (t.contents[1] & 0x7F) == 111) {
      held.push_back(t);
      return false;
    }
    return true;
  };
  for (std::uint32_t i = 0; i < 8; ++i)
    ASSERT_TRUE(writer->write(111, w.now, i * 960, std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(i))));
  w.step();
  ASSERT_EQ(held.size(), 8u);
  w.filter = nullptr;
  auto deliver_and_take = [&](std::initializer_list<std::size_t> order) {
    for (std::size_t i : order)
      EXPECT_TRUE(w.answerer.rtc->handle_receive(w.now, held[i].source, held[i].destination, held[i].contents));
    w.step();
    std::vector<std::uint32_t> packets;
    for (auto& m : take_events<MediaData>(w.answerer)) {
      EXPECT_EQ(m.data, std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(m.rtp_time / 960)));
      packets.push_back(m.rtp_time / 960);
    }
    return packets;
  };
  // 1 and 2 swapped; 4 never arrives: 5 and 6 wait for it (two packets of reordering depth)...
  EXPECT_EQ(deliver_and_take({0, 2, 1, 3, 5, 6}), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // ...until a third later packet shows it is lost; a late duplicate is dropped.
  EXPECT_EQ(deliver_and_take({7, 2}), (std::vector<std::uint32_t>{5, 6, 7}));
}

TEST(Session, SenderReportsGoOutOncePerSecondWithTheirSdes) {
  Wire w = Wire::negotiated(1, false);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  ASSERT_TRUE(w.offerer.rtc->writer("0")->write(96, w.now, 0, fake_vp8(500, true, 1)));
  int reports = 0, with_more = 0;
  w.filter = [&](const Transmit& t, bool from_offerer) {
    // The first 8 bytes of SRTCP are in the clear. An SR without report blocks is 28 bytes and
    // SRTCP adds at most 20; anything longer carries the SDES compounded after it.
    if (from_offerer && t.contents.size() > 8 && t.contents[1] == 200) {
      ++reports;
      with_more += t.contents.size() > 28 + 20;
    }
    return true;
  };
  base::Instant start = w.now;
  w.run_until([&] { return w.now - start >= 10000ms; }, 10000ms, 10ms);
  EXPECT_GE(reports, 9);
  EXPECT_LE(reports, 11);
  EXPECT_EQ(with_more, reports);
}

TEST(Session, GarbageIsDroppedWithoutError) {
  Wire w = Wire::negotiated(1, true);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  const std::vector<std::vector<std::uint8_t>> junk = {
      {},
      {0x00},
      {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},  // STUN, no auth
      std::vector<std::uint8_t>(40, 22),                                                        // DTLS-ish
      std::vector<std::uint8_t>(100, 0x80),                                                     // RTP, bad auth
      {0x81, 0xC9, 0x00, 0x01, 1, 2, 3, 4},                                                     // RTCP, no auth
      std::vector<std::uint8_t>(30, 0xFF),
  };
  auto before = w.answerer.rtc->stats().dropped;
  for (const auto& d : junk) {
    auto r = w.answerer.rtc->handle_receive(w.now, w.offerer.address, w.answerer.address, d);
    EXPECT_TRUE(r.has_value());
  }
  EXPECT_GE(w.answerer.rtc->stats().dropped, before + 5);
  EXPECT_TRUE(w.answerer.rtc->connected());
}

TEST(Session, AnswerWithWrongFingerprintFailsTheConnection) {
  base::Instant now = base::Instant{} + std::chrono::hours(1);
  const std::chrono::system_clock::time_point wall = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  RtcConfig oc = RtcConfig::standard();
  auto offerer = std::move(*Rtc::create(oc, now, wall));
  ASSERT_TRUE(offerer->add_local_candidate({IpAddr::v4(127, 0, 0, 1), 40000}));
  offerer->add_media(MediaKind::Video, sdp::Direction::SendOnly);
  auto offer = offerer->apply_changes();
  RtcConfig ac = RtcConfig::standard();
  ac.ice_lite = true;
  auto answerer = std::move(*Rtc::create(ac, now, wall));
  ASSERT_TRUE(answerer->add_local_candidate({IpAddr::v4(127, 0, 0, 1), 40001}));
  auto answer_text = *answerer->accept_offer(*sdp::parse(offer->first));
  auto answer = *sdp::parse(answer_text);
  // Another certificate's fingerprint: what an attacker on the path would present.
  auto other = std::move(*Rtc::create(ac, now, wall));
  for (auto& m : answer.media)
    if (m.fingerprint) m.fingerprint->value = other->local_fingerprint();
  ASSERT_TRUE(offerer->accept_answer(std::move(offer->second), answer));

  Wire w;
  w.now = now;
  w.offerer = {std::move(offerer), {IpAddr::v4(127, 0, 0, 1), 40000}, {}, {}};
  w.answerer = {std::move(answerer), {IpAddr::v4(127, 0, 0, 1), 40001}, {}, {}};
  std::optional<RtcError> failure;
  std::optional<RtcError> answerer_failure;
  // Deliver by hand to catch the offerer's error, and the answerer's on the alert that follows it.
  for (int i = 0; i < 400 && !(failure && answerer_failure); ++i) {
    for (auto* p : {&w.offerer, &w.answerer}) {
      auto* q = p == &w.offerer ? &w.answerer : &w.offerer;
      for (;;) {
        Output out = p->rtc->poll_output();
        if (auto* t = std::get_if<Transmit>(&out)) {
          auto r = q->rtc->handle_receive(w.now, t->source, t->destination, t->contents);
          if (!r) (q == &w.offerer ? failure : answerer_failure) = r.error();
        } else if (std::holds_alternative<base::Instant>(out)) {
          break;
        }
      }
    }
    if (failure && !answerer_failure) continue;  // no time passes: the alert is already on its way
    w.now += 5ms;
    (void)w.offerer.rtc->handle_timeout(w.now);
    (void)w.answerer.rtc->handle_timeout(w.now);
  }
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind(), RtcError::Kind::Dtls);
  EXPECT_NE(failure->to_string().find("fingerprint"), std::string::npos);
  ASSERT_TRUE(std::holds_alternative<DtlsError>(failure->cause())) << failure->debug();
  EXPECT_EQ(std::get<DtlsError>(failure->cause()).kind(), DtlsError::Kind::Fingerprint);
  EXPECT_FALSE(w.offerer.rtc->connected());
  EXPECT_EQ(w.offerer.rtc->state(), SessionState::Closed);
  // The answerer heard the fatal alert at once and gave up too.
  ASSERT_TRUE(answerer_failure.has_value());
  EXPECT_NE(answerer_failure->to_string().find("bad certificate"), std::string::npos) << answerer_failure->to_string();
}

}  // namespace
}  // namespace quorvelin::rtc

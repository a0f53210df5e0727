#include "quorvelin/rtp/depacketizer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "quorvelin/rtp/h264.h"
#include "quorvelin/rtp/vp8.h"

namespace quorvelin::rtp {

struct DepacketizerProbe {
  static std::uint64_t slot_visits(const Depacketizer& d) { return d.slot_visits_; }
};

namespace {

using Bytes = std::vector<std::uint8_t>;

struct TestFrame {
  Bytes data;  // as the depacketiser hands it out
  bool key;
  std::vector<Bytes> packets;
};

// Builds frames and their RTP packets the way a sender would.
class Stream {
 public:
  Stream(Codec codec, std::uint16_t first_sequence, std::size_t max_payload = 200)
      : codec_(codec), seq_(first_sequence), max_(max_payload) {}

  TestFrame frame(std::size_t size, bool key) {
    TestFrame f;
    f.key = key;
    Bytes buf(max_);
    auto emit = [&](Payload pl) {
      Header h;
      h.payload_type = 96;
      h.sequence = seq_++;
      h.timestamp = ts_;
      h.ssrc = 7;
      h.marker = pl.marker;
      Bytes pkt(h.size() + pl.size);
      EXPECT_TRUE(write_packet(h, std::span(buf.data(), pl.size), pkt));
      f.packets.push_back(std::move(pkt));
    };
    if (codec_ == Codec::Vp8) {
      f.data.resize(size);
      for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<std::uint8_t>(i + counter_);
      f.data[0] = static_cast<std::uint8_t>((f.data[0] & 0xFE) | (key ? 0 : 1));
      EXPECT_TRUE(vp8_.start(f.data, max_));
      while (auto pl = vp8_.next(buf)) emit(*pl);
    } else {
      // SPS + PPS + IDR, or one non-IDR slice, with 4-byte start codes as handed out.
      auto add = [&](std::uint8_t header, std::size_t n) {
        f.data.insert(f.data.end(), {0, 0, 0, 1, header});
        for (std::size_t i = 1; i < n; ++i) f.data.push_back(static_cast<std::uint8_t>(0x20 + (i + counter_) % 150));
      };
      if (key) {
        add(0x67, 10);
        add(0x68, 4);
        add(0x65, size);
      } else {
        add(0x41, size);
      }
      EXPECT_TRUE(h264_.start(f.data, max_));
      while (auto pl = h264_.next(buf)) emit(*pl);
    }
    ts_ += 3000;
    ++counter_;
    return f;
  }

 private:
  Codec codec_;
  std::uint16_t seq_;
  std::uint32_t ts_ = 1000;
  std::size_t max_;
  std::uint8_t counter_ = 0;
  vp8::Packetizer vp8_;
  h264::Packetizer h264_;
};

void push(Depacketizer& d, const Bytes& pkt) {
  auto v = parse_packet(pkt);
  ASSERT_TRUE(v);
  d.push(*v);
}

struct Out {
  Bytes data;
  bool key;
  bool follows_loss;
};

std::vector<Out> drain(Depacketizer& d) {
  std::vector<Out> out;
  while (auto f = d.pop()) out.push_back({Bytes(f->data.begin(), f->data.end()), f->keyframe, f->follows_loss});
  return out;
}

class DepacketizerTest : public ::testing::TestWithParam<Codec> {};

TEST_P(DepacketizerTest, InOrderFramesComeOutWhole) {
  // Start just before the sequence number wraps.
  Stream s(GetParam(), 65530);
  Depacketizer d(GetParam());
  for (int i = 0; i < 6; ++i) {
    const TestFrame f = s.frame(i == 0 ? 900 : 150 + 40 * i, i == 0);
    for (const auto& p : f.packets) {
      EXPECT_FALSE(d.pop().has_value());  // nothing before the frame's last packet
      push(d, p);
    }
    auto out = drain(d);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, f.data);
    EXPECT_EQ(out[0].key, f.key);
    EXPECT_FALSE(out[0].follows_loss);
  }
  EXPECT_EQ(d.frames_dropped(), 0u);
  EXPECT_EQ(d.frames_out(), 6u);
}

TEST_P(DepacketizerTest, ReorderedAndDuplicatedPacketsStillMakeTheFrame) {
  Stream s(GetParam(), 100);
  Depacketizer d(GetParam());
  const TestFrame key = s.frame(1000, true);
  const TestFrame next = s.frame(500, false);
  std::vector<Bytes> order = key.packets;
  std::reverse(order.begin(), order.end());
  order.push_back(key.packets[1]);
  order.insert(order.end(), next.packets.begin(), next.packets.end());
  std::swap(order[order.size() - 1], order[order.size() - 2]);
  for (const auto& p : order) push(d, p);
  auto out = drain(d);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, key.data);
  EXPECT_EQ(out[1].data, next.data);
}

TEST_P(DepacketizerTest, LateRetransmissionCompletesTheWaitingFrame) {
  Stream s(GetParam(), 0);
  Depacketizer d(GetParam());
  const TestFrame a = s.frame(800, true);
  const TestFrame b = s.frame(600, false);
  const TestFrame c = s.frame(600, false);
  for (std::size_t i = 0; i < a.packets.size(); ++i)
    if (i != 2) push(d, a.packets[i]);
  for (const auto& p : b.packets) push(d, p);
  EXPECT_TRUE(drain(d).empty());  // b is complete but waits behind a
  push(d, a.packets[2]);
  for (const auto& p : c.packets) push(d, p);
  auto out = drain(d);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].data, a.data);
  EXPECT_EQ(out[1].data, b.data);
  EXPECT_EQ(out[2].data, c.data);
  EXPECT_EQ(d.frames_dropped(), 0u);
}

TEST_P(DepacketizerTest, LostPacketsGiveUpFramesUntilAKeyframe) {
  Stream s(GetParam(), 40000);
  Depacketizer d(GetParam());
  const TestFrame k1 = s.frame(500, true);
  const TestFrame p1 = s.frame(500, false);
  const TestFrame p2 = s.frame(500, false);
  const TestFrame k2 = s.frame(700, true);
  const TestFrame p3 = s.frame(300, false);
  for (const auto& p : k1.packets) push(d, p);
  ASSERT_EQ(drain(d).size(), 1u);
  for (std::size_t i = 1; i < p1.packets.size(); ++i) push(d, p1.packets[i]);  // first packet lost
  for (const auto& p : p2.packets) push(d, p);
  EXPECT_TRUE(drain(d).empty());
  // The next keyframe does not wait for the lost packet.
  for (const auto& p : k2.packets) push(d, p);
  for (const auto& p : p3.packets) push(d, p);
  auto out = drain(d);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, k2.data);
  EXPECT_TRUE(out[0].key);
  EXPECT_EQ(out[1].data, p3.data);
  EXPECT_FALSE(out[1].follows_loss);
  EXPECT_EQ(d.frames_dropped(), 2u);
  // The lost packet arriving now is too late and changes nothing.
  push(d, p1.packets[0]);
  EXPECT_TRUE(drain(d).empty());
}

TEST_P(DepacketizerTest, SkippingABlockedFrameMarksLaterFramesAsDamaged) {
  Stream s(GetParam(), 65000);
  Depacketizer d(GetParam());
  const TestFrame k = s.frame(400, true);
  const TestFrame p1 = s.frame(600, false);
  const TestFrame p2 = s.frame(300, false);
  for (const auto& p : k.packets) push(d, p);
  ASSERT_EQ(drain(d).size(), 1u);
  EXPECT_FALSE(d.skip_blocked());  // nothing is blocked
  for (std::size_t i = 0; i < p1.packets.size(); ++i)
    if (i != 1) push(d, p1.packets[i]);
  for (const auto& p : p2.packets) push(d, p);
  EXPECT_TRUE(drain(d).empty());
  EXPECT_TRUE(d.skip_blocked());
  auto out = drain(d);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, p2.data);
  EXPECT_TRUE(out[0].follows_loss);
  EXPECT_EQ(d.frames_dropped(), 1u);
}

TEST_P(DepacketizerTest, WaitsNoLongerThanTheWindowAllows) {
  Stream s(GetParam(), 1);
  Depacketizer d(GetParam());
  const TestFrame first = s.frame(400, true);
  for (std::size_t i = 0; i < first.packets.size(); ++i)
    if (i != 1) push(d, first.packets[i]);
  std::size_t frames = 0;
  Bytes last;
  for (int i = 0; i < 400; ++i) {
    const TestFrame f = s.frame(500, false);
    for (const auto& p : f.packets) push(d, p);
    for (auto& o : drain(d)) {
      ++frames;
      last = o.data;
    }
    if (i == 399) {
      EXPECT_EQ(last, f.data);
    }
  }
  EXPECT_GT(frames, 0u);
  EXPECT_GE(d.frames_dropped(), 1u);
}

TEST_P(DepacketizerTest, PaddingOnlyPacketsBetweenFramesAreSkipped) {
  Stream s(GetParam(), 300);
  Depacketizer d(GetParam());
  const TestFrame a = s.frame(300, true);
  const TestFrame b = s.frame(300, false);
  for (const auto& p : a.packets) push(d, p);
  // Two probes with their own sequence numbers: renumber b to follow them.
  auto v = parse_packet(a.packets.back());
  for (std::uint16_t i = 1; i <= 2; ++i) {
    Header h;
    h.payload_type = 96;
    h.sequence = static_cast<std::uint16_t>(v->sequence + i);
    h.timestamp = v->timestamp;
    h.ssrc = v->ssrc;
    h.padding = 200;
    Bytes probe(h.size() + 200);
    ASSERT_TRUE(write_packet(h, {}, probe));
    push(d, probe);
  }
  for (const auto& p : b.packets) {
    Bytes moved = p;
    const auto seq = static_cast<std::uint16_t>(parse_packet(p)->sequence + 2);
    moved[2] = static_cast<std::uint8_t>(seq >> 8);
    moved[3] = static_cast<std::uint8_t>(seq);
    push(d, moved);
  }
  auto out = drain(d);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, a.data);
  EXPECT_EQ(out[1].data, b.data);
  EXPECT_EQ(d.frames_dropped(), 0u);
}

TEST_P(DepacketizerTest, SequenceJumpFarBeyondTheWindow) {
  Stream before(GetParam(), 100);
  Stream after(GetParam(), 100 + 20000);
  Depacketizer d(GetParam());
  const TestFrame a = before.frame(300, true);
  const TestFrame b = before.frame(300, false);
  for (const auto& p : a.packets) push(d, p);
  for (std::size_t i = 1; i < b.packets.size(); ++i) push(d, b.packets[i]);  // b stays incomplete
  ASSERT_EQ(drain(d).size(), 1u);
  const TestFrame c = after.frame(300, true);
  const TestFrame e = after.frame(300, false);
  for (const auto& p : c.packets) push(d, p);
  for (const auto& p : e.packets) push(d, p);
  auto out = drain(d);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].data, c.data);
  EXPECT_EQ(out[1].data, e.data);
  EXPECT_GE(d.frames_dropped(), 1u);
}

// A long stream through a hostile network: reordering within a few packets, duplicates and loss.
// Whatever comes out must be exactly a frame that was sent, in order, each at most once.
TEST_P(DepacketizerTest, HostileNetworkNeverYieldsAWrongFrame) {
  struct Case {
    unsigned seed;
    int loss_per_mille;
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 10}, Case{4, 50}, Case{5, 200}}) {
    SCOPED_TRACE(c.seed);
    std::mt19937 rng(c.seed);
    Stream s(GetParam(), static_cast<std::uint16_t>(rng()));
    Depacketizer d(GetParam());
    std::map<std::uint32_t, TestFrame> sent;  // by timestamp
    std::vector<Bytes> wire;
    for (int i = 0; i < 300; ++i) {
      const bool key = i % 30 == 0;
      TestFrame f = s.frame(key ? 1500 + rng() % 3000 : 20 + rng() % 900, key);
      const std::uint32_t ts = parse_packet(f.packets[0])->timestamp;
      for (auto& p : f.packets) {
        if (static_cast<int>(rng() % 1000) < c.loss_per_mille) continue;
        wire.push_back(p);
        if (rng() % 50 == 0) wire.push_back(p);  // duplicate
      }
      sent.emplace(ts, std::move(f));
    }
    for (std::size_t i = 0; i + 1 < wire.size(); ++i)
      std::swap(wire[i], wire[std::min(wire.size() - 1, i + rng() % 4)]);
    std::optional<std::uint32_t> last_ts;
    std::size_t out = 0;
    std::size_t waiting = 0;
    for (const auto& p : wire) {
      push(d, p);
      // The receiver's own time limit for a missing packet, counted here in packets.
      if (++waiting > 40 && d.skip_blocked()) waiting = 0;
      while (auto f = d.pop()) {
        waiting = 0;
        auto it = sent.find(f->timestamp);
        ASSERT_NE(it, sent.end());
        EXPECT_TRUE(std::ranges::equal(f->data, it->second.data)) << f->timestamp;
        EXPECT_EQ(f->keyframe, it->second.key);
        if (last_ts) {
          EXPECT_GT(f->timestamp, *last_ts);
        }
        last_ts = f->timestamp;
        ++out;
      }
    }
    if (c.loss_per_mille == 0) {
      EXPECT_EQ(out, sent.size());
      EXPECT_EQ(d.frames_dropped(), 0u);
    } else {
      EXPECT_GT(out, 0u);
      EXPECT_GT(d.frames_dropped(), 0u);
    }
  }
}

// Runs `body` in a child process and waits for it to end, at most `limit`; a child still running
// then is killed. True when it ended by itself with status 0.
bool ends_in_time(const std::function<void()>& body, int limit_ms) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    body();
    ::_exit(0);
  }
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  bool ended = true;
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    ended = ::poll(&p, 1, limit_ms) == 1;
    ::close(fd);
  }
  if (!ended) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Bytes empty_packet(std::uint16_t sequence) {
  Header h;
  h.payload_type = 96;
  h.sequence = sequence;
  h.timestamp = 1;
  h.ssrc = 7;
  Bytes pkt(h.size());
  EXPECT_TRUE(write_packet(h, {}, pkt));
  return pkt;
}

// Before the first frame is out, a slightly older packet may still be taken as the stream's start;
// it must never take the slot of the newest packet held. Three packets used to make push() spin for
// ever: empty ones at s and s + 2047, then one at s - 1.
TEST_P(DepacketizerTest, OlderPacketAWindowBehindTheNewestIsRefused) {
  for (const std::uint16_t s : {std::uint16_t{1000}, std::uint16_t{65000}}) {
    SCOPED_TRACE(s);
    const bool ok = ends_in_time(
        [&] {
          Depacketizer d(GetParam());
          const std::uint16_t newest = static_cast<std::uint16_t>(s + Depacketizer::kWindow - 1);
          for (const std::uint16_t q : {s, newest, static_cast<std::uint16_t>(s - 1)}) {
            auto v = parse_packet(empty_packet(q));
            if (!v) ::_exit(2);
            d.push(*v);
            while (d.pop()) {
            }
          }
          // The receiver goes on with the stream that follows.
          Stream after(GetParam(), static_cast<std::uint16_t>(newest + 1));
          const TestFrame k = after.frame(300, true);
          for (const auto& p : k.packets) {
            auto v = parse_packet(p);
            if (!v) ::_exit(2);
            d.push(*v);
          }
          auto f = d.pop();
          if (!f || !std::ranges::equal(f->data, k.data) || !f->keyframe) ::_exit(3);
        },
        30000);
    EXPECT_TRUE(ok) << "push() or pop() did not return, or the next keyframe did not come out";
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, DepacketizerTest, ::testing::Values(Codec::Vp8, Codec::H264),
                         [](const auto& info) { return info.param == Codec::Vp8 ? "Vp8" : "H264"; });

TEST(Depacketizer, CorruptPayloadDropsOnlyThatFrame) {
  Stream s(Codec::H264, 10);
  Depacketizer d(Codec::H264);
  const TestFrame k = s.frame(100, true);
  const TestFrame bad = s.frame(100, false);
  const TestFrame good = s.frame(100, false);
  for (const auto& p : k.packets) push(d, p);
  Bytes broken = bad.packets[0];
  broken[12] = 26;  // MTAP16: not in packetization-mode 1
  push(d, broken);
  for (const auto& p : good.packets) push(d, p);
  auto out = drain(d);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].data, good.data);
  EXPECT_EQ(d.frames_dropped(), 1u);
}

// A hostile sender: packets of one timestamp and no marker after a sequence number that never comes,
// each seeming to begin a frame (VP8: "start of partition 0"; H.264: after a padding-only packet)
// or none doing so. No frame ever completes. The slots looked at per packet, once the window is
// full, must stay within a few times what an ordinary stream costs, not grow with the thousand
// frame starts waiting.
TEST(Depacketizer, HostileRunsCostAFewOrdinaryPacketsEach) {
  constexpr int kPackets = 3 * static_cast<int>(Depacketizer::kWindow);
  constexpr int kMeasured = static_cast<int>(Depacketizer::kWindow);  // the last ones, in steady state
  const Bytes vp8_start = {0x10, 0x01};                              // S set, partition 0, a delta frame
  const Bytes h264_slice = {0x41, 0x9A};
  struct Case {
    const char* name;
    Codec codec;
    // The payload of the i-th packet, and whether a frame ends there (marker, next one a new timestamp).
    std::function<std::pair<Bytes, bool>(int)> packet;
    bool gap;  // the second sequence number is never sent
  };
  const Case cases[] = {
      {"vp8 ordinary", Codec::Vp8,
       [&](int) {
         return std::pair{vp8_start, true};
       },
       false},
      {"h264 ordinary", Codec::H264,
       [&](int) {
         return std::pair{h264_slice, true};
       },
       false},
      {"vp8 every packet a start", Codec::Vp8,
       [&](int) {
         return std::pair{vp8_start, false};
       },
       true},
      {"h264 starts after padding", Codec::H264,
       [&](int i) {
         return std::pair{i % 2 ? Bytes{} : h264_slice, false};
       },
       true},
      {"h264 no start at all", Codec::H264,
       [&](int) {
         return std::pair{h264_slice, false};
       },
       true},
  };
  double ordinary = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Depacketizer d(c.codec);
    std::uint16_t seq = 40000;
    std::uint32_t ts = 900000;  // far from the keyframe sent after
    std::uint64_t frames = 0;
    std::uint64_t before = 0;
    for (int i = 0; i < kPackets; ++i) {
      if (i == kPackets - kMeasured) before = DepacketizerProbe::slot_visits(d);
      const auto [payload, ends] = c.packet(i);
      PacketView v;
      v.payload_type = 96;
      v.sequence = seq++;
      v.timestamp = ts;
      v.marker = ends;
      v.payload = payload;
      d.push(v);
      while (d.pop()) ++frames;
      if (ends) ts += 3000;
      if (c.gap && i == 0) ++seq;
    }
    const double per_packet = static_cast<double>(DepacketizerProbe::slot_visits(d) - before) / kMeasured;
    if (!c.gap) {
      EXPECT_EQ(frames, static_cast<std::uint64_t>(kPackets));
      ordinary = std::max(ordinary, per_packet);
      continue;
    }
    EXPECT_LE(frames, 1u);  // at most the first packet, when it ends a frame
    EXPECT_LE(per_packet, 8 * ordinary) << "ordinary frames: " << ordinary << " per packet";
    // The receiver still takes the next real keyframe.
    Stream after(c.codec, seq);
    const TestFrame k = after.frame(900, true);
    for (const auto& p : k.packets) push(d, p);
    auto out = drain(d);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data, k.data);
    EXPECT_TRUE(out[0].key);
  }
}

TEST(Depacketizer, Vp8StreamJoinedMidFrameStartsAtTheNextFrame) {
  Stream s(Codec::Vp8, 500);
  Depacketizer d(Codec::Vp8);
  const TestFrame a = s.frame(600, true);
  const TestFrame b = s.frame(100, true);
  for (std::size_t i = 1; i < a.packets.size(); ++i) push(d, a.packets[i]);
  for (const auto& p : b.packets) push(d, p);
  auto out = drain(d);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, b.data);
}

}  // namespace
}  // namespace quorvelin::rtp

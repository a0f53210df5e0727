// Consent freshness over a lossy path, our offerer against our answerer on the simulated clock:
// media keeps leaving without a gap while the peer answers some of the consent checks, and stops
// 30 s after the peer has gone silent, not sooner.
#include <gtest/gtest.h>

#include <algorithm>

#include "peers.h"

namespace quorvelin::rtc {
namespace {

using testing::take_events;
using testing::Wire;
using namespace std::chrono_literals;

// Loses datagrams independently at `pct` percent, and now and then a burst of `burst` in a row.
// Each direction, and within it the STUN checks and answers apart from everything else, draws from
// a generator of its own: the n-th consent check or answer meets the same fate in every run,
// whenever the agent's random spacing sends it.
class LossyPath {
 public:
  LossyPath(double pct, double burst_start_pct, int burst)
      : pct_(pct), burst_start_pct_(burst_start_pct), burst_(burst) {}
  bool passes(const Transmit& t, bool from_offerer) {
    const bool stun = !t.contents.empty() && t.contents[0] <= 3;
    Way& w = ways_[(from_offerer ? 0 : 2) + (stun ? 1 : 0)];
    ++w.seen;
    if (w.in_burst > 0) {
      --w.in_burst;
      ++w.lost;
      return false;
    }
    if (draw(w) < burst_start_pct_) {
      w.in_burst = burst_ - 1;
      ++w.lost;
      return false;
    }
    if (draw(w) < pct_) {
      ++w.lost;
      return false;
    }
    return true;
  }
  // Percent of the datagrams lost one way.
  double loss_pct(bool from_offerer) const {
    const Way& a = ways_[from_offerer ? 0 : 2];
    const Way& b = ways_[from_offerer ? 1 : 3];
    return 100.0 * static_cast<double>(a.lost + b.lost) /
           static_cast<double>(std::max<std::uint64_t>(a.seen + b.seen, 1));
  }
  // Percent of the offerer's STUN checks that got no answer back: lost on the way, or the answer lost.
  double unanswered_checks_pct() const {
    return 100.0 * static_cast<double>(ways_[1].lost + ways_[3].lost) /
           static_cast<double>(std::max<std::uint64_t>(ways_[1].seen, 1));
  }

 private:
  struct Way {
    std::uint64_t state;
    std::uint64_t seen = 0, lost = 0;
    int in_burst = 0;
  };
  static double draw(Way& w) {
    w.state ^= w.state << 13;
    w.state ^= w.state >> 7;
    w.state ^= w.state << 17;
    return static_cast<double>(w.state % 10000) / 100.0;
  }
  double pct_, burst_start_pct_;
  int burst_;
  Way ways_[4] = {{0x2545F4914F6CDD1D}, {0x9E3779B97F4A7C15}, {0xD1B54A32D192ED03}, {0x8CB92BA72F3D8DD7}};
};

std::vector<std::uint8_t> small_vp8(std::uint32_t n) {
  std::vector<std::uint8_t> f(900, static_cast<std::uint8_t>(n));
  f[0] = 0x11;  // an inter frame: one packet each
  return f;
}

TEST(Consent, HoldsForMinutesAtFifteenPercentLossAndEndsThirtySecondsAfterThePeerFallsSilent) {
  Wire w = Wire::negotiated(1, false);
  ASSERT_TRUE(w.run_until([&] { return w.connected(); }, 5000ms));
  take_events<IceStateChange>(w.offerer);

  // 13 % lost one by one and bursts of 6 starting at 0.5 % of datagrams: about 16 % each way. One
  // consent check in four then fails one way or the other; consent is lost only when the five to
  // seven checks of 30 s all fail, which for independent losses happens about once in three hours.
  LossyPath path(13, 0.5, 6);
  bool silent = false;
  std::vector<base::Instant> media_left;
  std::optional<base::Instant> last_answer;  // the latest consent answer that got through
  w.filter = [&](const Transmit& t, bool from_offerer) {
    if (from_offerer && t.kind == TransmitKind::Video) media_left.push_back(w.now);
    if (!from_offerer && silent) return false;
    const bool passes = path.passes(t, from_offerer);
    if (passes && !from_offerer && !t.contents.empty() && t.contents[0] <= 3) last_answer = w.now;
    return passes;
  };
  constexpr auto kFrameInterval = 33ms;
  constexpr auto kTick = 5ms;
  std::uint32_t frame = 0;
  base::Instant next_frame = w.now;
  std::optional<base::Instant> disconnected;
  auto run_for = [&](base::Duration d) {
    const base::Instant until = w.now + d;
    while (w.now < until && !disconnected) {
      if (w.now >= next_frame) {
        ASSERT_TRUE(w.offerer.rtc->writer("0")->write(96, w.now, frame * 3000, small_vp8(frame)));
        ++frame;
        next_frame += kFrameInterval;
      }
      w.run_until([] { return true; }, 0ms);
      for (auto& e : take_events<IceStateChange>(w.offerer))
        if (e.state == IceConnectionState::Disconnected) disconnected = w.now;
      w.now += kTick;
      for (auto* p : {&w.offerer, &w.answerer}) {
        if (w.now >= p->timeout) {
          ASSERT_TRUE(p->rtc->handle_timeout(w.now));
        }
      }
    }
  };
  auto longest_gap = [&](std::size_t from) {
    base::Duration longest{};
    for (std::size_t i = from + 1; i < media_left.size(); ++i)
      longest = std::max(longest, media_left[i] - media_left[i - 1]);
    return longest;
  };

  const base::Instant start = w.now;
  ASSERT_NO_FATAL_FAILURE(run_for(5min));
  EXPECT_FALSE(disconnected) << "consent lost after "
                             << std::chrono::duration<double>(disconnected.value_or(start) - start).count() << " s";
  EXPECT_GE(path.loss_pct(true), 13.0);
  EXPECT_GE(path.loss_pct(false), 13.0);
  EXPECT_GE(path.unanswered_checks_pct(), 20.0);
  EXPECT_GE(w.offerer.rtc->stats().nacks_received, 100u) << "the answerer saw the loss and asked again";
  // Every frame left when it was written: no gap beyond the frame interval and one clock step.
  EXPECT_LE(longest_gap(0), kFrameInterval + kTick);
  EXPECT_GE(media_left.size(), static_cast<std::size_t>(5min / kFrameInterval));

  // The peer falls silent. Media goes on leaving until consent expires, 30 s after the last answered
  // check left (here the answer comes back at once), and then stops.
  silent = true;
  const base::Instant quiet = w.now;
  const std::size_t before = media_left.size();
  ASSERT_NO_FATAL_FAILURE(run_for(40s));
  ASSERT_TRUE(disconnected && last_answer);
  EXPECT_GE(*disconnected, *last_answer + 30s);
  EXPECT_LE(*disconnected, *last_answer + 30s + kTick);
  EXPECT_LE(*disconnected - quiet, 30s + kTick);
  EXPECT_LE(longest_gap(before - 1), kFrameInterval + kTick);
  ASSERT_FALSE(media_left.empty());
  EXPECT_LE(media_left.back(), *disconnected);
  EXPECT_GE(media_left.back() + kFrameInterval + kTick, *disconnected);
  EXPECT_FALSE(w.offerer.rtc->connected());
}

}  // namespace
}  // namespace quorvelin::rtc

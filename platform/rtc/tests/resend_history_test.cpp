// The retransmission history: what is held, within what bound, and how often one packet may be resent.
#include <gtest/gtest.h>

#include <vector>

#include "resend_history.h"

namespace quorvelin::rtc {
namespace {

using namespace std::chrono_literals;
using Refusal = ResendHistory::Refusal;

// A minimal RTP packet (version 2, payload type 96) with that sequence number and a payload byte.
std::vector<std::uint8_t> packet(std::uint16_t seq, std::uint8_t payload) {
  std::vector<std::uint8_t> p(13, 0);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[12] = payload;
  return p;
}

const base::Instant t0 = base::Instant{} + 1h;

TEST(ResendHistory, RequestsAreAnsweredOncePerRoundTrip) {
  struct Request {
    base::Duration at;
    bool resent;
  };
  struct Case {
    const char* name;
    std::optional<base::Duration> rtt;
    std::vector<Request> requests;
  } cases[] = {
      {"unknown round trip: 30 ms apart", std::nullopt, {{0ms, true}, {29ms, false}, {30ms, true}, {59ms, false}}},
      {"a short round trip counts as 30 ms", 5ms, {{0ms, true}, {10ms, false}, {30ms, true}}},
      {"200 ms round trip", 200ms, {{0ms, true}, {100ms, false}, {199ms, false}, {200ms, true}}},
      {"a claimed 5 s round trip waits 1 s only", 5s, {{0ms, true}, {999ms, false}, {1000ms, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResendHistory h;
    h.store(7, packet(7, 0xAB));
    for (const auto& r : c.requests) {
      auto got = h.take(7, t0 + r.at, c.rtt);
      ASSERT_EQ(got.has_value(), r.resent)
          << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(r.at).count();
      if (got) {
        EXPECT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), packet(7, 0xAB));
      } else {
        EXPECT_EQ(got.error(), Refusal::RecentlyResent);
      }
    }
  }
}

TEST(ResendHistory, HoldsOnlyTheLastPacketsAndForgetsResendsOfReusedNumbers) {
  ResendHistory h(1 << 20, 8);  // room for 8 packets by number, many more by bytes
  for (std::uint16_t s = 0; s < 10; ++s) h.store(s, packet(s, static_cast<std::uint8_t>(s)));
  // 0 and 1 were pushed out by 8 and 9; never-sent numbers are unknown too.
  for (std::uint16_t s : {0, 1, 10, 500}) {
    auto got = h.take(s, t0, std::nullopt);
    ASSERT_FALSE(got) << s;
    EXPECT_EQ(got.error(), Refusal::Unknown) << s;
  }
  for (std::uint16_t s = 2; s < 10; ++s) {
    auto got = h.take(s, t0, std::nullopt);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ((*got)[12], s);
  }
  // A new packet in a resent packet's slot may be resent at once; so may the old number once
  // it comes round again with new contents (sequence numbers wrap).
  h.store(10, packet(10, 0x10));
  EXPECT_TRUE(h.take(10, t0 + 1ms, std::nullopt));
  h.store(3, packet(3, 0x33));
  auto again = h.take(3, t0 + 1ms, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[12], 0x33);
}

TEST(ResendHistory, WrapsAroundTheSequenceSpace) {
  ResendHistory h;
  for (std::uint32_t s = 65530; s < 65540; ++s) {
    const auto seq = static_cast<std::uint16_t>(s);
    h.store(seq, packet(seq, static_cast<std::uint8_t>(s)));
  }
  for (std::uint16_t s : {65530, 65535, 0, 3}) {
    auto got = h.take(s, t0, std::nullopt);
    ASSERT_TRUE(got) << s;
    EXPECT_EQ(((*got)[2] << 8) | (*got)[3], s);
  }
}

// A packet of `size` bytes whose every byte after the header says which packet it is.
std::vector<std::uint8_t> sized(std::uint16_t seq, std::size_t size) {
  auto p = packet(seq, 0);
  p.resize(size);
  for (std::size_t i = 12; i < size; ++i) p[i] = static_cast<std::uint8_t>(seq * 31 + i);
  return p;
}

TEST(ResendHistory, HoldsTheLastBytesAndEveryHeldPacketIsIntact) {
  // A small buffer that wraps often, packet sizes that do not divide it (so packets skip its end),
  // and sequence numbers that wrap. Checked against what must be: every packet of the last kBytes
  // bytes (less the one skip a buffer length can hold) among the last kSlots packets is held and
  // intact; nothing older than a buffer length or kSlots packets is.
  constexpr std::size_t kBytes = 10000, kSlots = 64, kLargest = 1212;
  ResendHistory h(kBytes, kSlots);
  std::vector<std::pair<std::uint16_t, std::size_t>> sent;
  std::uint64_t x = 0x2545F4914F6CDD1D;
  for (std::uint32_t n = 0; n < 3000; ++n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const auto seq = static_cast<std::uint16_t>(n + 65000);
    const std::size_t size = 13 + x % (kLargest - 12);
    h.store(seq, sized(seq, size));
    sent.emplace_back(seq, size);
    const auto now = t0 + n * 1s;  // a second apart: each packet may be resent again
    std::size_t bytes = 0;
    for (std::size_t back = 0; back < sent.size() && back < kSlots + 2; ++back) {
      const auto [s_seq, s_size] = sent[sent.size() - 1 - back];
      bytes += s_size;
      auto got = h.take(s_seq, now, std::nullopt);
      if (back < kSlots && bytes + kLargest <= kBytes) {
        ASSERT_TRUE(got) << n << " back " << back;
      }
      if (back >= kSlots || bytes > kBytes) {
        ASSERT_FALSE(got) << n << " back " << back;
      }
      if (got) {
        ASSERT_EQ(std::vector<std::uint8_t>(got->begin(), got->end()), sized(s_seq, s_size));
      }
    }
    ASSERT_LE(h.bytes(), kBytes);
    ASSERT_LE(h.packets(), kSlots);
  }
}

TEST(ResendHistory, AStartBurstAndThreeSecondsAfterItAreAllHeld) {
  // A screen share's start at 1440x900: a keyframe and a larger delta frame, about 700 full packets
  // (840 kB), then 3 s at 8 Mbit/s, the highest video rate (2,500 packets). A receiver that
  // stalled at the start may still ask for the first packet.
  ResendHistory h;
  constexpr std::size_t kBurst = 700, kAfter = 2500, kSize = 1200;
  for (std::uint32_t n = 0; n < kBurst + kAfter; ++n) h.store(static_cast<std::uint16_t>(n), sized(n, kSize));
  for (std::uint32_t n = 0; n < kBurst + kAfter; ++n) {
    auto got = h.take(static_cast<std::uint16_t>(n), t0, std::nullopt);
    ASSERT_TRUE(got) << n;
    ASSERT_EQ(got->size(), kSize);
    EXPECT_EQ((*got)[100], sized(n, kSize)[100]);
  }
  EXPECT_EQ(h.packets(), kBurst + kAfter);
  // Bounded all the same: a long run at the pacing rate's 25 Mbit/s keeps at most the buffer's worth.
  for (std::uint32_t n = 0; n < 40000; ++n) h.store(static_cast<std::uint16_t>(n), sized(n, kSize));
  EXPECT_LE(h.bytes(), ResendHistory::kMaxBytes);
  EXPECT_LE(h.packets(), ResendHistory::kSlots);
  EXPECT_GE(h.bytes(), ResendHistory::kMaxBytes - 2 * kSize);
}

}  // namespace
}  // namespace quorvelin::rtc

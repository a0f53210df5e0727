// The retransmission history: what is held, for how long, and how often one packet may be resent.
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
  ResendHistory h(8);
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

}  // namespace
}  // namespace quorvelin::rtc

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "quorvelin/audiocap/converter.h"
#include "quorvelin/audiocap/ring.h"

namespace {

using quorvelin::audiocap::Converter;
using quorvelin::audiocap::count_samples;
using quorvelin::audiocap::Levels;
using quorvelin::audiocap::SampleRing;
using quorvelin::audiocap::Shared;

std::vector<float> contents(Shared& shared) {
  std::lock_guard lock(shared.ring.mutex);
  std::vector<float> out(shared.ring.samples.size());
  shared.ring.samples.copy_front(out);
  return out;
}

std::vector<float> random_samples(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

TEST(SampleRing, BehavesLikeAQueueThroughWrapsAndGrowth) {
  SampleRing ring(8);
  std::deque<float> model;
  std::mt19937 rng(7);
  float next = 0;
  for (int round = 0; round < 2000; ++round) {
    const int pushes = static_cast<int>(rng() % 7);
    for (int i = 0; i < pushes; ++i) {
      ring.push_back(next);
      model.push_back(next);
      next += 1;
    }
    const size_t pops = rng() % 6;
    ring.pop_front(pops);
    for (size_t i = 0; i < pops && !model.empty(); ++i) model.pop_front();
    ASSERT_EQ(ring.size(), model.size());
    std::vector<float> front(std::min<size_t>(model.size(), 5));
    ring.copy_front(front);
    for (size_t i = 0; i < front.size(); ++i) ASSERT_EQ(front[i], model[i]);
    if (!model.empty()) {
      ASSERT_EQ(ring[model.size() - 1], model.back());
    }
  }
  EXPECT_GE(ring.capacity(), 8u);
}

TEST(SampleRing, SharedReservesTwoHundredFortyMilliseconds) {
  auto shared = Shared::create();
  EXPECT_EQ(shared->ring.samples.capacity(), 23040u);
  EXPECT_TRUE(shared->ring.samples.empty());
  EXPECT_FALSE(shared->stopped.load());
}

// At 48 kHz every input frame gives one pair, one frame late, starting with a pair of zeros.
TEST(Converter, At48kHzOutputIsInputOneFrameLate) {
  for (uint64_t channels : {1u, 2u}) {
    auto shared = Shared::create();
    Converter conv(channels, 48000);
    const auto in = random_samples(channels * 500, 3);
    conv.push(in, *shared);
    const auto out = contents(*shared);
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    for (size_t f = 1; f < 500; ++f) {
      const float l = in[(f - 1) * channels];
      const float r = in[(f - 1) * channels + channels - 1];
      ASSERT_EQ(out[2 * f], l) << f;
      ASSERT_EQ(out[2 * f + 1], r) << f;
    }
  }
}

// The down-mix against the weights worked out in double precision; the fourth channel never counts.
TEST(Converter, DownMixTable) {
  const double w = 1 / std::sqrt(2.0);
  for (uint64_t channels = 1; channels <= 10; ++channels) {
    for (float fourth : {0.0f, 0.9f}) {
      std::vector<float> frame(channels);
      for (uint64_t c = 0; c < channels; ++c) frame[c] = 0.1f * static_cast<float>(c + 1) - 0.45f;
      if (channels > 3) frame[3] = fourth;
      std::vector<float> in = frame;
      in.insert(in.end(), frame.begin(), frame.end());  // second frame pushes the first one out
      auto shared = Shared::create();
      Converter conv(channels, 48000);
      conv.push(in, *shared);
      const auto out = contents(*shared);
      ASSERT_EQ(out.size(), 4u) << channels;
      auto s = [&](size_t i) { return i < channels ? static_cast<double>(frame[i]) : 0.0; };
      double l = s(0), r = channels == 1 ? s(0) : s(1), div = 1;
      if (channels >= 3) l += w * s(2), r += w * s(2), div += w;
      if (channels >= 6) l += w * s(4), r += w * s(5), div += w;
      if (channels >= 8) l += w * s(6), r += w * s(7), div += w;
      EXPECT_NEAR(out[2], l / div, 1e-6) << channels;
      EXPECT_NEAR(out[3], r / div, 1e-6) << channels;
    }
  }
  // Six channels of 1.0 with anything on the fourth: exactly 1.0 on both sides.
  std::vector<float> six{1, 1, 1, -7, 1, 1, 1, 1, 1, 5, 1, 1};
  auto shared = Shared::create();
  Converter conv(6, 48000);
  conv.push(six, *shared);
  EXPECT_EQ(contents(*shared), (std::vector<float>{0, 0, 1.0f, 1.0f}));
}

TEST(Converter, PerChannelAndInterleavedFormsAgreeAcrossSplitRuns) {
  constexpr uint64_t kChannels = 6;
  constexpr size_t kFrames = 3000;
  std::vector<std::vector<float>> planes;
  for (uint64_t c = 0; c < kChannels; ++c) planes.push_back(random_samples(kFrames, 10 + static_cast<unsigned>(c)));
  std::vector<float> interleaved;
  for (size_t i = 0; i < kFrames; ++i)
    for (uint64_t c = 0; c < kChannels; ++c) interleaved.push_back(planes[c][i]);

  for (uint32_t rate : {48000u, 44100u, 96000u}) {
    auto a = Shared::create();
    auto b = Shared::create();
    Converter ca(kChannels, rate);
    Converter cb(kChannels, rate);
    // Interleaved runs that end inside frames; per-channel runs of whole frames.
    for (size_t at = 0; at < interleaved.size();) {
      const size_t n = std::min<size_t>(interleaved.size() - at, 1 + (at * 7) % 113);
      ca.push(std::span(interleaved).subspan(at, n), *a);
      at += n;
    }
    for (size_t at = 0; at < kFrames;) {
      const size_t n = std::min<size_t>(kFrames - at, 1 + at % 97);
      std::vector<const float*> ptrs;
      for (auto& p : planes) ptrs.push_back(p.data() + at);
      cb.push(ptrs, n, *b);
      at += n;
    }
    EXPECT_EQ(contents(*a), contents(*b)) << rate;
  }
}

TEST(Converter, PartialFrameWaitsForTheNextRun) {
  auto shared = Shared::create();
  Converter conv(2, 48000);
  const std::vector<float> first{0.25f, -0.5f, 0.75f};
  conv.push(first, *shared);
  EXPECT_EQ(contents(*shared).size(), 2u);  // one complete frame: its pair (zeros) comes out
  const std::vector<float> rest{0.125f, 0.0f, 0.0f};
  conv.push(rest, *shared);
  EXPECT_EQ(contents(*shared), (std::vector<float>{0, 0, 0.25f, -0.5f, 0.75f, 0.125f}));
}

// Feeds n input frames (stereo, value = frame number) in chunks while a reader drains the ring.
std::vector<float> convert_long(uint32_t rate, size_t frames, std::vector<size_t>* pairs_per_frame = nullptr) {
  auto shared = Shared::create();
  Converter conv(2, rate);
  std::vector<float> out;
  for (size_t f = 0; f < frames; ++f) {
    const float v = static_cast<float>(f);
    const float in[2] = {v, -v};
    conv.push(in, *shared);
    const auto got = contents(*shared);
    if (pairs_per_frame != nullptr) pairs_per_frame->push_back(got.size() / 2);
    out.insert(out.end(), got.begin(), got.end());
    std::lock_guard lock(shared->ring.mutex);
    shared->ring.samples.clear();
  }
  return out;
}

TEST(Converter, ResamplesCommonRates) {
  std::vector<size_t> per_frame;
  const auto at44 = convert_long(44100, 44100, &per_frame);
  const size_t frames = at44.size() / 2;
  EXPECT_NEAR(static_cast<double>(frames), 48000.0, 1.0);
  for (size_t n : per_frame) ASSERT_TRUE(n == 1 || n == 2) << n;
  // Linear interpolation of a ramp stays on the ramp (one frame late).
  for (size_t i = 4; i < at44.size(); i += 2) {
    const size_t frame = i / 2;
    const double pos = static_cast<double>(frame) * 44100.0 / 48000.0 - 1;
    ASSERT_NEAR(at44[i], pos, 1e-2) << i;  // single precision at values up to 44100
    ASSERT_EQ(at44[i + 1], -at44[i]);
  }

  const auto at96 = convert_long(96000, 1000);
  ASSERT_EQ(at96.size(), 1000u);  // 500 pairs: every second frame is dropped
  EXPECT_EQ(at96[0], 0.0f);
  for (size_t j = 1; j < 500; ++j) ASSERT_EQ(at96[2 * j], static_cast<float>(2 * j - 1)) << j;
}

TEST(Converter, RatesTooLowToBeRealAreDropped) {
  for (uint32_t rate : {0u, 1u, 7999u}) {
    auto shared = Shared::create();
    Converter conv(2, rate);
    EXPECT_FALSE(conv.usable()) << rate;
    const auto in = random_samples(1024, 1);
    conv.push(in, *shared);
    EXPECT_TRUE(contents(*shared).empty()) << rate;
  }
  auto shared = Shared::create();
  Converter conv(2, 8000);
  EXPECT_TRUE(conv.usable());
  const auto in = random_samples(200, 1);  // a hundred frames, six pairs each
  conv.push(in, *shared);
  EXPECT_NEAR(static_cast<double>(contents(*shared).size()), 1200.0, 2.0);
}

TEST(Converter, TrimsWholeFramesFromTheFront) {
  struct Case {
    size_t frames_in;  // stereo 48 kHz: two samples each
    size_t left;
  };
  const Case cases[] = {{9601, 17282}, {9600, 19200}, {11521, 17282}, {100, 200}};
  for (const auto& c : cases) {
    auto shared = Shared::create();
    Converter conv(2, 48000);
    std::vector<float> in(c.frames_in * 2);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i);
    conv.push(in, *shared);
    const auto out = contents(*shared);
    ASSERT_EQ(out.size(), c.left) << c.frames_in;
    // The newest samples stay: the last one is the second-to-last input frame's right sample.
    EXPECT_EQ(out.back(), in[in.size() - 3]) << c.frames_in;
  }
}

TEST(Levels, CountWhatPushConsumesAndKeepThePeak) {
  Levels levels;
  const std::vector<float> a{0.25f, -0.75f, NAN, 0.5f};
  count_samples(levels, a);
  EXPECT_EQ(levels.samples, 4u);
  EXPECT_EQ(levels.peak, 0.75f);
  const std::vector<float> left{0.1f, -0.9f, 0.2f};
  const std::vector<float> right{NAN, 0.3f, -0.2f};
  const float* buffers[] = {left.data(), right.data()};
  count_samples(levels, buffers, 2);  // two frames of two channels
  EXPECT_EQ(levels.samples, 8u);
  EXPECT_EQ(levels.peak, 0.9f);
  Levels only_nan;
  const std::vector<float> nan{NAN, -NAN};
  count_samples(only_nan, nan);
  EXPECT_EQ(only_nan.samples, 2u);
  EXPECT_EQ(only_nan.peak, 0.0f);
}

}  // namespace

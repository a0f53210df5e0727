#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include <opus/opus.h>

#include "quorvelin/codec_opus/encoder.h"

namespace quorvelin::codec_opus {
struct EncoderTestAccess {
  static OpusEncoder* state(Encoder& e) { return e.state_.get(); }
};
}  // namespace quorvelin::codec_opus

namespace {

using quorvelin::codec_opus::Encoder;
using quorvelin::codec_opus::EncoderTestAccess;

struct DecoderDestroy {
  void operator()(OpusDecoder* decoder) const noexcept { opus_decoder_destroy(decoder); }
};

Encoder make(uint32_t kbps = 128, uint32_t complexity = 8, uint32_t loss = 5) {
  auto e = Encoder::create(kbps, complexity, loss);
  if (!e) ADD_FAILURE() << e.error().to_string();
  return std::move(*e);
}

// Frame k of a stereo sine (the right channel a quarter period behind).
std::vector<float> sine_frame(uint64_t k, double hz = 1000, double amplitude = 0.5) {
  std::vector<float> out(1920);
  for (uint64_t i = 0; i < 960; ++i) {
    const double t = static_cast<double>(k * 960 + i) / 48000.0;
    out[2 * i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
    out[2 * i + 1] = static_cast<float>(amplitude * std::cos(2 * std::numbers::pi * hz * t));
  }
  return out;
}

// libopus's own decoder is the independent check: the sine comes back clean after the codec's delay.
TEST(OpusEncode, SineSurvivesTheRoundTripThroughTheDecoder) {
  auto enc = make();
  int err = 0;
  const std::unique_ptr<OpusDecoder, DecoderDestroy> decoder(opus_decoder_create(48000, 2, &err));
  ASSERT_EQ(err, OPUS_OK);
  OpusDecoder* dec = decoder.get();
  opus_int32 lookahead = 0;
  ASSERT_EQ(opus_encoder_ctl(EncoderTestAccess::state(enc), OPUS_GET_LOOKAHEAD(&lookahead)), OPUS_OK);

  std::vector<float> sent, received;
  std::vector<uint8_t> packet(1500);
  std::vector<float> pcm(1920);
  for (uint64_t k = 0; k < 50; ++k) {
    const auto frame = sine_frame(k);
    sent.insert(sent.end(), frame.begin(), frame.end());
    auto n = enc.encode(frame, packet);
    ASSERT_TRUE(n.has_value()) << n.error().to_string();
    ASSERT_GT(*n, 0u);
    ASSERT_LE(*n, 1500u);
    const int got = opus_decode_float(dec, packet.data(), static_cast<opus_int32>(*n), pcm.data(), 960, 0);
    ASSERT_EQ(got, 960);
    received.insert(received.end(), pcm.begin(), pcm.end());
  }

  // Skip the first 100 ms while the codec settles; compare sample for sample after the delay.
  const size_t delay = static_cast<size_t>(lookahead) * 2;
  double signal = 0, noise = 0;
  for (size_t i = 9600; i + delay < received.size(); ++i) {
    const double s = sent[i];
    const double d = received[i + delay] - s;
    signal += s * s;
    noise += d * d;
  }
  ASSERT_GT(noise, 0.0);
  EXPECT_GE(10 * std::log10(signal / noise), 30.0);
}

TEST(OpusCreate, SettingsReachTheLibraryCapped) {
  struct Case {
    uint32_t kbps, complexity, loss;
    opus_int32 want_complexity, want_loss;
  };
  const Case cases[] = {{128, 8, 5, 8, 5}, {64, 12, 150, 10, 100}, {96, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    auto enc = make(c.kbps, c.complexity, c.loss);
    OpusEncoder* st = EncoderTestAccess::state(enc);
    opus_int32 v = -1;
    ASSERT_EQ(opus_encoder_ctl(st, OPUS_GET_BITRATE(&v)), OPUS_OK);
    EXPECT_EQ(v, static_cast<opus_int32>(c.kbps * 1000));
    ASSERT_EQ(opus_encoder_ctl(st, OPUS_GET_COMPLEXITY(&v)), OPUS_OK);
    EXPECT_EQ(v, c.want_complexity);
    ASSERT_EQ(opus_encoder_ctl(st, OPUS_GET_PACKET_LOSS_PERC(&v)), OPUS_OK);
    EXPECT_EQ(v, c.want_loss);
    ASSERT_EQ(opus_encoder_ctl(st, OPUS_GET_SIGNAL(&v)), OPUS_OK);
    EXPECT_EQ(v, OPUS_SIGNAL_MUSIC);
    ASSERT_EQ(opus_encoder_ctl(st, OPUS_GET_INBAND_FEC(&v)), OPUS_OK);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(opus_encoder_ctl(st, OPUS_GET_DTX(&v)), OPUS_OK);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(opus_encoder_ctl(st, OPUS_GET_APPLICATION(&v)), OPUS_OK);
    EXPECT_EQ(v, OPUS_APPLICATION_AUDIO);
    // Kept as given.
    EXPECT_EQ(enc.complexity(), c.complexity);
    EXPECT_EQ(enc.loss_percent(), c.loss);
  }
}

TEST(OpusCreate, RefusedBitRateNamesTheStep) {
  auto enc = Encoder::create(0, 8, 5);
  ASSERT_FALSE(enc.has_value());
  EXPECT_EQ(enc.error().to_string(), std::string("libopus set bitrate: ") + opus_strerror(OPUS_BAD_ARG));
}

TEST(OpusEncode, WrongSampleCountEncodesNothing) {
  // Two encoders fed the same frames give the same packets, unless a refused call touched the state.
  auto a = make();
  auto b = make();
  std::vector<uint8_t> pa(1500), pb(1500);
  for (size_t n : {1919u, 1921u, 0u, 960u}) {
    std::vector<float> wrong(n, 0.25f);
    auto r = a.encode(wrong, pa);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "expected 1920 interleaved samples, got " + std::to_string(n));
  }
  for (uint64_t k = 0; k < 5; ++k) {
    const auto frame = sine_frame(k, 440);
    auto na = a.encode(frame, pa);
    auto nb = b.encode(frame, pb);
    ASSERT_TRUE(na.has_value() && nb.has_value());
    ASSERT_EQ(*na, *nb);
    EXPECT_TRUE(std::equal(pa.begin(), pa.begin() + static_cast<long>(*na), pb.begin())) << k;
  }
}

TEST(OpusEncode, SilenceShrinksToTinyPackets) {
  auto enc = make();
  std::vector<uint8_t> packet(1500);
  const std::vector<float> silence(1920, 0.0f);
  size_t smallest = 1500;
  for (int k = 0; k < 30; ++k) {
    auto n = enc.encode(silence, packet);
    ASSERT_TRUE(n.has_value());
    smallest = std::min(smallest, *n);
  }
  EXPECT_LT(smallest, 4u);
}

TEST(OpusEncode, TooSmallOutputIsALibraryFailureAndTheEncoderGoesOn) {
  auto enc = make();
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-0.9f, 0.9f);
  std::vector<float> loud(1920);
  for (auto& x : loud) x = d(rng);
  // No room at all (libopus squeezes any frame into a single byte, so only an empty buffer is too small).
  std::vector<uint8_t> none;
  auto r = enc.encode(loud, none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string().rfind("libopus encode: ", 0), 0u) << r.error().to_string();
  std::vector<uint8_t> packet(1500);
  auto ok = enc.encode(loud, packet);
  ASSERT_TRUE(ok.has_value());
  EXPECT_GT(*ok, 100u);
}

}  // namespace

#include "quorvelin/codec_opus/encoder.h"

#include <algorithm>
#include <climits>
#include <utility>

#include <fmt/format.h>
#include <opus/opus.h>

namespace quorvelin::codec_opus {

namespace {

// libopus texts are ASCII; anything else is replaced rather than trusted.
std::string library_text(int code) {
  std::string out;
  for (const char* p = opus_strerror(code); p != nullptr && *p != 0; ++p)
    out += static_cast<unsigned char>(*p) < 0x80 ? std::string(1, *p) : std::string("\xef\xbf\xbd");
  return out;
}

Error failure(std::string_view op, int code) { return Error::Library{op, library_text(code)}; }

}  // namespace

std::string Error::to_string() const {
  if (const auto* e = std::get_if<Library>(&v_)) return fmt::format("libopus {}: {}", e->op, e->message);
  const auto& e = std::get<WrongSampleCount>(v_);
  return fmt::format("expected {} interleaved samples, got {}", e.expected, e.got);
}

void Encoder::StateDestroy::operator()(OpusEncoder* state) const noexcept { opus_encoder_destroy(state); }

std::expected<Encoder, Error> Encoder::create(uint32_t bitrate_kbps, uint32_t complexity, uint32_t loss_percent) {
  int err = OPUS_OK;
  State owned(opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &err));
  if (err < 0) return std::unexpected(failure("encoder_create", err));
  if (owned == nullptr) return std::unexpected(Error::Library{"encoder_create", "no state"});
  OpusEncoder* state = owned.get();

  // A rate beyond what an int holds is clamped; libopus clamps it further to what it supports.
  const auto bps = static_cast<opus_int32>(std::min<int64_t>(int64_t{bitrate_kbps} * 1000, INT32_MAX));
  // Evaluated in order; the first failure stops the rest.
  auto apply = [&](std::string_view op, auto&& ctl) -> std::expected<void, Error> {
    const int r = ctl();
    if (r < 0) return std::unexpected(failure(op, r));
    return {};
  };
  std::expected<void, Error> r = apply("set bitrate", [&] { return opus_encoder_ctl(state, OPUS_SET_BITRATE(bps)); });
  if (r)
    r = apply("set complexity", [&] {
      return opus_encoder_ctl(state, OPUS_SET_COMPLEXITY(static_cast<opus_int32>(std::min<uint32_t>(complexity, 10))));
    });
  if (r) r = apply("set signal", [&] { return opus_encoder_ctl(state, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)); });
  if (r) r = apply("set FEC", [&] { return opus_encoder_ctl(state, OPUS_SET_INBAND_FEC(1)); });
  if (r)
    r = apply("set loss", [&] {
      return opus_encoder_ctl(
          state, OPUS_SET_PACKET_LOSS_PERC(static_cast<opus_int32>(std::min<uint32_t>(loss_percent, 100))));
    });
  if (r) r = apply("set DTX", [&] { return opus_encoder_ctl(state, OPUS_SET_DTX(1)); });
  if (!r) return std::unexpected(r.error());
  return Encoder(std::move(owned), bitrate_kbps, complexity, loss_percent);
}

std::expected<std::size_t, Error> Encoder::encode(std::span<const float> samples, std::span<uint8_t> out) {
  if (samples.size() != kFrameSamples) return std::unexpected(Error::WrongSampleCount{kFrameSamples, samples.size()});
  const auto cap = static_cast<opus_int32>(std::min<std::size_t>(out.size(), INT32_MAX));
  // The library's pointer must not be null even when it may write nothing.
  unsigned char none = 0;
  unsigned char* data = out.empty() ? &none : out.data();
  const opus_int32 n = opus_encode_float(state_.get(), samples.data(), 960, data, cap);
  if (n < 0) return std::unexpected(failure("encode", n));
  return static_cast<std::size_t>(n);
}

}  // namespace quorvelin::codec_opus

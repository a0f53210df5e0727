#pragma once
// Opus over libopus for the computer's sound: 48 kHz stereo, 20 ms frames, music-like content sent
// over a lossy network (in-band FEC, expected loss, DTX in silence).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct OpusEncoder;

namespace quorvelin::codec_opus {

class Error {
 public:
  struct Library {
    std::string_view op;  // static text
    std::string message;
  };
  struct WrongSampleCount {
    std::size_t expected;
    std::size_t got;
  };
  using Variant = std::variant<Library, WrongSampleCount>;

  Error(Library v) : v_(std::move(v)) {}           // NOLINT: implicit by design
  Error(WrongSampleCount v) : v_(std::move(v)) {}  // NOLINT

  const Variant& variant() const { return v_; }
  std::string to_string() const;

 private:
  Variant v_;
};

class Encoder {
 public:
  static constexpr std::size_t kFrameSamples = 1920;  // 960 pairs: 20 ms at 48 kHz

  static std::expected<Encoder, Error> create(uint32_t bitrate_kbps, uint32_t complexity, uint32_t loss_percent);

  Encoder(Encoder&& other) noexcept = default;
  Encoder& operator=(Encoder&& other) noexcept = default;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  ~Encoder() = default;

  // One 20 ms frame of interleaved stereo into out; the packet length. Allocates nothing.
  std::expected<std::size_t, Error> encode(std::span<const float> samples, std::span<uint8_t> out);

  uint32_t bitrate_kbps() const { return bitrate_kbps_; }
  uint32_t complexity() const { return complexity_; }
  uint32_t loss_percent() const { return loss_percent_; }

 private:
  friend struct EncoderTestAccess;
  struct StateDestroy {
    void operator()(OpusEncoder* state) const noexcept;
  };
  using State = std::unique_ptr<OpusEncoder, StateDestroy>;

  Encoder(State state, uint32_t bitrate_kbps, uint32_t complexity, uint32_t loss_percent)
      : state_(std::move(state)), bitrate_kbps_(bitrate_kbps), complexity_(complexity), loss_percent_(loss_percent) {}

  State state_;
  uint32_t bitrate_kbps_;
  uint32_t complexity_;
  uint32_t loss_percent_;
};

}  // namespace quorvelin::codec_opus

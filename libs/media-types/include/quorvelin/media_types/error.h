#pragma once
// The error of every video encoder.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quorvelin/media_types/codec.h"

namespace quorvelin::media_types {

class CodecError {
 public:
  using Size = std::pair<uint32_t, uint32_t>;  // width, height

  // The texts held as string_view are static: operation names and fixed complaints.
  struct Unsupported {
    std::string_view operation;
    VideoCodec codec;
    bool operator==(const Unsupported&) const = default;
  };
  struct InvalidSettings {
    std::string_view message;
    bool operator==(const InvalidSettings&) const = default;
  };
  struct SizeMismatch {
    Size got;
    Size want;
    bool operator==(const SizeMismatch&) const = default;
  };
  struct Codec {
    VideoCodec codec;
    std::string_view op;
    std::string message;
    bool operator==(const Codec&) const = default;
  };
  using Variant = std::variant<Unsupported, InvalidSettings, SizeMismatch, Codec>;

  CodecError(Unsupported v) : v_(std::move(v)) {}      // NOLINT: implicit by design
  CodecError(InvalidSettings v) : v_(std::move(v)) {}  // NOLINT
  CodecError(SizeMismatch v) : v_(std::move(v)) {}     // NOLINT
  CodecError(Codec v) : v_(std::move(v)) {}            // NOLINT

  static CodecError unsupported(std::string_view operation, VideoCodec codec) { return Unsupported{operation, codec}; }
  static CodecError invalid_settings(std::string_view message) { return InvalidSettings{message}; }
  static CodecError size_mismatch(Size got, Size want) { return SizeMismatch{got, want}; }
  static CodecError codec_failure(VideoCodec codec, std::string_view op, std::string message) {
    return Codec{codec, op, std::move(message)};
  }

  const Variant& variant() const { return v_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }

  std::string to_string() const;
  std::string debug() const;

  bool operator==(const CodecError&) const = default;

 private:
  Variant v_;
};

}  // namespace quorvelin::media_types

template <>
struct fmt::formatter<quorvelin::media_types::CodecError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvelin::media_types::CodecError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

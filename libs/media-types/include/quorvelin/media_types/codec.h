#pragma once
// Video codec names as they travel in the room protocol, the SDP exchange and the engine's options.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace quorvelin::media_types::codec {

class VideoCodec {
 public:
  enum Value : uint8_t { Vp8 = 0, H264 = 1 };

  constexpr VideoCodec(Value value) : value_(value) {}  // NOLINT: implicit, so VideoCodec::Vp8 reads naturally
  constexpr operator Value() const { return value_; }  // lets a switch name the variants
  constexpr Value value() const { return value_; }

  // "vp8" or "h264" in any ASCII letter case; anything else (even with blanks around it) is none.
  static std::optional<VideoCodec> from_name(std::string_view name);

  // The reader for the engine's options: from_name, or the text the user sees.
  static std::expected<VideoCodec, std::string> from_str(std::string_view text);

  // Every known codec, in the order of preference lists.
  static constexpr std::array<Value, 2> all() { return {Vp8, H264}; }

  // "vp8" / "h264"
  std::string_view to_string() const;
  // "Vp8" / "H264"
  std::string_view debug() const;

 private:
  Value value_;
};

// The display names joined by ", "; "none" when there are none.
std::string list(std::span<const VideoCodec> codecs);

// The reader of every codec-list field of the control protocol. The value must be an array of strings,
// otherwise the JSON library's type error text comes back; unknown names and repeats are skipped.
std::expected<std::vector<VideoCodec>, std::string> deserialize_codec_list(const nlohmann::json& value);

// The form the protocol writes: an array of the display names.
nlohmann::json serialize_codec_list(std::span<const VideoCodec> codecs);

}  // namespace quorvelin::media_types::codec

namespace quorvelin::media_types {
using codec::VideoCodec;
}

template <>
struct fmt::formatter<quorvelin::media_types::codec::VideoCodec> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(quorvelin::media_types::codec::VideoCodec c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(c.to_string(), ctx);
  }
};

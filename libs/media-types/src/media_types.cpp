#include <cstddef>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quorvelin/base/ascii.h"
#include "quorvelin/base/debug.h"
#include "quorvelin/base/overloaded.h"
#include "quorvelin/media_types/codec.h"
#include "quorvelin/media_types/error.h"

namespace quorvelin::media_types {
namespace codec {

std::optional<VideoCodec> VideoCodec::from_name(std::string_view name) {
  for (Value v : all()) {
    if (base::ascii_iequals(name, VideoCodec(v).to_string())) return VideoCodec(v);
  }
  return std::nullopt;
}

std::expected<VideoCodec, std::string> VideoCodec::from_str(std::string_view text) {
  if (auto c = from_name(text)) return *c;
  const auto known = all();
  const std::vector<VideoCodec> names(known.begin(), known.end());
  return std::unexpected(fmt::format("unknown video codec {} (known: {})", base::debug_quote(text), list(names)));
}

std::string_view VideoCodec::to_string() const {
  switch (value_) {
    case Vp8: return "vp8";
    case H264: return "h264";
  }
  return "?";
}

std::string_view VideoCodec::debug() const {
  switch (value_) {
    case Vp8: return "Vp8";
    case H264: return "H264";
  }
  return "?";
}

std::string list(std::span<const VideoCodec> codecs) {
  if (codecs.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i != 0) out += ", ";
    out += codecs[i].to_string();
  }
  return out;
}

std::expected<std::vector<VideoCodec>, std::string> deserialize_codec_list(const nlohmann::json& value) {
  // The library's own checks give the type error texts, so a bad field reads like any other.
  try {
    const auto& array = value.get_ref<const nlohmann::json::array_t&>();
    std::vector<VideoCodec> out;
    for (const auto& element : array) {
      const auto& name = element.get_ref<const std::string&>();
      const auto codec = VideoCodec::from_name(name);
      if (!codec) continue;
      bool taken = false;
      for (VideoCodec c : out) taken = taken || c == *codec;
      if (!taken) out.push_back(*codec);
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

nlohmann::json serialize_codec_list(std::span<const VideoCodec> codecs) {
  auto out = nlohmann::json::array();
  for (VideoCodec c : codecs) out.push_back(std::string(c.to_string()));
  return out;
}

}  // namespace codec

namespace {

std::string size_debug(CodecError::Size s) { return fmt::format("({}, {})", s.first, s.second); }

}  // namespace

std::string CodecError::to_string() const {
  return std::visit(
      base::Overloaded{
          [](const Unsupported& e) { return fmt::format("this build can't {} {}", e.operation, e.codec.to_string()); },
          [](const InvalidSettings& e) { return fmt::format("invalid encoder settings: {}", e.message); },
          [](const SizeMismatch& e) {
            return fmt::format("frame is {}, encoder was configured for {}", size_debug(e.got), size_debug(e.want));
          },
          [](const Codec& e) { return fmt::format("{} {}: {}", e.codec.to_string(), e.op, e.message); },
      },
      v_);
}

std::string CodecError::debug() const {
  return std::visit(
      base::Overloaded{
          [](const Unsupported& e) {
            return fmt::format("Unsupported({}, {})", base::debug_quote(e.operation), e.codec.debug());
          },
          [](const InvalidSettings& e) { return fmt::format("InvalidSettings({})", base::debug_quote(e.message)); },
          [](const SizeMismatch& e) {
            return fmt::format("SizeMismatch {{ got: {}, want: {} }}", size_debug(e.got), size_debug(e.want));
          },
          [](const Codec& e) {
            return fmt::format("Codec {{ codec: {}, op: {}, message: {} }}", e.codec.debug(), base::debug_quote(e.op),
                               base::debug_quote(e.message));
          },
      },
      v_);
}

}  // namespace quorvelin::media_types

#pragma once
// What the encoder and the converter are set to: the screen or the video profile, possibly stepped
// down by the CPU ladder.
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace quorvelin::adapt::video_mode {

struct Profile {
  uint32_t fps = 0;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t bitrate_kbps = 0;
  uint32_t threads = 1;
  bool screen = true;  // true: sharp-text tuning; false: motion tuning

  // "15 fps, up to 1920x1080, 3000 kbps, 1 thread, screen tuning"
  std::string to_string() const;

  friend bool operator==(const Profile&, const Profile&) = default;
};

}  // namespace quorvelin::adapt::video_mode

namespace quorvelin::adapt {
using video_mode::Profile;
}

template <>
struct fmt::formatter<quorvelin::adapt::video_mode::Profile> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const quorvelin::adapt::video_mode::Profile& p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(p.to_string(), ctx);
  }
};

#include "quorvelin/adapt/profile.h"

namespace quorvelin::adapt::video_mode {

std::string Profile::to_string() const {
  return fmt::format("{} fps, up to {}x{}, {} kbps, {} thread{}, {} tuning", fps, max_width, max_height, bitrate_kbps,
                     threads, threads == 1 ? "" : "s", screen ? "screen" : "video");
}

}  // namespace quorvelin::adapt::video_mode

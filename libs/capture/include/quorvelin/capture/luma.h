#pragma once
// The luma plane of the converted picture, lent to the video-content detector. It lives here, below
// the converter, so the detector can read it without the capture library depending on conversion.
#include <cstdint>
#include <span>

namespace quorvelin::capture {

struct LumaView {
  std::span<const uint8_t> y;  // exactly width x height bytes
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t stride = 0;  // bytes per row; the converter's is always width
};

}  // namespace quorvelin::capture

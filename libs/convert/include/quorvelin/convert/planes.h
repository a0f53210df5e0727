#pragma once
// An owned 4:2:0 picture buffer with one spare row under each plane, so that a slice of rows that
// starts mid-row (a converted band at column x0) still fits for the last band of the picture.
#include <cstdint>
#include <vector>

#include "quorvelin/media_types/i420.h"

namespace quorvelin::convert {

struct Planes {
  std::vector<uint8_t> y;  // width x (height + 1), created 0
  std::vector<uint8_t> u;  // (width / 2) x (height / 2 + 1), created 128
  std::vector<uint8_t> v;  // same as u
  uint32_t width = 0;
  uint32_t height = 0;

  Planes() = default;
  Planes(uint32_t width, uint32_t height);

  uint32_t y_stride() const { return width; }
  uint32_t uv_stride() const { return width / 2; }
  // The picture cut to its exact plane sizes (never the spare rows).
  media_types::I420Frame view() const;
};

}  // namespace quorvelin::convert

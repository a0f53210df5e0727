#pragma once
// A planar 4:2:0 picture, BT.601 limited range, lent by the converter, the masked copy or the crop.
// It borrows the planes of the object that produced it and is valid until that object next changes.
#include <cstdint>
#include <span>

namespace quorvelin::media_types {

struct I420Frame {
  std::span<const uint8_t> y;  // height rows of y_stride bytes
  std::span<const uint8_t> u;  // (height / 2) rows of uv_stride bytes
  std::span<const uint8_t> v;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t y_stride = 0;
  uint32_t uv_stride = 0;
};

}  // namespace quorvelin::media_types

#include "quorvelin/convert/planes.h"

namespace quorvelin::convert {

Planes::Planes(uint32_t width, uint32_t height)
    : y(static_cast<size_t>(width) * (static_cast<size_t>(height) + 1), 0),
      u(static_cast<size_t>(width / 2) * (static_cast<size_t>(height / 2) + 1), 128),
      v(u.size(), 128),
      width(width),
      height(height) {}

media_types::I420Frame Planes::view() const {
  const size_t luma = static_cast<size_t>(width) * height;
  const size_t chroma = static_cast<size_t>(width / 2) * (height / 2);
  return media_types::I420Frame{std::span<const uint8_t>(y.data(), luma),
                                std::span<const uint8_t>(u.data(), chroma),
                                std::span<const uint8_t>(v.data(), chroma),
                                width,
                                height,
                                width,
                                width / 2};
}

}  // namespace quorvelin::convert

#include "quorvelin/adapt/scale_rect.h"

namespace quorvelin::adapt::video_track {

namespace {

// Products of two u32 fit in 64 bits. A quotient can exceed 32 bits only for a coordinate far
// outside the "from" picture; it saturates rather than wrapping to a small value.
uint32_t narrow(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

uint32_t scale_down(uint32_t v, uint32_t to, uint32_t from) { return narrow(uint64_t{v} * to / from); }

uint32_t scale_up(uint32_t v, uint32_t to, uint32_t from) {
  return narrow((uint64_t{v} * to + from - 1) / from);
}

}  // namespace

Rect scale_rect(const Rect& rect, uint32_t from_width, uint32_t from_height, uint32_t to_width,
                uint32_t to_height) {
  if (from_width == 0 || from_height == 0 || (from_width == to_width && from_height == to_height))
    return rect;
  return Rect{scale_down(rect.x0, to_width, from_width), scale_down(rect.y0, to_height, from_height),
              scale_up(rect.x1, to_width, from_width), scale_up(rect.y1, to_height, from_height)};
}

}  // namespace quorvelin::adapt::video_track

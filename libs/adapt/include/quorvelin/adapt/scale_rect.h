#pragma once
// Mapping rectangles between picture sizes (capture pixels to converted-picture pixels).
#include <cstdint>

#include "quorvelin/capture/capture.h"

namespace quorvelin::adapt::video_track {

using capture::Rect;

// Scales `rect` from a from_width x from_height picture to a to_width x to_height one: start edges
// rounded down, end edges rounded up, so the result still covers every pixel it covered. Unchanged
// when the sizes are equal or a "from" side is zero.
Rect scale_rect(const Rect& rect, uint32_t from_width, uint32_t from_height, uint32_t to_width,
                uint32_t to_height);

}  // namespace quorvelin::adapt::video_track

namespace quorvelin::adapt {
using video_track::scale_rect;
}

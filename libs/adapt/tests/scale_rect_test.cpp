// Mapping rectangles between picture sizes.
#include <gtest/gtest.h>

#include "quorvelin/adapt/scale_rect.h"

namespace quorvelin::adapt::video_track {
namespace {

TEST(ScaleRect, Table) {
  struct Case {
    Rect in;
    uint32_t fw, fh, tw, th;
    Rect want;
  };
  const Case cases[] = {
      {{1, 1, 3, 3}, 4, 4, 2, 2, {0, 0, 2, 2}},
      {{1, 1, 3, 3}, 0, 0, 2, 2, {1, 1, 3, 3}},
      {{1, 1, 3, 3}, 4, 0, 2, 2, {1, 1, 3, 3}},
      {{1, 1, 3, 3}, 4, 4, 4, 4, {1, 1, 3, 3}},
      // Start edges round down, end edges round up, separately per axis.
      {{100, 50, 1381, 771}, 2880, 1800, 1920, 1080, {66, 30, 921, 463}},
      {{0, 0, 2880, 1800}, 2880, 1800, 1920, 1080, {0, 0, 1920, 1080}},
      {{3, 3, 5, 5}, 10, 10, 30, 20, {9, 6, 15, 10}},
      // Products beyond 32 bits must not wrap.
      {{4000000000u, 0, 4000000001u, 1}, 4000000002u, 1, 4000000000u, 1, {3999999998u, 0, 4000000000u, 1}},
      {{70000, 70000, 70001, 70001}, 70002, 70002, 65536, 65536, {65534, 65534, 65536, 65536}},
      // Outside the picture when scaling up: saturates instead of wrapping.
      {{0, 0, UINT32_MAX, 1}, 1, 1, 3, 1, {0, 0, UINT32_MAX, 1}},
  };
  for (const Case& c : cases) {
    const Rect got = scale_rect(c.in, c.fw, c.fh, c.tw, c.th);
    EXPECT_EQ(got, c.want) << c.in.x0 << "," << c.in.y0 << "," << c.in.x1 << "," << c.in.y1 << " -> " << got.x0
                           << "," << got.y0 << "," << got.x1 << "," << got.y1;
  }
}

}  // namespace
}  // namespace quorvelin::adapt::video_track

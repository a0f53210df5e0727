// The opaque copy against a byte-by-byte reading of what it must do, over lengths around its block
// size and unaligned ends; bytes outside the destination range stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvelin/screen/pixels.h"

namespace quorvelin::screen {
namespace {

TEST(CopyOpaque, KeepsColourSetsAlphaAndStaysInsideItsRange) {
  for (size_t count : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 31u, 33u, 1440u}) {
    for (size_t misalign : {0u, 1u, 3u}) {
      std::vector<uint8_t> src(count * 4 + 8), dst(count * 4 + 8, 0x5a);
      for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37 + 11);
      copy_opaque(dst.data() + misalign, src.data() + (3 - misalign), count);
      for (size_t i = 0; i < dst.size(); ++i) {
        uint8_t want = 0x5a;
        if (i >= misalign && i < misalign + count * 4) {
          const size_t k = i - misalign;
          want = k % 4 == 3 ? 0xff : src[3 - misalign + k];
        }
        ASSERT_EQ(dst[i], want) << "count " << count << ", misalign " << misalign << ", byte " << i;
      }
    }
    // In place, as for pixels the server wrote straight into an image.
    std::vector<uint8_t> px(count * 4 + 2);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 29 + 5);
    std::vector<uint8_t> want = px;
    for (size_t k = 0; k < count * 4; ++k)
      if (k % 4 == 3) want[1 + k] = 0xff;
    make_opaque(px.data() + 1, count);
    ASSERT_EQ(px, want) << "in place, count " << count;
  }
}

}  // namespace
}  // namespace quorvelin::screen

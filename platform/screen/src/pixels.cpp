#include "quorvelin/screen/pixels.h"

#include <cstring>

namespace quorvelin::screen {
namespace {

// Sixteen bytes at a time through the compiler's vector type (SSE2 on x86-64, NEON on ARM); the
// memcpy loads and stores carry no alignment assumption.
using Lanes = uint32_t __attribute__((vector_size(16)));
constexpr size_t kLanePixels = sizeof(Lanes) / 4;

}  // namespace

// Each block is loaded whole before it is stored, so `dst` may be `src` itself.
void copy_opaque(uint8_t* dst, const uint8_t* src, size_t count) {
  // The fourth byte of every pixel, whatever the host's byte order.
  static constexpr uint8_t kAlphaBytes[16] = {0, 0, 0, 0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff};
  Lanes alpha;
  std::memcpy(&alpha, kAlphaBytes, 16);
  uint32_t alpha1;
  std::memcpy(&alpha1, kAlphaBytes, 4);
  size_t i = 0;
  for (; i + 4 * kLanePixels <= count; i += 4 * kLanePixels) {
    Lanes a, b, c, d;
    std::memcpy(&a, src + i * 4, 16);
    std::memcpy(&b, src + i * 4 + 16, 16);
    std::memcpy(&c, src + i * 4 + 32, 16);
    std::memcpy(&d, src + i * 4 + 48, 16);
    a |= alpha;
    b |= alpha;
    c |= alpha;
    d |= alpha;
    std::memcpy(dst + i * 4, &a, 16);
    std::memcpy(dst + i * 4 + 16, &b, 16);
    std::memcpy(dst + i * 4 + 32, &c, 16);
    std::memcpy(dst + i * 4 + 48, &d, 16);
  }
  for (; i < count; ++i) {
    uint32_t px;
    std::memcpy(&px, src + i * 4, 4);
    px |= alpha1;
    std::memcpy(dst + i * 4, &px, 4);
  }
}

}  // namespace quorvelin::screen

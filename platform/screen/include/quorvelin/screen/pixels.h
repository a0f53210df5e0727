#pragma once
// Pixel rows as the X server hands them out (B, G, R and a padding byte the server leaves 0) made
// into the opaque BGRA the rest of the program reads.
#include <cstddef>
#include <cstdint>

namespace quorvelin::screen {

// Copies `count` 4-byte pixels from `src` to `dst` with every alpha byte set to 0xff. Neither
// pointer needs any alignment; the ranges must be the same or not overlap.
void copy_opaque(uint8_t* dst, const uint8_t* src, size_t count);

// Sets the alpha byte of `count` pixels the server wrote in place.
inline void make_opaque(uint8_t* pixels, size_t count) { copy_opaque(pixels, pixels, count); }

}  // namespace quorvelin::screen

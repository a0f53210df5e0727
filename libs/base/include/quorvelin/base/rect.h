#pragma once
// Rectangles in picture pixels and sets of them: the one shape capture, conversion, adaptation and
// the share engine pass changed areas and regions in.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvelin::base {

// A rectangle in pixels, end-exclusive. x1 <= x0 or y1 <= y0 is empty.
struct Rect {
  uint32_t x0 = 0;
  uint32_t y0 = 0;
  uint32_t x1 = 0;
  uint32_t y1 = 0;

  static constexpr Rect whole(uint32_t width, uint32_t height) { return Rect{0, 0, width, height}; }
  // The far edges saturate rather than wrap past 2^32.
  static Rect from_size(uint32_t x, uint32_t y, uint32_t width, uint32_t height);

  constexpr bool empty() const { return x1 <= x0 || y1 <= y0; }
  constexpr uint32_t width() const { return x1 > x0 ? x1 - x0 : 0; }
  constexpr uint32_t height() const { return y1 > y0 ? y1 - y0 : 0; }
  constexpr uint64_t area() const { return empty() ? 0 : uint64_t{width()} * height(); }

  // The common part; an all-zero rectangle when there is none.
  Rect intersection(const Rect& other) const;
  // The smallest rectangle holding both; an empty side yields the other unchanged.
  Rect bounding_box(const Rect& other) const;
  // True when the two share at least one pixel.
  constexpr bool overlaps(const Rect& other) const {
    return x0 < other.x1 && other.x0 < x1 && y0 < other.y1 && other.y0 < y1;
  }
  // True when every edge of `other` lies within this one (an empty `other` inside counts).
  constexpr bool contains(const Rect& other) const {
    return other.x0 >= x0 && other.y0 >= y0 && other.x1 <= x1 && other.y1 <= y1;
  }
  // Each coordinate limited to the width or height; a rectangle outside ends up empty.
  constexpr Rect clamped(uint32_t width, uint32_t height) const {
    return Rect{std::min(x0, width), std::min(y0, height), std::min(x1, width), std::min(y1, height)};
  }
  // Grown outward to even coordinates, then limited to a width x height frame (pass even sizes for
  // an even result). A chroma sample of 4:2:0 then never straddles the edge.
  Rect aligned_even(uint32_t width, uint32_t height) const;
  // From a from_width x from_height picture into a to_width x to_height one: start edges round down,
  // end edges up, so the result covers every destination pixel the rectangle touches. Returned
  // unchanged when the sizes are equal or the source size is zero; not clamped to the destination
  // (a coordinate past the picture saturates at 2^32 - 1 instead of wrapping).
  Rect scaled(uint32_t from_width, uint32_t from_height, uint32_t to_width, uint32_t to_height) const;

  friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

// A set of pixels kept as disjoint rectangles: every pixel added is held by exactly one of them.
// The vectors are kept across clear(), so a region reused every frame stops allocating once warm.
class Region {
 public:
  // Adds the rectangle's pixels; those already held are not added again.
  void add(const Rect& rect);
  void add(const Region& other);
  // Keeps only the pixels inside `rect`.
  void intersect(const Rect& rect);
  void clear() { rects_.clear(); }
  // Makes room for `n` rectangles ahead of a path that must not allocate.
  void reserve(size_t n);

  bool empty() const { return rects_.empty(); }
  uint64_t area() const;
  // The bounding box of every pixel held; all-zero when empty.
  Rect bounds() const;
  // No two overlap, none is empty; their order is unspecified.
  std::span<const Rect> rects() const { return rects_; }

 private:
  std::vector<Rect> rects_;
  std::vector<Rect> pieces_;  // the part of an added rectangle not yet held, reused across calls
  std::vector<Rect> next_;
};

}  // namespace quorvelin::base

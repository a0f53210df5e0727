#include "quorvelin/base/rect.h"

namespace quorvelin::base {

namespace {

uint32_t saturate(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

Rect Rect::from_size(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  return Rect{x, y, saturate(uint64_t{x} + width), saturate(uint64_t{y} + height)};
}

Rect Rect::intersection(const Rect& other) const {
  if (!overlaps(other)) return Rect{};
  return Rect{std::max(x0, other.x0), std::max(y0, other.y0), std::min(x1, other.x1), std::min(y1, other.y1)};
}

Rect Rect::bounding_box(const Rect& other) const {
  if (empty()) return other;
  if (other.empty()) return *this;
  return Rect{std::min(x0, other.x0), std::min(y0, other.y0), std::max(x1, other.x1), std::max(y1, other.y1)};
}

Rect Rect::aligned_even(uint32_t width, uint32_t height) const {
  // In 64 bits so an end edge of 2^32 - 1 does not wrap to 0 on its way up.
  const auto up = [](uint32_t v, uint32_t limit) {
    return static_cast<uint32_t>(std::min<uint64_t>((uint64_t{v} + 1) & ~uint64_t{1}, limit));
  };
  return Rect{std::min(x0 & ~1u, width), std::min(y0 & ~1u, height), up(x1, width), up(y1, height)};
}

Rect Rect::scaled(uint32_t from_width, uint32_t from_height, uint32_t to_width, uint32_t to_height) const {
  if (from_width == 0 || from_height == 0 || (from_width == to_width && from_height == to_height)) return *this;
  // Products of two u32 fit in 64 bits; only the quotient of a coordinate far outside the picture
  // can pass 32 bits.
  const auto down = [](uint32_t v, uint32_t to, uint32_t from) { return saturate(uint64_t{v} * to / from); };
  const auto up = [](uint32_t v, uint32_t to, uint32_t from) { return saturate((uint64_t{v} * to + from - 1) / from); };
  return Rect{down(x0, to_width, from_width), down(y0, to_height, from_height), up(x1, to_width, from_width),
              up(y1, to_height, from_height)};
}

void Region::add(const Rect& rect) {
  if (rect.empty()) return;
  for (const Rect& held : rects_)
    if (held.contains(rect)) return;
  // Held rectangles the new one covers go, so nested changes (a caret in a word in a line) end as
  // one rectangle rather than the outer one cut around the inner.
  std::erase_if(rects_, [&](const Rect& held) { return rect.contains(held); });
  pieces_.clear();
  pieces_.push_back(rect);
  for (const Rect& held : rects_) {
    if (!held.overlaps(rect)) continue;
    next_.clear();
    for (const Rect& p : pieces_) {
      if (!p.overlaps(held)) {
        next_.push_back(p);
        continue;
      }
      // p minus held: the full-width bands above and below, then what is left and right of it between.
      const uint32_t top = std::max(p.y0, held.y0);
      const uint32_t bottom = std::min(p.y1, held.y1);
      if (p.y0 < top) next_.push_back(Rect{p.x0, p.y0, p.x1, top});
      if (bottom < p.y1) next_.push_back(Rect{p.x0, bottom, p.x1, p.y1});
      if (p.x0 < held.x0) next_.push_back(Rect{p.x0, top, held.x0, bottom});
      if (held.x1 < p.x1) next_.push_back(Rect{held.x1, top, p.x1, bottom});
    }
    std::swap(pieces_, next_);
    if (pieces_.empty()) return;
  }
  rects_.insert(rects_.end(), pieces_.begin(), pieces_.end());
}

void Region::add(const Region& other) {
  if (&other == this) return;
  for (const Rect& r : other.rects_) add(r);
}

void Region::intersect(const Rect& rect) {
  for (Rect& r : rects_) r = r.intersection(rect);
  std::erase_if(rects_, [](const Rect& r) { return r.empty(); });
}

void Region::reserve(size_t n) {
  rects_.reserve(n);
  pieces_.reserve(n);
  next_.reserve(n);
}

uint64_t Region::area() const {
  uint64_t sum = 0;
  for (const Rect& r : rects_) sum += r.area();
  return sum;
}

Rect Region::bounds() const {
  Rect box;
  for (const Rect& r : rects_) box = box.bounding_box(r);
  return box;
}

}  // namespace quorvelin::base

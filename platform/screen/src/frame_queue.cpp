#include "frame_queue.h"

#include <cstring>

namespace quorvelin::screen {

using base::Rect;

QueuedImage::QueuedImage(uint32_t width, uint32_t height)
    : pixels_(size_t(width) * 4 * height, 0), width_(width), height_(height) {
  behind_.reserve(FrameQueue::kMaxBehind);
  behind_.push_back(Rect::whole(width, height));  // nothing in it yet
}

std::optional<LockedImage> QueuedImage::lock_read_only() {
  return LockedImage{pixels_.data(), width_, height_, size_t(width_) * 4, pixels_.size()};
}

std::shared_ptr<ImageBuffer> QueuedImage::retain() {
  keepers_.fetch_add(1, std::memory_order_relaxed);
  // The reference owns the image too, so it outlives the queue; letting go releases the pixels
  // for writing (release: every read through the reference comes before).
  return std::shared_ptr<ImageBuffer>(this, [self = shared_from_this()](ImageBuffer*) mutable {
    self->keepers_.fetch_sub(1, std::memory_order_release);
    self.reset();
  });
}

void QueuedImage::fall_behind(const Rect& r) {
  if (r.empty()) return;
  // The same area changing again (scrolling, video) is copied once.
  for (const Rect& b : behind_)
    if (b.contains(r)) return;
  std::erase_if(behind_, [&](const Rect& b) { return r.contains(b); });
  if (behind_.size() < FrameQueue::kMaxBehind) behind_.push_back(r);
  else behind_.back() = behind_.back().bounding_box(r);
}

uint64_t QueuedImage::behind_area() const {
  uint64_t total = 0;
  for (const Rect& r : behind_) total += r.area();
  return total;
}

void FrameQueue::reset(uint32_t width, uint32_t height) {
  images_.clear();
  newest_ = nullptr;
  width_ = width;
  height_ = height;
}

QueuedImage& FrameQueue::begin(std::span<const Rect> fresh) {
  // The free image that lacks the least.
  QueuedImage* best = nullptr;
  uint64_t best_behind = 0;
  for (const auto& image : images_) {
    if (image->kept()) continue;
    const uint64_t behind = image->behind_area();
    if (!best || behind < best_behind) best = image.get(), best_behind = behind;
  }
  if (!best) {
    images_.push_back(std::make_shared<QueuedImage>(width_, height_));
    best = images_.back().get();
  }
  catch_up(*best, fresh);
  return *best;
}

// Copies from the newest image what `image` lacks, except what `fresh` overwrites whole.
void FrameQueue::catch_up(QueuedImage& image, std::span<const Rect> fresh) const {
  if (newest_ && newest_ != &image) {
    const size_t stride = size_t(width_) * 4;
    for (const Rect& lacking : image.behind_) {
      const Rect r = lacking.clamped(width_, height_);
      if (r.empty()) continue;
      bool overwritten = false;
      for (const Rect& f : fresh) overwritten = overwritten || f.contains(r);
      if (overwritten) continue;
      const size_t offset = size_t(r.y0) * stride + size_t(r.x0) * 4;
      for (uint32_t y = r.y0; y < r.y1; ++y)
        std::memcpy(image.pixels() + offset + (y - r.y0) * stride, newest_->pixels() + offset + (y - r.y0) * stride,
                    size_t(r.width()) * 4);
    }
  }
  image.behind_.clear();
}

void FrameQueue::commit(QueuedImage& image, std::span<const Rect> fresh) {
  for (const auto& other : images_) {
    if (other.get() == &image) continue;
    for (const Rect& r : fresh) other->fall_behind(r);
  }
  newest_ = &image;
}

void FrameQueue::abandon(QueuedImage& image) {
  image.behind_.assign(1, Rect::whole(width_, height_));
  if (newest_ == &image) newest_ = nullptr;
}

}  // namespace quorvelin::screen
